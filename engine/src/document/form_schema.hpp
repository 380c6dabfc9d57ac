#pragma once
// The tables of the document's other records, walked by both readers as the
// node fields are (node_schema.hpp): a keyframe, the parameters of each float
// function, each layout, a node's own members and the scene document; and the
// tagged unions (float calls, layouts, node kinds) with their tags. A float
// function, layout or keyframe member added here is read on both roads.

#include <array>
#include <concepts>
#include <cstddef>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "engine/document.hpp"
#include "engine/expr.hpp"
#include "engine/nodes.hpp"
#include "node_schema.hpp"
#include "support/json_reader.hpp"

namespace engine::document {

// ---- Keyframes ---------------------------------------------------------------------

// "op": a keyframe holds the previous value when it is exactly "hold"; any
// other string is no operation.
struct KeyframeOp {
    bool hold = false;
};

// One keyframe as the document writes it.
template <class T>
struct RawKeyFrame {
    FrameId frame;
    std::optional<Expr<T>> value;
    std::optional<Transition> tr;
    KeyframeOp op;
};

template <class T>
struct Schema<RawKeyFrame<T>> {
    using K = RawKeyFrame<T>;
    static constexpr std::string_view expected = "struct RawKeyFrame";
    static constexpr bool array_form = true;
    static constexpr auto fields = std::tuple{required("frame", &K::frame), optional("value", &K::value),
                                              optional("tr", &K::tr), optional("op", &K::op)};
};

// ---- Float calls -------------------------------------------------------------------

template <>
struct Schema<FloatParamsPair> {
    static constexpr std::string_view expected = "struct FloatParamsPair";
    static constexpr auto fields = std::tuple{required("a", &FloatParamsPair::a), required("b", &FloatParamsPair::b)};
};

template <>
struct Schema<CallParamsNodeTransform> {
    using P = CallParamsNodeTransform;
    static constexpr std::string_view expected = "struct CallParamsNodeTransform";
    static constexpr auto fields = std::tuple{required("source", &P::source), required("target", &P::target),
                                              required("x", &P::x), required("y", &P::y)};
};

template <>
struct Schema<CallParamsPathPoint> {
    using P = CallParamsPathPoint;
    static constexpr std::string_view expected = "struct CallParamsPathPoint";
    static constexpr auto fields = std::tuple{required("node", &P::node), required("t", &P::t)};
};

template <class A, class Variant>
struct IsAlternative;
template <class A, class... As>
struct IsAlternative<A, std::variant<As...>> : std::bool_constant<(std::is_same_v<A, As> || ...)> {};

// A function of one node (default_width, path_length, ...) is its own record.
template <class A>
concept NodeCall = IsAlternative<A, FloatCall::Variant>::value && requires(A a) {
    { a.node } -> std::same_as<NodeId&>;
};

template <NodeCall A>
struct Schema<A> {
    static constexpr std::string_view expected = "struct variant FloatCall";
    static constexpr auto fields = std::tuple{required("node", &A::node)};
};

// ---- Layouts -----------------------------------------------------------------------

template <>
struct Schema<Layout::Center> {
    static constexpr std::string_view expected = "struct variant Layout::Center";
    static constexpr std::tuple<> fields{};
};

template <>
struct Schema<Layout::Column> {
    static constexpr std::string_view expected = "struct variant Layout::Column";
    static constexpr auto fields =
        std::tuple{required("gap", &Layout::Column::gap), required("align", &Layout::Column::align)};
};

template <>
struct Schema<Layout::Row> {
    static constexpr std::string_view expected = "struct variant Layout::Row";
    static constexpr auto fields = std::tuple{required("gap", &Layout::Row::gap), required("align", &Layout::Row::align)};
};

// ---- Nodes and scene documents -----------------------------------------------------

// A node's own members; the rest are its kind's (the "kind" tag and fields).
template <>
struct Schema<Node> {
    static constexpr std::string_view expected = "struct Node";
    static constexpr auto fields =
        std::tuple{required("id", &Node::id), optional("start", &Node::start), optional("end", &Node::end)};
};

template <>
struct Schema<RawAnimationDef> {
    using D = RawAnimationDef;
    static constexpr std::string_view expected = "struct RawAnimationDef";
    static constexpr bool array_form = true;
    static constexpr auto fields =
        std::tuple{required("scene", &D::scene), required("nodes", &D::nodes), optional("info", &D::info)};
};

// ---- Expression objects other than calls -----------------------------------------

// {"values": [keyframe, ...]} and {"expr": inner}.
inline constexpr std::string_view keyframes_member = "values";
inline constexpr std::string_view inherited_member = "expr";

// ---- Tagged unions -----------------------------------------------------------------

// Union<U>: `tag` (its member, the names in index order and the type text),
// `variant(u)`, the variant it fills, and `record(alternative)`, the record
// that an alternative's members are read into.
template <class U>
struct Union;

// The union's variant is its member `v`; an alternative's members are its own record.
template <class U>
struct UnionOfAlternatives {
    static auto& variant(U& u) { return u.v; }
    template <class A>
    static A& record(A& alternative) {
        return alternative;
    }
};

template <>
struct Union<FloatCall> : UnionOfAlternatives<FloatCall> {
    static constexpr support::TagSpec tag{"internally tagged enum FloatCall", "fn", FloatCall::json_names};
    // The parameter record of the function, or the call itself for a function of one node.
    template <class A>
    static auto& record(A& alternative) {
        if constexpr (NodeCall<A>) return alternative;
        else return alternative.params;
    }
};

template <>
struct Union<Layout> : UnionOfAlternatives<Layout> {
    static constexpr support::TagSpec tag{"internally tagged enum LayoutNodeKind", "kind", Layout::json_names};
};

// A node's kind shares the node's object: its tag and fields stand beside the
// node's own members, and its records are flattened (node_schema.hpp).
template <>
struct Union<NodeKind> : UnionOfAlternatives<NodeKind> {
    static constexpr support::TagSpec tag{"internally tagged enum NodeKind", "kind", NodeKind::json_names};
};

template <class U>
using UnionVariant = std::remove_cvref_t<decltype(Union<U>::variant(std::declval<U&>()))>;

// Every union names each of its alternatives.
template <class U>
constexpr bool names_every_alternative() {
    return Union<U>::tag.variants.size() == std::variant_size_v<UnionVariant<U>>;
}

// Makes alternative `index` of `out` (below the tag's name count) and calls
// f(record) with the record its members are read into.
template <class U, class F>
decltype(auto) emplace_alternative(U& out, std::size_t index, F&& f) {
    using V = UnionVariant<U>;
    static_assert(names_every_alternative<U>(), "a tag names fewer or more alternatives than its union has");
    using Emplace = void (*)(V&);
    static constexpr auto kEmplace = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<Emplace, sizeof...(I)>{[](V& v) { v.template emplace<I>(); }...};
    }(std::make_index_sequence<std::variant_size_v<V>>{});
    V& v = Union<U>::variant(out);
    kEmplace[index](v);
    return std::visit([&](auto& alternative) -> decltype(auto) { return f(Union<U>::record(alternative)); }, v);
}

// ---- The list form -----------------------------------------------------------------

// Whether the document is a list of scene documents rather than one. The form
// is chosen on the first character after Unicode white space; the JSON reader
// itself then accepts only JSON white space.
bool is_list_form(std::string_view text);

// The document on either road (Status: JsonStatus or bool): one scene
// document, or a list of them, then nothing but white space.
// `elements(reader, each)` reads an array, each(element) an element;
// `scene_document(reader, doc)` reads one scene document.
template <class Status, class Elements, class SceneDocument>
Status read_scene_documents(support::JsonReader& reader, std::vector<RawAnimationDef>& docs, Elements&& elements,
                            SceneDocument&& scene_document) {
    auto one = [&](support::JsonReader& r) { return scene_document(r, docs.emplace_back()); };
    Status status = is_list_form(reader.document()) ? elements(reader, one) : one(reader);
    if (!status) return status;
    return Status(reader.finish());
}

static_assert(fits_single_pass_reader<RawKeyFrame<double>>() && fits_single_pass_reader<Node>() &&
              fits_single_pass_reader<RawAnimationDef>());

}  // namespace engine::document

#include "node_reader.hpp"

#include <array>

#include "expr_reader.hpp"
#include "node_schema.hpp"

namespace engine::document {
namespace {

using support::JsonReader;
using support::JsonStatus;
using support::KeptMembers;
using support::RecordField;
using support::RecordSpec;

// ---- Field values -------------------------------------------------------------

JsonStatus read_layout(JsonReader& r, Layout& out) {
    static constexpr support::TagSpec kTag{"internally tagged enum LayoutNodeKind", "kind", Layout::json_names};
    static constexpr RecordSpec kCenter{"struct variant Layout::Center", {}};
    static constexpr RecordField kLineFields[] = {{"gap"}, {"align"}};
    static constexpr RecordSpec kColumn{"struct variant Layout::Column", kLineFields};
    static constexpr RecordSpec kRow{"struct variant Layout::Row", kLineFields};
    return support::read_tagged(r, kTag, [&](std::size_t variant, support::TaggedBody& body) -> JsonStatus {
        if (variant == 0) {
            out.v = Layout::Center{};
            return body.read_record(kCenter, [](std::size_t, JsonReader&) -> JsonStatus { return {}; });
        }
        FloatExpr gap, align;
        auto status = body.read_record(variant == 1 ? kColumn : kRow, [&](std::size_t f, JsonReader& v) -> JsonStatus {
            return read_expr_into(v, f == 0 ? gap : align);
        });
        if (!status) return status;
        if (variant == 1) out.v = Layout::Column{std::move(gap), std::move(align)};
        else out.v = Layout::Row{std::move(gap), std::move(align)};
        return {};
    });
}

template <class T>
JsonStatus read_value(JsonReader& v, Expr<T>& out) {
    return read_expr_into(v, out);
}
JsonStatus read_value(JsonReader& v, NodeIdList& out) { return read_node_ids(v, out); }
JsonStatus read_value(JsonReader& v, Layout& out) { return read_layout(v, out); }
JsonStatus read_value(JsonReader& v, std::optional<renderer_core::SharedString>& out) {
    return read_optional_string_into(v, out);
}
JsonStatus read_value(JsonReader& v, renderer_core::SharedString& out) { return read_string_into(v, out); }
JsonStatus read_value(JsonReader& v, std::uint32_t& out) {
    auto n = v.read_u32();
    if (!n) return fail(n);
    out = *n;
    return {};
}
JsonStatus read_value(JsonReader& v, std::vector<FrameId>& out) {
    out.clear();
    return support::read_array(v, "a sequence", [&](JsonReader& element) -> JsonStatus {
        auto n = element.read_u32();
        if (!n) return fail(n);
        out.push_back(FrameId{*n});
        return {};
    });
}

// ---- Records --------------------------------------------------------------------

template <class R>
JsonStatus read_own_field(R& record, std::size_t index, JsonReader& v) {
    JsonStatus status;
    visit_own_field(record, index, [&](auto& member) { status = read_value(v, member); });
    return status;
}

// The scratch list that a record at nesting `Depth` keeps its groups' members in.
template <std::size_t Depth>
KeptMembers& kept_at(NodeScratch& scratch) {
    static_assert(Depth < 2, "groups nest deeper than the scratch lists");
    if constexpr (Depth == 0) return scratch.aside;
    else return scratch.rest;
}

template <class R, std::size_t Depth>
JsonStatus read_flattened(const KeptMembers& members, NodeScratch& scratch, R& record);

// Each group of `record` from `members`, in order; the first error stops.
template <class R, std::size_t Depth>
JsonStatus read_groups(const KeptMembers& members, NodeScratch& scratch, R& record) {
    JsonStatus status;
    for_each_group<R>([&](const auto& g) {
        using G = typename std::remove_cvref_t<decltype(g)>::Record;
        if (status) status = read_flattened<G, Depth>(members, scratch, record.*g.member);
    });
    return status;
}

// A record from members kept by an enclosing one: its own fields in document
// order (a field twice is a duplicate), then its groups from what is left.
template <class R, std::size_t Depth>
JsonStatus read_flattened(const KeptMembers& members, NodeScratch& scratch, R& record) {
    auto own = [&](std::size_t f, JsonReader& v) -> JsonStatus { return read_own_field(record, f, v); };
    if constexpr (!has_groups<R> && own_field_count<R> == 0) {
        return {};
    } else if constexpr (!has_groups<R>) {
        return support::read_record(members, record_spec<R>, own);
    } else if constexpr (own_field_count<R> == 0) {
        return read_groups<R, Depth>(members, scratch, record);
    } else {
        KeptMembers& rest = kept_at<Depth>(scratch);
        rest.clear();
        return support::read_record(
            members, record_spec<R>, own,
            [&]() -> JsonStatus { return read_groups<R, Depth + 1>(rest, scratch, record); }, &rest);
    }
}

template <class K>
JsonStatus read_kind_as(KeptMembers& members, NodeScratch& scratch, NodeKind& out) {
    return read_flattened<K, 0>(members, scratch, out.v.emplace<K>());
}

template <std::size_t... I>
JsonStatus read_kind_at(std::size_t index, KeptMembers& members, NodeScratch& scratch, NodeKind& out,
                        std::index_sequence<I...>) {
    using Reader = JsonStatus (*)(KeptMembers&, NodeScratch&, NodeKind&);
    static constexpr Reader kReaders[] = {&read_kind_as<std::variant_alternative_t<I, NodeKind::Variant>>...};
    return kReaders[index](members, scratch, out);
}

}  // namespace

JsonStatus read_node_kind(KeptMembers& members, NodeScratch& scratch, NodeKind& out) {
    static constexpr support::TagSpec kTag{"internally tagged enum NodeKind", "kind", NodeKind::json_names};
    static_assert(NodeKind::json_names.size() == std::variant_size_v<NodeKind::Variant>);
    auto tag = support::take_tag(members, kTag);
    if (!tag) return std::unexpected(std::move(tag.error()));
    return read_kind_at(*tag, members, scratch, out,
                        std::make_index_sequence<std::variant_size_v<NodeKind::Variant>>{});
}

JsonStatus read_scene_header(JsonReader& reader, NodeScratch& scratch, SceneDef& header) {
    KeptMembers& rest = scratch.aside;
    rest.clear();
    return support::read_record(
        reader, record_spec<SceneDef>,
        [&](std::size_t f, JsonReader& v) -> JsonStatus { return read_own_field(header, f, v); },
        [&]() -> JsonStatus { return read_groups<SceneDef, 1>(rest, scratch, header); }, &rest);
}

}  // namespace engine::document

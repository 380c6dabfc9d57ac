/*
 * Builds descriptions of document forms from the compile-time schema: one FloatFunctionForm per
 * float-call alternative with its parameter list, the layout kind names, and the member names of a
 * raw keyframe.
 */
#include "engine/document_forms.hpp"

#include <utility>

#include "form_schema.hpp"

namespace engine {
namespace {

template <class Record>
std::vector<CallParameterForm> parameters() {
    std::vector<CallParameterForm> out;
    document::for_each_field<Record>([&](const auto& field) {
        using M = typename std::remove_cvref_t<decltype(field)>::Value;
        static_assert(std::is_same_v<M, NodeId> || std::is_same_v<M, FloatExpr>);
        // The flag is true for node parameters and false for float expressions; the static_assert
        // rejects any other field type.
        out.push_back({field.name, std::is_same_v<M, NodeId>});
    });
    return out;
}

template <std::size_t... I>
std::vector<FloatFunctionForm> functions(std::index_sequence<I...>) {
    using U = document::Union<FloatCall>;
    // The fold pushes one form per alternative in variant order, naming each by the tag entry at
    // the same index.
    std::vector<FloatFunctionForm> out;
    (out.push_back({U::tag.variants[I],
                    parameters<std::remove_cvref_t<decltype(U::record(
                        std::declval<std::variant_alternative_t<I, FloatCall::Variant>&>()))>>()}),
     ...);
    return out;
}

}  // namespace

std::vector<FloatFunctionForm> float_function_forms() {
    return functions(std::make_index_sequence<std::variant_size_v<FloatCall::Variant>>{});
}

std::span<const std::string_view> layout_kinds() { return document::Union<Layout>::tag.variants; }

std::vector<std::string_view> keyframe_members() {
    std::vector<std::string_view> out;
    document::for_each_field<document::RawKeyFrame<double>>([&](const auto& field) { out.push_back(field.name); });
    return out;
}

}  // namespace engine

#pragma once
// The fields of every node kind, of the groups of fields that kinds share and
// of the scene header: one table per record, walked by both document readers
// (the document's other records are in form_schema.hpp).
// The exact reader reads a record's own fields, then each group from the
// members left over, as separate flattened records; the single-pass reader
// reads the whole flattened list at once. A field added here is read on both
// roads.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "engine/document.hpp"
#include "engine/nodes.hpp"
#include "support/json_reader.hpp"

namespace engine::document {

// One field read directly by its record. Its value type is the member's: each
// reader has one value reader per type, so a field of a new type does not
// compile until both readers can read it.
template <class Owner, class M>
struct Field {
    using Value = M;
    std::string_view name;
    M Owner::*member;
    bool required;
};

template <class Owner, class M>
constexpr Field<Owner, M> required(std::string_view name, M Owner::*member) {
    return {name, member, true};
}
template <class Owner, class M>
constexpr Field<Owner, M> optional(std::string_view name, M Owner::*member) {
    return {name, member, false};
}

// A group of fields (a record of its own) that the owner holds.
template <class Owner, class G>
struct Group {
    using Record = G;
    G Owner::*member;
};

template <class Owner, class G>
constexpr Group<Owner, G> group(G Owner::*member) {
    return {member};
}

// Schema<R>: `expected` (the record's type text), `fields` (a tuple of Field,
// in the order of missing-field checks and of an array form), `groups` (a
// tuple of Group, read in order after the fields; none when absent) and
// `array_form` (true: the record may be written as the array of its fields).
template <class R>
struct Schema;

template <>
struct Schema<Position> {
    static constexpr std::string_view expected = "struct Position";
    static constexpr auto fields = std::tuple{required("x", &Position::x), required("y", &Position::y)};
};

template <>
struct Schema<Size> {
    static constexpr std::string_view expected = "struct Size";
    static constexpr auto fields = std::tuple{required("width", &Size::width), required("height", &Size::height)};
};

template <>
struct Schema<Style> {
    static constexpr std::string_view expected = "struct Style";
    static constexpr auto fields =
        std::tuple{required("fill_color", &Style::fill_color), required("stroke_color", &Style::stroke_color),
                   required("stroke_width", &Style::stroke_width), required("alpha", &Style::alpha)};
};

template <>
struct Schema<TextStyle> {
    static constexpr std::string_view expected = "struct TextStyle";
    static constexpr auto fields =
        std::tuple{required("font", &TextStyle::font), required("font_size", &TextStyle::font_size),
                   required("font_weight", &TextStyle::font_weight), required("italic", &TextStyle::italic)};
    static constexpr auto groups = std::tuple{group(&TextStyle::style)};
};

template <>
struct Schema<NodeKind::Group> {
    using K = NodeKind::Group;
    static constexpr std::string_view expected = "struct variant NodeKind::Group";
    static constexpr auto fields = std::tuple{
        required("alpha", &K::alpha),     required("rotation", &K::rotation), required("pivot_x", &K::pivot_x),
        required("pivot_y", &K::pivot_y), required("scale_x", &K::scale_x),   required("scale_y", &K::scale_y),
        required("z_level", &K::z_level), required("clip_x", &K::clip_x),     required("clip_y", &K::clip_y),
        required("clip_w", &K::clip_w),   required("clip_h", &K::clip_h),     required("layout", &K::layout),
        optional("children", &K::children)};
    static constexpr auto groups = std::tuple{group(&K::position), group(&K::size)};
};

// Rectangles and ellipses share their fields.
template <class K>
struct ShapeSchema {
    static constexpr auto fields = std::tuple{required("z_level", &K::z_level)};
    static constexpr auto groups = std::tuple{group(&K::position), group(&K::size), group(&K::style)};
};

template <>
struct Schema<NodeKind::Rect> : ShapeSchema<NodeKind::Rect> {
    static constexpr std::string_view expected = "struct variant NodeKind::Rect";
};

template <>
struct Schema<NodeKind::Ellipse> : ShapeSchema<NodeKind::Ellipse> {
    static constexpr std::string_view expected = "struct variant NodeKind::Ellipse";
};

template <>
struct Schema<NodeKind::Path> {
    using K = NodeKind::Path;
    static constexpr std::string_view expected = "struct variant NodeKind::Path";
    static constexpr auto fields = std::tuple{required("z_level", &K::z_level), required("crop_start", &K::crop_start),
                                              required("crop_end", &K::crop_end), optional("children", &K::children)};
    static constexpr auto groups = std::tuple{group(&K::style)};
};

template <>
struct Schema<NodeKind::Text> {
    using K = NodeKind::Text;
    static constexpr std::string_view expected = "struct variant NodeKind::Text";
    static constexpr auto fields = std::tuple{required("z_level", &K::z_level), optional("sh_language", &K::sh_language),
                                              optional("sh_theme", &K::sh_theme), optional("children", &K::children)};
    static constexpr auto groups = std::tuple{group(&K::position), group(&K::text_style)};
};

template <>
struct Schema<NodeKind::TextGroup> {
    using K = NodeKind::TextGroup;
    static constexpr std::string_view expected = "struct variant NodeKind::TextGroup";
    static constexpr auto fields = std::tuple{optional("children", &K::children)};
    static constexpr auto groups = std::tuple{group(&K::text_style)};
};

template <>
struct Schema<NodeKind::TextSpan> {
    using K = NodeKind::TextSpan;
    static constexpr std::string_view expected = "struct variant NodeKind::TextSpan";
    static constexpr auto fields = std::tuple{required("text", &K::text)};
    static constexpr auto groups = std::tuple{group(&K::text_style)};
};

// Path points have no fields of their own: their position is read straight
// from the node's members.
template <class K>
struct PathPointSchema {
    static constexpr std::tuple<> fields{};
    static constexpr auto groups = std::tuple{group(&K::position)};
};

template <>
struct Schema<NodeKind::Move> : PathPointSchema<NodeKind::Move> {
    static constexpr std::string_view expected = "struct variant NodeKind::Move";
};

template <>
struct Schema<NodeKind::Line> : PathPointSchema<NodeKind::Line> {
    static constexpr std::string_view expected = "struct variant NodeKind::Line";
};

template <>
struct Schema<NodeKind::Cubic> {
    using K = NodeKind::Cubic;
    static constexpr std::string_view expected = "struct variant NodeKind::Cubic";
    static constexpr auto fields = std::tuple{required("c1_x", &K::c1_x), required("c1_y", &K::c1_y),
                                              required("c2_x", &K::c2_x), required("c2_y", &K::c2_y)};
    static constexpr auto groups = std::tuple{group(&K::position)};
};

// Takes no fields; every member but the tag is ignored.
template <>
struct Schema<NodeKind::Close> {
    static constexpr std::string_view expected = "struct variant NodeKind::Close";
    static constexpr std::tuple<> fields{};
};

template <>
struct Schema<NodeKind::Image> {
    using K = NodeKind::Image;
    static constexpr std::string_view expected = "struct variant NodeKind::Image";
    static constexpr auto fields =
        std::tuple{required("z_level", &K::z_level), required("alpha", &K::alpha), required("path", &K::path),
                   required("keep_aspect", &K::keep_aspect), optional("children", &K::children)};
    static constexpr auto groups = std::tuple{group(&K::position), group(&K::size)};
};

template <>
struct Schema<NodeKind::Layer> {
    using K = NodeKind::Layer;
    static constexpr std::string_view expected = "struct variant NodeKind::Layer";
    static constexpr auto fields = std::tuple{required("z_level", &K::z_level), required("alpha", &K::alpha),
                                              required("layer_name", &K::layer_name), optional("children", &K::children)};
    static constexpr auto groups = std::tuple{group(&K::position), group(&K::size)};
};

// Missing fields are reported in this order: fill_color, frames, then the Size keys.
template <>
struct Schema<SceneDef> {
    static constexpr std::string_view expected = "struct SceneDef";
    static constexpr auto fields =
        std::tuple{optional("name", &SceneDef::name), required("fill_color", &SceneDef::fill_color),
                   required("frames", &SceneDef::frames), optional("children", &SceneDef::children),
                   optional("cues", &SceneDef::cues)};
    static constexpr auto groups = std::tuple{group(&SceneDef::size)};
};

// ---- Walking the tables ---------------------------------------------------------

template <class R, class F>
constexpr void for_each_field(F&& f) {
    std::apply([&](const auto&... field) { (f(field), ...); }, Schema<R>::fields);
}

inline constexpr std::tuple<> no_groups{};

template <class R>
constexpr const auto& groups_of() {
    if constexpr (requires { Schema<R>::groups; }) return Schema<R>::groups;
    else return no_groups;
}

template <class R, class F>
constexpr void for_each_group(F&& f) {
    std::apply([&](const auto&... g) { (f(g), ...); }, groups_of<R>());
}

template <class R>
inline constexpr std::size_t own_field_count = std::tuple_size_v<std::remove_cvref_t<decltype(Schema<R>::fields)>>;

template <class R>
inline constexpr bool has_groups = std::tuple_size_v<std::remove_cvref_t<decltype(groups_of<R>())>> > 0;

// The record's fields with its groups' fields, in reading order.
template <class R, class F>
constexpr void for_each_flat_field(F&& f) {
    for_each_field<R>(f);
    for_each_group<R>([&](const auto& g) { for_each_flat_field<typename std::remove_cvref_t<decltype(g)>::Record>(f); });
}

template <class R>
constexpr std::size_t flat_field_count() {
    std::size_t n = 0;
    for_each_flat_field<R>([&](const auto&) { ++n; });
    return n;
}

// f(field, member) for each flattened field of `record`, in reading order.
template <class R, class F>
void visit_flat(R& record, F&& f) {
    for_each_field<R>([&](const auto& field) { f(field, record.*field.member); });
    for_each_group<R>([&](const auto& g) { visit_flat(record.*g.member, f); });
}

// f(member) for own field `index` of `record`.
template <class R, class F>
void visit_own_field(R& record, std::size_t index, F&& f) {
    std::size_t i = 0;
    for_each_field<R>([&](const auto& field) {
        if (i++ == index) f(record.*field.member);
    });
}

template <class R>
constexpr auto flat_field_names() {
    std::array<std::string_view, flat_field_count<R>()> names{};
    std::size_t i = 0;
    for_each_flat_field<R>([&](const auto& field) { names[i++] = field.name; });
    return names;
}

inline constexpr std::size_t no_field = static_cast<std::size_t>(-1);

// Names and tags are short: a byte loop beats a call to memcmp.
constexpr bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}

// The index of the flattened field named `key`, or no_field.
template <class R>
std::size_t find_flat_field(std::string_view key) {
    static constexpr auto kNames = flat_field_names<R>();
    for (std::size_t i = 0; i < kNames.size(); ++i)
        if (same_name(kNames[i], key)) return i;
    return no_field;
}

// f(member) for flattened field `index` of `record`.
template <class R, class F>
void visit_flat_field(R& record, std::size_t index, F&& f) {
    std::size_t i = 0;
    visit_flat(record, [&](const auto&, auto& member) {
        if (i++ == index) f(member);
    });
}

// Bit i set: flattened field i is required.
template <class R>
constexpr std::uint32_t flat_required_mask() {
    std::uint32_t mask = 0;
    unsigned i = 0;
    for_each_flat_field<R>([&](const auto& field) {
        if (field.required) mask |= std::uint32_t{1} << i;
        ++i;
    });
    return mask;
}

template <class R>
inline constexpr auto record_fields = [] {
    std::array<support::RecordField, own_field_count<R>> out{};
    std::size_t i = 0;
    for_each_field<R>([&](const auto& field) { out[i++] = support::RecordField{field.name, field.required}; });
    return out;
}();

// A record that may also be written as the array of its fields says so.
template <class R>
constexpr bool array_form() {
    if constexpr (requires { Schema<R>::array_form; }) return Schema<R>::array_form;
    else return false;
}

template <class R>
inline constexpr support::RecordSpec record_spec{Schema<R>::expected, record_fields<R>, array_form<R>()};

// The single-pass reader keeps the flattened fields it has read in a 32-bit
// mask and finds a member by the first field of its name.
template <class R>
constexpr bool fits_single_pass_reader() {
    constexpr auto names = flat_field_names<R>();
    for (std::size_t i = 0; i < names.size(); ++i)
        for (std::size_t j = i + 1; j < names.size(); ++j)
            if (names[i] == names[j]) return false;
    return names.size() <= 32;
}

template <class Variant>
struct EveryKind;
template <class... Kinds>
struct EveryKind<std::variant<Kinds...>> {
    static constexpr bool fits = (fits_single_pass_reader<Kinds>() && ...);
};
static_assert(EveryKind<NodeKind::Variant>::fits, "a kind's flattened fields repeat a name or exceed 32");
static_assert(fits_single_pass_reader<SceneDef>());

}  // namespace engine::document

#include "node_reader.hpp"

#include <array>

#include "expr_reader.hpp"

namespace engine::document {
namespace {

using support::JsonReader;
using support::JsonStatus;
using support::KeptMembers;
using support::RecordField;
using support::RecordSpec;

// ---- Own fields -------------------------------------------------------------

enum class FieldType : std::uint8_t { Float, Text, Bool, Ids, Layout, OptString, String };

// Where one own field of a kind goes, and how it is read.
struct Slot {
    FieldType type;
    void* target;
};

Slot slot(FloatExpr& e) { return {FieldType::Float, &e}; }
Slot slot(TextExpr& e) { return {FieldType::Text, &e}; }
Slot slot(BoolExpr& e) { return {FieldType::Bool, &e}; }
Slot slot(NodeIdList& ids) { return {FieldType::Ids, &ids}; }
Slot slot(Layout& l) { return {FieldType::Layout, &l}; }
Slot slot(std::optional<renderer_core::SharedString>& s) { return {FieldType::OptString, &s}; }
Slot slot(renderer_core::SharedString& s) { return {FieldType::String, &s}; }

JsonStatus read_layout(JsonReader& r, Layout& out);

JsonStatus read_slot(const Slot& s, JsonReader& v) {
    switch (s.type) {
        case FieldType::Float: return read_expr_into(v, *static_cast<FloatExpr*>(s.target));
        case FieldType::Text: return read_expr_into(v, *static_cast<TextExpr*>(s.target));
        case FieldType::Bool: return read_expr_into(v, *static_cast<BoolExpr*>(s.target));
        case FieldType::Ids: return read_node_ids(v, *static_cast<NodeIdList*>(s.target));
        case FieldType::Layout: return read_layout(v, *static_cast<Layout*>(s.target));
        case FieldType::OptString:
            return read_optional_string_into(v, *static_cast<std::optional<renderer_core::SharedString>*>(s.target));
        case FieldType::String: return read_string_into(v, *static_cast<renderer_core::SharedString*>(s.target));
    }
    return {};
}

// ---- Shared groups ----------------------------------------------------------

JsonStatus read_position(const KeptMembers& m, Position& p) {
    static constexpr RecordField kFields[] = {{"x"}, {"y"}};
    static constexpr RecordSpec kSpec{"struct Position", kFields};
    return support::read_record(m, kSpec, [&](std::size_t f, JsonReader& v) -> JsonStatus {
        return read_expr_into(v, f == 0 ? p.x : p.y);
    });
}

JsonStatus read_style(const KeptMembers& m, Style& s) {
    static constexpr RecordField kFields[] = {{"fill_color"}, {"stroke_color"}, {"stroke_width"}, {"alpha"}};
    static constexpr RecordSpec kSpec{"struct Style", kFields};
    return support::read_record(m, kSpec, [&](std::size_t f, JsonReader& v) -> JsonStatus {
        switch (f) {
            case 0: return read_expr_into(v, s.fill_color);
            case 1: return read_expr_into(v, s.stroke_color);
            case 2: return read_expr_into(v, s.stroke_width);
            default: return read_expr_into(v, s.alpha);
        }
    });
}

// A TextStyle reads its own members first, then its Style from what is left.
JsonStatus read_text_style(const KeptMembers& m, KeptMembers& rest, TextStyle& t) {
    static constexpr RecordField kFields[] = {{"font"}, {"font_size"}, {"font_weight"}, {"italic"}};
    static constexpr RecordSpec kSpec{"struct TextStyle", kFields};
    rest.clear();
    return support::read_record(
        m, kSpec,
        [&](std::size_t f, JsonReader& v) -> JsonStatus {
            switch (f) {
                case 0: return read_expr_into(v, t.font);
                case 1: return read_expr_into(v, t.font_size);
                case 2: return read_expr_into(v, t.font_weight);
                default: return read_expr_into(v, t.italic);
            }
        },
        [&]() -> JsonStatus { return read_style(rest, t.style); }, &rest);
}

// ---- Layout -------------------------------------------------------------------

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

// ---- Kinds --------------------------------------------------------------------

// Reads a kind's own fields from `members` in document order (a field read
// twice is a duplicate), then its shared groups from the members left over.
template <std::size_t N, class Groups>
JsonStatus read_kind_fields(KeptMembers& members, NodeScratch& scratch, const RecordSpec& own,
                            const std::array<Slot, N>& slots, Groups&& groups) {
    scratch.aside.clear();
    return support::read_record(
        members, own, [&](std::size_t f, JsonReader& v) -> JsonStatus { return read_slot(slots[f], v); },
        [&]() -> JsonStatus { return groups(static_cast<const KeptMembers&>(scratch.aside)); }, &scratch.aside);
}

template <class... Steps>
JsonStatus all_of(Steps&&... steps) {
    JsonStatus status;
    ((status ? (void)(status = steps()) : (void)0), ...);
    return status;
}

template <class K>
JsonStatus read_position_and_size(const KeptMembers& aside, K& k) {
    return all_of([&] { return read_position(aside, k.position); }, [&] { return read_size(aside, k.size); });
}

JsonStatus read_group(KeptMembers& m, NodeScratch& scratch, NodeKind::Group& g) {
    static constexpr RecordField kFields[] = {{"alpha"},   {"rotation"}, {"pivot_x"}, {"pivot_y"}, {"scale_x"},
                                              {"scale_y"}, {"z_level"},  {"clip_x"},  {"clip_y"},  {"clip_w"},
                                              {"clip_h"},  {"layout"},   {"children", false}};
    static constexpr RecordSpec kSpec{"struct variant NodeKind::Group", kFields};
    std::array<Slot, 13> slots = {slot(g.alpha),   slot(g.rotation), slot(g.pivot_x), slot(g.pivot_y), slot(g.scale_x),
                                  slot(g.scale_y), slot(g.z_level),  slot(g.clip_x),  slot(g.clip_y),  slot(g.clip_w),
                                  slot(g.clip_h),  slot(g.layout),   slot(g.children)};
    return read_kind_fields(m, scratch, kSpec, slots,
                            [&](const KeptMembers& aside) { return read_position_and_size(aside, g); });
}

template <class Shape>
JsonStatus read_shape(KeptMembers& m, NodeScratch& scratch, Shape& s, const RecordSpec& spec) {
    std::array<Slot, 1> slots = {slot(s.z_level)};
    return read_kind_fields(m, scratch, spec, slots, [&](const KeptMembers& aside) {
        return all_of([&] { return read_position(aside, s.position); }, [&] { return read_size(aside, s.size); },
                      [&] { return read_style(aside, s.style); });
    });
}

constexpr RecordField kZLevelOnly[] = {{"z_level"}};
constexpr RecordSpec kRect{"struct variant NodeKind::Rect", kZLevelOnly};
constexpr RecordSpec kEllipse{"struct variant NodeKind::Ellipse", kZLevelOnly};

JsonStatus read_path(KeptMembers& m, NodeScratch& scratch, NodeKind::Path& p) {
    static constexpr RecordField kFields[] = {{"z_level"}, {"crop_start"}, {"crop_end"}, {"children", false}};
    static constexpr RecordSpec kSpec{"struct variant NodeKind::Path", kFields};
    std::array<Slot, 4> slots = {slot(p.z_level), slot(p.crop_start), slot(p.crop_end), slot(p.children)};
    return read_kind_fields(m, scratch, kSpec, slots,
                            [&](const KeptMembers& aside) { return read_style(aside, p.style); });
}

JsonStatus read_text(KeptMembers& m, NodeScratch& scratch, NodeKind::Text& t) {
    static constexpr RecordField kFields[] = {
        {"z_level"}, {"sh_language", false}, {"sh_theme", false}, {"children", false}};
    static constexpr RecordSpec kSpec{"struct variant NodeKind::Text", kFields};
    std::array<Slot, 4> slots = {slot(t.z_level), slot(t.sh_language), slot(t.sh_theme), slot(t.children)};
    return read_kind_fields(m, scratch, kSpec, slots, [&](const KeptMembers& aside) {
        return all_of([&] { return read_position(aside, t.position); },
                      [&] { return read_text_style(aside, scratch.rest, t.text_style); });
    });
}

// A text group or span: its own field, then the text style from the rest.
template <class K, class Field>
JsonStatus read_text_styled(KeptMembers& m, NodeScratch& scratch, const RecordSpec& spec, K& t, Field& own) {
    std::array<Slot, 1> slots = {slot(own)};
    return read_kind_fields(m, scratch, spec, slots, [&](const KeptMembers& aside) {
        return read_text_style(aside, scratch.rest, t.text_style);
    });
}

constexpr RecordField kChildrenOnly[] = {{"children", false}};
constexpr RecordField kTextOnly[] = {{"text"}};
constexpr RecordSpec kTextGroup{"struct variant NodeKind::TextGroup", kChildrenOnly};
constexpr RecordSpec kTextSpan{"struct variant NodeKind::TextSpan", kTextOnly};

template <class Point>
JsonStatus read_point(KeptMembers& m, Point& p) {
    return read_position(m, p.position);
}

JsonStatus read_cubic(KeptMembers& m, NodeScratch& scratch, NodeKind::Cubic& c) {
    static constexpr RecordField kFields[] = {{"c1_x"}, {"c1_y"}, {"c2_x"}, {"c2_y"}};
    static constexpr RecordSpec kSpec{"struct variant NodeKind::Cubic", kFields};
    std::array<Slot, 4> slots = {slot(c.c1_x), slot(c.c1_y), slot(c.c2_x), slot(c.c2_y)};
    return read_kind_fields(m, scratch, kSpec, slots,
                            [&](const KeptMembers& aside) { return read_position(aside, c.position); });
}

JsonStatus read_image(KeptMembers& m, NodeScratch& scratch, NodeKind::Image& i) {
    static constexpr RecordField kFields[] = {
        {"z_level"}, {"alpha"}, {"path"}, {"keep_aspect"}, {"children", false}};
    static constexpr RecordSpec kSpec{"struct variant NodeKind::Image", kFields};
    std::array<Slot, 5> slots = {slot(i.z_level), slot(i.alpha), slot(i.path), slot(i.keep_aspect), slot(i.children)};
    return read_kind_fields(m, scratch, kSpec, slots,
                            [&](const KeptMembers& aside) { return read_position_and_size(aside, i); });
}

JsonStatus read_layer(KeptMembers& m, NodeScratch& scratch, NodeKind::Layer& l) {
    static constexpr RecordField kFields[] = {{"z_level"}, {"alpha"}, {"layer_name"}, {"children", false}};
    static constexpr RecordSpec kSpec{"struct variant NodeKind::Layer", kFields};
    std::array<Slot, 4> slots = {slot(l.z_level), slot(l.alpha), slot(l.layer_name), slot(l.children)};
    return read_kind_fields(m, scratch, kSpec, slots,
                            [&](const KeptMembers& aside) { return read_position_and_size(aside, l); });
}

template <class K, class F>
JsonStatus read_as(NodeKind& out, F&& read) {
    return read(out.v.emplace<K>());
}

}  // namespace

JsonStatus read_size(const KeptMembers& m, Size& s) {
    static constexpr RecordField kFields[] = {{"width"}, {"height"}};
    static constexpr RecordSpec kSpec{"struct Size", kFields};
    return support::read_record(m, kSpec, [&](std::size_t f, JsonReader& v) -> JsonStatus {
        return read_expr_into(v, f == 0 ? s.width : s.height);
    });
}

JsonStatus read_node_kind(KeptMembers& members, NodeScratch& scratch, NodeKind& out) {
    static constexpr support::TagSpec kTag{"internally tagged enum NodeKind", "kind", NodeKind::json_names};
    auto tag = support::take_tag(members, kTag);
    if (!tag) return std::unexpected(std::move(tag.error()));
    using K = NodeKind;
    switch (*tag) {
        case 0: return read_as<K::Group>(out, [&](auto& k) { return read_group(members, scratch, k); });
        case 1: return read_as<K::Rect>(out, [&](auto& k) { return read_shape(members, scratch, k, kRect); });
        case 2: return read_as<K::Ellipse>(out, [&](auto& k) { return read_shape(members, scratch, k, kEllipse); });
        case 3: return read_as<K::Path>(out, [&](auto& k) { return read_path(members, scratch, k); });
        case 4: return read_as<K::Text>(out, [&](auto& k) { return read_text(members, scratch, k); });
        case 5:
            return read_as<K::TextGroup>(
                out, [&](auto& k) { return read_text_styled(members, scratch, kTextGroup, k, k.children); });
        case 6:
            return read_as<K::TextSpan>(
                out, [&](auto& k) { return read_text_styled(members, scratch, kTextSpan, k, k.text); });
        case 7: return read_as<K::Move>(out, [&](auto& k) { return read_point(members, k); });
        case 8: return read_as<K::Line>(out, [&](auto& k) { return read_point(members, k); });
        case 9: return read_as<K::Cubic>(out, [&](auto& k) { return read_cubic(members, scratch, k); });
        case 10: out.v = K::Close{}; return {};  // takes no fields; other members are ignored
        case 11: return read_as<K::Image>(out, [&](auto& k) { return read_image(members, scratch, k); });
        default: return read_as<K::Layer>(out, [&](auto& k) { return read_layer(members, scratch, k); });
    }
}

}  // namespace engine::document

// Tree JSON writers. Key order is part of the format: the browser front end
// and stored frame{n}.json files compare and read these bytes.

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "renderer_core/tree_json.hpp"
#include "support/json_writer.hpp"

namespace renderer_core {
namespace {

using support::json::append_string;
using support::json::write_key;
using support::json::write_u64_field;

// Writes null when there is no colour, else the hex string from color_hex.
void write_color_value(std::string& out, const std::optional<Color>& color) {
    if (color) {
        append_string(out, color_hex(*color));
    } else {
        support::json::append_null(out);
    }
}

// Always writes the key, so "no colour" appears as null; an inheritable colour instead omits the
// key when inherited.
void write_opt_color_field(std::string& out, std::string_view key, const std::optional<Color>& color) {
    write_key(out, key);
    write_color_value(out, color);
}

// Inheritable members: written only when set on the node itself.
void write_inheritable_f64_field(std::string& out, std::string_view key, const Inheritable<double>& v) {
    // An inherited value leaves its key out entirely. A reader can therefore tell "inherit" (no
    // key) from a value that is set, including a null colour.
    if (!v.is_inherited()) write_f64_field(out, key, v.value());
}

void write_inheritable_color_field(std::string& out, std::string_view key,
                                   const Inheritable<std::optional<Color>>& v) {
    if (!v.is_inherited()) write_opt_color_field(out, key, v.value());
}

// Writes "key":[…], calling `write` once per element; an empty span gives "key":[].
template <typename T, typename WriteElement>
void write_array_field(std::string& out, std::string_view key, std::span<const T> items, WriteElement write) {
    write_key(out, key);
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ',';
        write(out, items[i]);
    }
    out += ']';
}

// Each SharedString becomes a JSON string of its view.
void write_string_array_field(std::string& out, std::string_view key, std::span<const SharedString> items) {
    write_array_field(out, key, items, [](std::string& o, const SharedString& s) { append_string(o, s.view()); });
}

// "x", "y", "width", "height": the box of a group, shape, image or layer.
template <typename Box>
void write_box_fields(std::string& out, const Box& b) {
    write_f64_field(out, "x", b.x);
    write_f64_field(out, "y", b.y);
    write_f64_field(out, "width", b.width);
    write_f64_field(out, "height", b.height);
}

// Fixed key order: kind, box, alpha, scale, rotation, pivot, clip, z_level, then children.
// Children are written through write_scene_children and write_scene_node, one nesting level per
// group.
void write_node_kind(std::string& out, const GroupNode& g) {
    write_str_field(out, "kind", "group");
    write_box_fields(out, g);
    write_f64_field(out, "alpha", g.alpha);
    write_f64_field(out, "scale_x", g.scale_x);
    write_f64_field(out, "scale_y", g.scale_y);
    write_f64_field(out, "rotation", g.rotation);
    write_f64_field(out, "pivot_x", g.pivot_x);
    write_f64_field(out, "pivot_y", g.pivot_y);
    write_f64_field(out, "clip_x", g.clip_x);
    write_f64_field(out, "clip_y", g.clip_y);
    write_f64_field(out, "clip_w", g.clip_w);
    write_f64_field(out, "clip_h", g.clip_h);
    write_inheritable_f64_field(out, "z_level", g.z_level);
    write_scene_children(out, g.children);
}

// Rects and ellipses share one layout: kind, box, shape style, then z_level.
template <typename Box>
void write_box_shape(std::string& out, std::string_view tag, const Box& b) {
    write_str_field(out, "kind", tag);
    write_box_fields(out, b);
    write_shape_style(out, b.style);
    write_inheritable_f64_field(out, "z_level", b.z_level);
}

void write_node_kind(std::string& out, const RectNode& r) { write_box_shape(out, "rect", r); }
void write_node_kind(std::string& out, const EllipseNode& e) { write_box_shape(out, "ellipse", e); }

// A path has no box. Its commands go under "children", after z_level and the crop fraction fields.
void write_node_kind(std::string& out, const PathNode& p) {
    write_str_field(out, "kind", "path");
    write_shape_style(out, p.style);
    write_inheritable_f64_field(out, "z_level", p.z_level);
    write_f64_field(out, "crop_start", p.crop_start);
    write_f64_field(out, "crop_end", p.crop_end);
    write_array_field(out, "children", std::span<const PathCommand>(p.children), write_path_command);
}

void write_text_children_field(std::string& out, std::span<const TextChild> children) {
    write_array_field(out, "children", children, write_text_child);
}

// sh_language and sh_theme appear only when set. z_level comes last, after the children, unlike
// the other kinds.
void write_node_kind(std::string& out, const TextNode& t) {
    write_str_field(out, "kind", "text");
    write_f64_field(out, "x", t.x);
    write_f64_field(out, "y", t.y);
    write_span_style(out, t.style);
    if (t.sh_language) write_str_field(out, "sh_language", t.sh_language->view());
    if (t.sh_theme) write_str_field(out, "sh_theme", t.sh_theme->view());
    write_text_children_field(out, t.children);
    write_inheritable_f64_field(out, "z_level", t.z_level);
}

// all_svg_layers is written from its items() view. hidden_layers and all_svg_layers are both plain
// string arrays.
void write_node_kind(std::string& out, const ImageNode& i) {
    write_str_field(out, "kind", "image");
    write_box_fields(out, i);
    write_f64_field(out, "alpha", i.alpha);
    write_inheritable_f64_field(out, "z_level", i.z_level);
    write_str_field(out, "path", i.path.view());
    write_bool_field(out, "keep_aspect", i.keep_aspect);
    write_array_field(out, "layers", std::span<const ImageLayer>(i.layers), write_image_layer);
    write_string_array_field(out, "hidden_layers", i.hidden_layers);
    write_string_array_field(out, "all_svg_layers", i.all_svg_layers.items());
}

}  // namespace

// Maps a channel in [0, 1] to 0–255, rounding half up by adding 0.5 and truncating. NaN and
// results at or below zero give 0; results at or above 255 give 255. Examples: 0.5 → 127.5 + 0.5 =
// 128; 1.0 → 255.5 → 255.
std::uint8_t color_byte(float channel) {
    // The product is rounded to f32 before the addition; volatile keeps the
    // compiler from fusing the two into one differently rounded operation.
    const volatile float product = channel * 255.0f;
    const float v = product + 0.5f;
    if (std::isnan(v) || v <= 0.0f) return 0;
    if (v >= 255.0f) return 255;
    return static_cast<std::uint8_t>(v);
}

// Gives "#rrggbb" in lowercase, with a fourth "aa" byte only when alpha is not 255. The buffer
// holds '#' plus at most eight digits. Example: (1, 0, 0, 0.5) gives "#ff000080".
std::string color_hex(const Color& color) {
    static constexpr char kHex[] = "0123456789abcdef";
    // Written into a buffer of its own: a tree holds thousands of colours.
    char text[9] = {'#'};
    std::size_t n = 1;
    const auto append_byte = [&](std::uint8_t b) {
        text[n++] = kHex[b >> 4];
        text[n++] = kHex[b & 0xF];
    };
    append_byte(color_byte(color.r));
    append_byte(color_byte(color.g));
    append_byte(color_byte(color.b));
    const std::uint8_t alpha = color_byte(color.a);
    if (alpha != 255) append_byte(alpha);
    return std::string(text, n);
}

// Key order: width, height, fill_color (null when none), then children.
void write_scene_json(std::string& out, const Scene& scene) {
    out += '{';
    write_f64_field(out, "width", scene.width);
    write_f64_field(out, "height", scene.height);
    write_opt_color_field(out, "fill_color", scene.fill_color);
    write_scene_children(out, scene.children);
    out += '}';
}

// "id" always comes first. The overload of write_node_kind for the variant's current alternative
// then writes "kind" and that kind's fields.
void write_scene_node(std::string& out, const SceneNode& node) {
    out += '{';
    write_u64_field(out, "id", node.id);
    std::visit([&out](const auto& kind) { write_node_kind(out, kind); }, node.kind);
    out += '}';
}

void write_scene_children(std::string& out, std::span<const SceneNode> children) {
    write_array_field(out, "children", children, write_scene_node);
}

// The else branch covers every alternative that is not a TextSpan. Groups recurse through
// write_text_children_field, so nesting depth follows the text tree.
void write_text_child(std::string& out, const TextChild& child) {
    out += '{';
    std::visit(
        [&out](const auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, TextSpan>) {
                write_str_field(out, "kind", "t_span");
                write_u64_field(out, "id", c.id);
                write_str_field(out, "text", c.text.view());
                write_span_style(out, c.style);
            } else {
                write_str_field(out, "kind", "t_group");
                write_u64_field(out, "id", c.id);
                write_span_style(out, c.style);
                write_text_children_field(out, c.children);
            }
        },
        child.v);
    out += '}';
}

// Each field is written only when set on this span. font_family and italic are tested inline
// because no helper covers their value types.
void write_span_style(std::string& out, const SpanStyle& style) {
    write_inheritable_color_field(out, "fill_color", style.fill_color);
    write_inheritable_color_field(out, "stroke_color", style.stroke_color);
    write_inheritable_f64_field(out, "stroke_width", style.stroke_width);
    write_inheritable_f64_field(out, "alpha", style.alpha);
    if (!style.font_family.is_inherited()) write_str_field(out, "font_family", style.font_family.value().view());
    write_inheritable_f64_field(out, "font_size", style.font_size);
    write_inheritable_f64_field(out, "font_weight", style.font_weight);
    if (!style.italic.is_inherited()) write_bool_field(out, "italic", style.italic.value());
}

// Shape style has no inheritance, so all four keys are always written, with absent colours as
// null.
void write_shape_style(std::string& out, const ShapeStyle& style) {
    write_opt_color_field(out, "fill_color", style.fill_color);
    write_opt_color_field(out, "stroke_color", style.stroke_color);
    write_f64_field(out, "stroke_width", style.stroke_width);
    write_f64_field(out, "alpha", style.alpha);
}

// Key order: kind, id, then x and y for every command but close, then a cubic's four control
// offsets as stored, relative to its endpoints, not made absolute as to_render_path does.
void write_path_command(std::string& out, const PathCommand& command) {
    out += '{';
    std::visit(
        [&out](const auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, PathMove>) {
                write_str_field(out, "kind", "move");
            } else if constexpr (std::is_same_v<T, PathLine>) {
                write_str_field(out, "kind", "line");
            } else if constexpr (std::is_same_v<T, PathCubic>) {
                write_str_field(out, "kind", "cubic");
            } else {
                write_str_field(out, "kind", "close");
            }
            write_u64_field(out, "id", c.id);
            if constexpr (!std::is_same_v<T, PathClose>) {
                write_f64_field(out, "x", c.x);
                write_f64_field(out, "y", c.y);
            }
            if constexpr (std::is_same_v<T, PathCubic>) {
                write_f64_field(out, "c1_x", c.c1_x);
                write_f64_field(out, "c1_y", c.c1_y);
                write_f64_field(out, "c2_x", c.c2_x);
                write_f64_field(out, "c2_y", c.c2_y);
            }
        },
        command);
    out += '}';
}

// Key order: id, layer_name, box, alpha, then z_level only when set on the layer.
void write_image_layer(std::string& out, const ImageLayer& layer) {
    out += '{';
    write_u64_field(out, "id", layer.id);
    write_str_field(out, "layer_name", layer.layer_name.view());
    write_box_fields(out, layer);
    write_f64_field(out, "alpha", layer.alpha);
    write_inheritable_f64_field(out, "z_level", layer.z_level);
    out += '}';
}

// Bounds are written through the f32 field writer, unlike the f64 fields of the tree.
void write_node_bounds(std::string& out, const NodeBounds& bounds) {
    out += '{';
    support::json::write_f32_field(out, "x", bounds.x);
    support::json::write_f32_field(out, "y", bounds.y);
    support::json::write_f32_field(out, "width", bounds.width);
    support::json::write_f32_field(out, "height", bounds.height);
    out += '}';
}

}  // namespace renderer_core

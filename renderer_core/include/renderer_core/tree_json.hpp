#pragma once
// Tree JSON: the compact JSON form of an evaluated Scene and of NodeBounds.
// Every writer appends to the caller's buffer; no document tree is built.
// Members are written in fixed orders; Inheritable fields that are Inherited
// are left out altogether (key and value).

#include <cstdint>
#include <span>
#include <string>

#include "renderer_core/scene.hpp"
#include "support/json_writer.hpp"

namespace renderer_core {

// The generic member writers, for callers that build replies around trees.
using support::json::write_bool_field;
using support::json::write_f64_field;
using support::json::write_n_field;
using support::json::write_opt_str_field;
using support::json::write_str_field;

// Byte of one colour channel: c × 255 + 0.5 in f32, clamped to 0..255 and
// truncated; NaN gives 0.
std::uint8_t color_byte(float channel);
// "#rrggbb", plus "aa" only when the alpha byte is not 255.
std::string color_hex(const Color& color);

// {"width","height","fill_color","children"}
void write_scene_json(std::string& out, const Scene& scene);
// One node object: "id", "kind", then the kind's members.
void write_scene_node(std::string& out, const SceneNode& node);
// "children" member holding an array of node objects.
void write_scene_children(std::string& out, std::span<const SceneNode> children);

void write_text_child(std::string& out, const TextChild& child);
// The span-style members that are Inheritable::Value, in their fixed order.
void write_span_style(std::string& out, const SpanStyle& style);
// "fill_color", "stroke_color" (string or null), "stroke_width", "alpha".
void write_shape_style(std::string& out, const ShapeStyle& style);
void write_path_command(std::string& out, const PathCommand& command);
void write_image_layer(std::string& out, const ImageLayer& layer);
// {"x","y","width","height"} in the f32 number form.
void write_node_bounds(std::string& out, const NodeBounds& bounds);

}  // namespace renderer_core

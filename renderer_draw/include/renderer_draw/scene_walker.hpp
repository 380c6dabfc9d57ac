#pragma once
// The one scene walker of both renderers: it orders siblings, places groups,
// builds shape paths, picks image layers and text colours, and hands the
// drawing to a Canvas.

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "renderer_draw/canvas.hpp"
#include "renderer_core/scene.hpp"

namespace renderer_draw {

// Draws the nodes in z order onto the canvas, under its current transform,
// at the inherited opacity. Errors of the canvas (and of text layout) pass through.
void draw_nodes(Canvas& canvas, std::span<const renderer_core::SceneNode> nodes, float opacity);

// Indices of `nodes` sorted stably by z_level, ascending. A z_level that is
// not a number sorts after every number.
std::vector<std::size_t> z_order(std::span<const renderer_core::SceneNode> nodes);

// translate(x + px, y + py) · rotate(θ) · scale(sx, sy) · translate(−px, −py).
Affine group_transform(const renderer_core::GroupNode& group);

// Applies the path-builder rules to raw commands; nothing when the result has
// fewer than two commands, a point that is not finite, or bounds beyond f32.
std::optional<Path> build_path(std::span<const renderer_core::RenderPathCommand> commands);
// The same into `out` (its memory reused); false where build_path gives nothing.
bool build_path_into(std::span<const renderer_core::RenderPathCommand> commands, Path& out);

// The glyph's outline in its node's units: its shape at its origin in the
// block, the block `block_offset` down, after the path-builder rules, into
// `out`; `placed` is scratch. False where there is nothing to draw. Every
// back end builds a glyph's path here, so its floats are the same in each.
bool glyph_path(const renderer_core::GlyphOutline& glyph, float block_offset,
                std::vector<renderer_core::RenderPathCommand>& placed, Path& out);

// The box of every point and control point of the commands (the outline
// lies inside it), moved by (dx, dy); nothing without points.
struct PointBox {
    double left, top, right, bottom;
};
std::optional<PointBox> point_box(std::span<const renderer_core::RenderPathCommand> commands, double dx = 0,
                                  double dy = 0);

// Size rule of rectangles: both finite, at least 0, below the largest f32.
bool is_valid_box_size(float w, float h);

Path rect_path(float w, float h);
std::optional<Path> ellipse_path(float w, float h, const CanvasRules& rules);

}  // namespace renderer_draw

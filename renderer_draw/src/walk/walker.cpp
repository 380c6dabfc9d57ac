// draw_nodes: order, placement, clipping and shapes; text and images are
// drawn by their own files.

#include "renderer_draw/scene_walker.hpp"

#include <algorithm>

#include "renderer_draw/numbers.hpp"
#include "walker_parts.hpp"

namespace renderer_draw {

namespace {

using namespace renderer_core;

// Fill comes before stroke, and both use the style alpha times the inherited opacity. A style
// alpha of 0.5 under an opacity of 0.5 paints at 0.25.
void fill_and_stroke(Canvas& canvas, const Path& path, const ShapeStyle& style, float opacity) {
    const float k = f32(style.alpha) * opacity;
    if (style.fill_color) canvas.fill_path(path, *style.fill_color, k);
    if (style.stroke_color) canvas.stroke_path(path, *style.stroke_color, k, f32(style.stroke_width));
}

// Pops the transform pushed for a node, also when drawing throws.
class PushedTransform {
public:
    // A push can fail. `ok_` records whether it succeeded, so a pop happens only after a
    // successful push.
    PushedTransform(Canvas& canvas, const Affine& local) : canvas_(canvas), ok_(canvas.push_transform(local)) {}
    ~PushedTransform() {
        if (ok_) canvas_.pop_transform();
    }
    PushedTransform(const PushedTransform&) = delete;
    PushedTransform& operator=(const PushedTransform&) = delete;
    // When this is false, nothing should be drawn under the transform.
    explicit operator bool() const { return ok_; }

private:
    Canvas& canvas_;
    bool ok_;
};

struct ClipRect {
    float left, top, right, bottom;
    // All four edges must be finite and ordered. The extents are computed in double, so right −
    // left cannot overflow while it is compared with the largest f32.
    bool valid() const {
        constexpr double max_f32 = 3.4028234663852886e38;
        for (float v : {left, top, right, bottom}) {
            if (!std::isfinite(v)) return false;
        }
        return left <= right && top <= bottom && double(right) - double(left) < max_f32 &&
               double(bottom) - double(top) < max_f32;
    }
};

void draw_group(Canvas& canvas, const GroupNode& g, float opacity) {
    PushedTransform placed(canvas, group_transform(g));
    if (!placed) return;
    const float child_opacity = f32(g.alpha) * opacity;
    // Clip values are fractions of the group size. Anything that cuts inside the unit square turns
    // clipping on.
    const bool clips = g.clip_x > 0 || g.clip_y > 0 || g.clip_w < 1 || g.clip_h < 1;
    if (!clips) {
        draw_nodes(canvas, g.children, child_opacity);
        return;
    }
    const float w = f32(g.width), h = f32(g.height);
    ClipRect r;
    // For example, width 10 with clip_w 0.5 gives the rectangle 0, 0, 5, 10.
    r.left = f32(g.clip_x) * w;
    r.top = f32(g.clip_y) * h;
    r.right = r.left + f32(g.clip_w) * w;
    r.bottom = r.top + f32(g.clip_h) * h;
    if (!r.valid()) {
        // Each back end decides whether an invalid clip draws its children unclipped or draws
        // nothing.
        if (canvas.rules().invalid_clip_draws_unclipped) draw_nodes(canvas, g.children, child_opacity);
        return;
    }
    // If the clip cannot be pushed, the children are not drawn.
    if (!canvas.push_clip_rect(r.left, r.top, r.right, r.bottom)) return;
    draw_nodes(canvas, g.children, child_opacity);
    canvas.pop_clip();
}

void draw_node(Canvas& canvas, const SceneNode& node, float opacity) {
    std::visit(
        [&](const auto& k) {
            using T = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<T, GroupNode>) {
                draw_group(canvas, k, opacity);
            } else if constexpr (std::is_same_v<T, RectNode> || std::is_same_v<T, EllipseNode>) {
                const float w = f32(k.width), h = f32(k.height);
                PushedTransform placed(canvas, Affine::translate(f32(k.x), f32(k.y)));
                if (!placed) return;
                const std::optional<float> stroke =
                    k.style.stroke_color ? std::optional(f32(k.style.stroke_width)) : std::nullopt;
                // The reach box runs from 0 to the size on each axis, ordered so that a negative
                // width or height still gives a box with left ≤ right.
                if (!canvas.may_reach(std::min(0.0f, w), std::min(0.0f, h), std::max(0.0f, w), std::max(0.0f, h),
                                      stroke))
                    return;
                std::optional<Path> path;
                if constexpr (std::is_same_v<T, RectNode>) {
                    // A rectangle gets a path only for a valid size. An ellipse leaves the size
                    // question to the back end's rules, which may give no path.
                    if (is_valid_box_size(w, h)) path = rect_path(w, h);
                } else {
                    path = ellipse_path(w, h, canvas.rules());
                }
                if (path) fill_and_stroke(canvas, *path, k.style, opacity);
            } else if constexpr (std::is_same_v<T, PathNode>) {
                // A path node is not translated: its points are used as they are, trimmed by the
                // crop fractions.
                const auto commands = trim_path(k.children, k.crop_start, k.crop_end);
                if (auto path = build_path(commands)) fill_and_stroke(canvas, *path, k.style, opacity);
            } else if constexpr (std::is_same_v<T, TextNode>) {
                PushedTransform placed(canvas, Affine::translate(f32(k.x), f32(k.y)));
                if (placed) draw_text_node(canvas, k, opacity);
            } else {
                PushedTransform placed(canvas, Affine::translate(f32(k.x), f32(k.y)));
                if (placed) draw_image_node(canvas, k, opacity);
            }
        },
        node.kind);
}

}  // namespace

void draw_nodes(Canvas& canvas, std::span<const SceneNode> nodes, float opacity) {
    if (nodes.empty()) return;
    // A single node needs no sorting.
    if (nodes.size() == 1) {
        draw_node(canvas, nodes[0], opacity);
        return;
    }
    // Siblings are drawn in z_order, which the tests check to be stable and ascending with
    // not-a-number last.
    for (std::size_t i : z_order(nodes)) draw_node(canvas, nodes[i], opacity);
}

}  // namespace renderer_draw

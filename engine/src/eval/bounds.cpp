// Node bounds: a walk of its own beside frame evaluation that composes group
// transforms in f32 and absorbs every evaluation failure.

#include <cmath>
#include <limits>

#include "engine/bounds.hpp"
#include "eval_internal.hpp"

namespace engine {

namespace rc = renderer_core;
using support::Result;

namespace {

// A failed evaluation yields `fallback`, so every attribute below gets a value and the walk never
// fails.
double value_or(const Result<double>& r, double fallback) { return r ? *r : fallback; }

// A transform maps (x, y) to (a·x + c·y + e, b·x + d·y + f), and the result applies `l` first,
// then `p`. For example, p translating by 10 in x and l scaling by 2 give (2, 0, 0, 2, 10, 0), so
// (1, 1) goes to (12, 2).
BoundsTransform compose(const BoundsTransform& p, const BoundsTransform& l) {
    return BoundsTransform{p.a * l.a + p.c * l.b,       p.b * l.a + p.d * l.b,       p.a * l.c + p.c * l.d,
                           p.b * l.c + p.d * l.d,       p.a * l.e + p.c * l.f + p.e, p.b * l.e + p.d * l.f + p.f};
}

// The box of the corners (x0, y0)–(x1, y1) mapped through t. NaN coordinates
// are passed over when the other operand is a number.
rc::NodeBounds mapped_box(const BoundsTransform& t, float x0, float y0, float x1, float y1) {
    // Infinite starting extremes let the first mapped corner set them. All four corners are mapped
    // because under rotation any of them can be the extreme one.
    float min_x = std::numeric_limits<float>::infinity(), min_y = min_x;
    float max_x = -std::numeric_limits<float>::infinity(), max_y = max_x;
    const float xs[4] = {x0, x1, x0, x1};
    const float ys[4] = {y0, y0, y1, y1};
    for (int i = 0; i < 4; ++i) {
        const float x = t.a * xs[i] + t.c * ys[i] + t.e;
        const float y = t.b * xs[i] + t.d * ys[i] + t.f;
        min_x = std::fmin(min_x, x);
        min_y = std::fmin(min_y, y);
        max_x = std::fmax(max_x, x);
        max_y = std::fmax(max_y, y);
    }
    // The axis-aligned box as origin plus the extents' differences.
    return rc::NodeBounds{min_x, min_y, max_x - min_x, max_y - min_y};
}

// Node attributes as evaluated, staying 0 where a kind has no position.
struct RawBox {
    double x = 0, y = 0, width = 0, height = 0;
};

// Group, Rect, Ellipse, Image and Layer read position and size; Text and the path points read only
// position; every other kind stays at (0, 0). Without a Size, the node's default width and height
// are used. Any failed evaluation counts as 0.
RawBox read_box(const Node& node, EvalContext& ctx) {
    RawBox box;
    auto attrs = [&](const Position* pos, const Size* size) {
        if (pos) {
            box.x = value_or(eval_guarded_float(ctx, pos->x), 0);
            box.y = value_or(eval_guarded_float(ctx, pos->y), 0);
        }
        if (size) {
            box.width = value_or(eval_guarded_float(ctx, size->width), 0);
            box.height = value_or(eval_guarded_float(ctx, size->height), 0);
        } else {
            box.width = value_or(node_default_width(node, ctx), 0);
            box.height = value_or(node_default_height(node, ctx), 0);
        }
    };
    std::visit(
        [&](const auto& k) {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, NodeKind::Group> || std::is_same_v<K, NodeKind::Rect> ||
                          std::is_same_v<K, NodeKind::Ellipse> || std::is_same_v<K, NodeKind::Image> ||
                          std::is_same_v<K, NodeKind::Layer>)
                attrs(&k.position, &k.size);
            else if constexpr (std::is_same_v<K, NodeKind::Text> || std::is_same_v<K, NodeKind::Move> ||
                               std::is_same_v<K, NodeKind::Line> || std::is_same_v<K, NodeKind::Cubic>)
                attrs(&k.position, nullptr);
            else
                attrs(nullptr, nullptr);
        },
        node.kind.v);
    return box;
}

}  // namespace

void collect_node_bounds(const AnimationScene& nodes, NodeId id, EvalContext& ctx, const BoundsTransform& parent,
                         NodeBoundsMap& out) {
    const Node* node = nodes.find_node(id);
    // An id with no node is skipped and gets no entry.
    if (node == nullptr) return;
    // Bounds never fail: past the depth limit or the node budget the walk
    // simply stops descending.
    if (!ctx.count_node()) return;
    // The scope lives to the end of the call, so the recursive calls below run inside it.
    DepthScope depth(ctx);
    if (!depth.ok()) return;

    const RawBox box = read_box(*node, ctx);
    // From here on the geometry is computed in f32.
    const float x = static_cast<float>(box.x), y = static_cast<float>(box.y);
    const float w = static_cast<float>(box.width), h = static_cast<float>(box.height);

    const auto* group = node->kind.get_if<NodeKind::Group>();
    if (group == nullptr) {
        // A non-group's box runs from (x, y) to (x + w, y + h) under the parent transform; for
        // example, x = 10 and w = 5 span 10 to 15. Its children get the parent transform
        // unchanged, so this node's position does not move them.
        out[id] = mapped_box(parent, x, y, w + x, h + y);
        for (NodeId child : node->kind.children()) collect_node_bounds(nodes, child, ctx, parent, out);
        return;
    }

    // A failing scale counts as 1; one caught by the cycle guard is 0.
    const double scale_x = value_or(eval_guarded_float(ctx, group->scale_x), 1);
    const double scale_y = value_or(eval_guarded_float(ctx, group->scale_y), 1);
    // Rotation and pivots fall back to 0 on failure.
    const double rotation = value_or(eval_guarded_float(ctx, group->rotation), 0);
    const double pivot_x = value_or(eval_guarded_float(ctx, group->pivot_x), 0);
    const double pivot_y = value_or(eval_guarded_float(ctx, group->pivot_y), 0);

    // Pivots are fractions of the box size: pivot_x 0.5 with width 100 puts the pivot 50 units in.
    const float px = static_cast<float>(pivot_x * box.width);
    const float py = static_cast<float>(pivot_y * box.height);
    // Degrees to radians.
    const float theta = static_cast<float>(rotation) * 0.017453292f;
    const float cs = std::cos(theta), sn = std::sin(theta);
    const float sx = static_cast<float>(scale_x), sy = static_cast<float>(scale_y);

    // Scales and rotates about the pivot, then places the pivot at (x + px, y + py), so the
    // translation is that point minus the scaled, rotated pivot. For example, no rotation, scale
    // 2, x = 0 and px = 50 give e = 50 − 100 = −50, so local 50 still lands on 50.
    const BoundsTransform local{sx * cs,
                                sx * sn,
                                -sy * sn,
                                sy * cs,
                                (x + px) - (cs * sx * px - sn * sy * py),
                                (y + py) - (sn * sx * px + cs * sy * py)};
    const BoundsTransform g = compose(parent, local);
    // The group's position is already inside g, so its box starts at the local origin.
    out[id] = mapped_box(g, 0, 0, w, h);
    // Children are placed by the composed transform, so nested groups accumulate.
    for (NodeId child : group->children) collect_node_bounds(nodes, child, ctx, g, out);
}

// Uses the default evaluation limits.
Result<NodeBoundsMap> all_node_bounds(const AnimationDef& animation, std::uint32_t frame, SceneSelector selector) {
    return all_node_bounds(animation, frame, selector, EvalLimits{});
}

Result<NodeBoundsMap> all_node_bounds(const AnimationDef& animation, std::uint32_t frame, SceneSelector selector,
                                      EvalLimits limits) {
    SceneAtFrame at = animation.scene_at_frame(frame, selector);
    // One context serves the whole walk, so the node budget and depth limit span every top-level
    // child.
    EvalContext ctx(at.scene, at.frame, limits);
    NodeBoundsMap out;
    // Starts each top-level child from a default-constructed transform. An id reached twice keeps
    // the box from its last visit.
    for (NodeId id : at.scene.children) collect_node_bounds(at.scene, id, ctx, BoundsTransform{}, out);
    return out;
}

}  // namespace engine

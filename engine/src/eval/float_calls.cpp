// The float functions: arithmetic, node transforms, default sizes and
// positions (the row, column and centre layouts), path lengths and points.

#include <cmath>
#include <string>
#include <unordered_set>

#include "engine/diagnostics.hpp"
#include "engine/eval.hpp"
#include "eval_internal.hpp"
#include "renderer_core/image_cache.hpp"
#include "renderer_core/text_layout.hpp"
#include "support/log.hpp"

namespace engine {

namespace rc = renderer_core;
using support::Result;

namespace {

// Evaluates the float calls and the layout geometry they need. eval_call counts one evaluation and
// dispatches on the call's variant. The cases are arithmetic, conversion of a point between two
// nodes' coordinate spaces, default sizes, default positions, and path length and points. Default
// sizes depend on the node kind: a group sums its children along its Row or Column layout and
// otherwise takes the largest child, text is measured, an image keeps its aspect ratio and a layer
// takes its parent image's size. Default positions come from the parent group's layout, or from
// centring in the scene for a root. Attribute reads mostly use eval_guarded_float, so cycles fall
// back to 0 and limits apply, and any lookup or evaluation error propagates unchanged.
constexpr const char* kTarget = "engine::eval";

// X selects widths and x coordinates, Y heights and y coordinates.
enum class Axis { X, Y };

// Evaluates operand a, then b, with eval_float directly rather than the guarded form, and logs
// both operands and the result at Trace level.
template <class Op>
Result<double> arithmetic(const char* opening, const char* result_event, const FloatParamsPair& p, EvalContext& ctx,
                          Op op) {
    QS_LOG(Trace, kTarget, opening);
    QS_EVAL_TRY(a, eval_float(p.a, ctx));
    QS_EVAL_TRY(b, eval_float(p.b, ctx));
    const double result = op(*a, *b);
    QS_LOG(Trace, kTarget, result_event, {"a", *a}, {"b", *b}, {"result", result});
    return result;
}

// x is evaluated before y, then the point is mapped from the source node's coordinate space into
// the target's.
Result<std::pair<double, double>> transform_call(const char* event, const CallParamsNodeTransform& p,
                                                 EvalContext& ctx) {
    QS_LOG(Trace, kTarget, event, {"source", p.source.value}, {"target", p.target.value});
    QS_EVAL_TRY(x, eval_float(p.x, ctx));
    QS_EVAL_TRY(y, eval_float(p.y, ctx));
    return node_transform(p.source, p.target, *x, *y, ctx);
}

// Only the listed kinds have a size attribute; for any other kind, text for instance, the null
// result makes callers use the default size.
const Size* size_of(const Node& n) {
    return std::visit(
        [](const auto& k) -> const Size* {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, NodeKind::Group> || std::is_same_v<K, NodeKind::Rect> ||
                          std::is_same_v<K, NodeKind::Ellipse> || std::is_same_v<K, NodeKind::Image> ||
                          std::is_same_v<K, NodeKind::Layer>)
                return &k.size;
            else
                return nullptr;
        },
        n.kind.v);
}

// A node's own extent: its width/height attribute where it has one, its
// default size otherwise. A group's own size ignores its rotation and scale.
Result<double> own_extent(const Node& n, Axis axis, EvalContext& ctx) {
    // For kinds without a size attribute this recurses into the default size, which opens its own
    // depth scope.
    if (const Size* s = size_of(n)) return eval_guarded_float(ctx, axis == Axis::X ? s->width : s->height);
    return axis == Axis::X ? node_default_width(n, ctx) : node_default_height(n, ctx);
}

Result<double> measure_extent(std::span<const rc::TextChild> children, Axis axis) {
    const rc::TextSize size = rc::measure_text(children);
    return static_cast<double>(axis == Axis::X ? size.width : size.height);
}

// A default size whose layout sums along `axis` (Row for x, Column for y).
Result<double> group_default_extent(const NodeKind::Group& g, Axis axis, EvalContext& ctx) {
    // gap is set only when axis runs along the layout: x for Row, y for Column. Center and the
    // cross axis take the largest-child branch.
    const FloatExpr* gap = nullptr;
    if (axis == Axis::X) {
        if (const auto* row = std::get_if<Layout::Row>(&g.layout.v)) gap = &row->gap;
    } else {
        if (const auto* col = std::get_if<Layout::Column>(&g.layout.v)) gap = &col->gap;
    }
    if (gap != nullptr) {
        double sum = 0;
        std::uint64_t n = 0;
        for (NodeId id : g.children) {
            QS_EVAL_TRY(child, lookup_node(ctx.scene, id));
            // Hidden children add neither their extent nor a gap.
            if (!(*child)->visible_at(FrameId{ctx.frame})) continue;
            QS_EVAL_TRY(w, own_extent(**child, axis, ctx));
            sum += *w;
            ++n;
        }
        // With no visible child the result is 0 and the gap expression is never evaluated.
        if (n == 0) return 0.0;
        QS_EVAL_TRY(gap_value, eval_guarded_float(ctx, *gap));
        // One gap between each pair: visible widths 10, 20 and 30 with gap 5 give 60 + 2·5 = 70.
        return sum + static_cast<double>(n - 1) * *gap_value;
    }
    // Across the layout (or centred): the largest child, visible or not. A NaN never wins.
    double largest = 0;
    for (NodeId id : g.children) {
        QS_EVAL_TRY(child, lookup_node(ctx.scene, id));
        QS_EVAL_TRY(w, own_extent(**child, axis, ctx));
        // largest starts at 0, so negative extents also lose and a group of such children gets 0.
        if (*w > largest) largest = *w;
    }
    return largest;
}

Result<double> image_default_extent(const Node& node, const NodeKind::Image& im, Axis axis, EvalContext& ctx) {
    const rc::SharedString path = eval_guarded_text(ctx, im.path);
    rc::ImageResourcePtr image = rc::load_image(path.view());
    // An image that fails to load has default size 0 on both axes.
    if (!image) return 0.0;
    const double nw = image->size.width;
    const double nh = image->size.height;
    // The other extent, written exactly as the default of the other axis of this
    // node, would refer back here: take the natural size instead.
    const FloatExpr& other = axis == Axis::X ? im.size.height : im.size.width;
    // Only the exact pattern is caught: the other axis's expression is a DefaultHeight or
    // DefaultWidth call on this very node id. Then this axis gets the natural size.
    if (const FloatCall* call = other.as_call()) {
        if (axis == Axis::X) {
            if (const auto* dh = std::get_if<FloatCall::DefaultHeight>(&call->v); dh && dh->node == node.id) return nw;
        } else {
            if (const auto* dw = std::get_if<FloatCall::DefaultWidth>(&call->v); dw && dw->node == node.id) return nh;
        }
    }
    // Otherwise the other extent is evaluated and this axis follows the aspect ratio. Natural
    // 200×100 with height 50 gives width 200·50/100 = 100.
    QS_EVAL_TRY(o, eval_guarded_float(ctx, other));
    if (axis == Axis::X) {
        // A zero natural height would divide by zero, so the width is 0 instead.
        if (nh == 0) return 0.0;
        return (nw * *o) / nh;
    }
    if (nw == 0) return 0.0;
    return (nh * *o) / nw;
}

Result<double> layer_default_extent(const Node& node, Axis axis, EvalContext& ctx) {
    // A layer is sized from its parent image's natural size. A root layer, a parent that is not an
    // image, or an unknown image size gives 0.
    if (!node.parent) return 0.0;
    QS_EVAL_TRY(parent, lookup_node(ctx.scene, *node.parent));
    const auto* im = (*parent)->kind.get_if<NodeKind::Image>();
    if (im == nullptr) return 0.0;
    const rc::SharedString path = eval_guarded_text(ctx, im->path);
    std::optional<rc::ImageSize> size = rc::image_size(path.view());
    if (!size) return 0.0;
    return static_cast<double>(axis == Axis::X ? size->width : size->height);
}

Result<double> default_extent(const Node& node, Axis axis, EvalContext& ctx) {
    // The depth scope covers the whole computation, so nested default sizes (groups inside groups)
    // count against max_depth even when no guarded evaluation is entered in between.
    DepthScope depth(ctx);
    if (!depth.ok()) return std::unexpected(depth.error());
    return std::visit(
        [&](const auto& k) -> Result<double> {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, NodeKind::Group>) {
                return group_default_extent(k, axis, ctx);
            } else if constexpr (std::is_same_v<K, NodeKind::Text>) {
                // All children of the text are evaluated into their text form and measured
                // together as one layout.
                std::vector<rc::TextChild> children;
                detail::reserve_results(children, k.children.size());
                for (NodeId id : k.children) {
                    QS_EVAL_TRY(child, lookup_node(ctx.scene, id));
                    QS_EVAL_TRY(value, eval_text_child(ctx, **child));
                    children.push_back(std::move(*value));
                }
                return measure_extent(children, axis);
            } else if constexpr (std::is_same_v<K, NodeKind::TextGroup> || std::is_same_v<K, NodeKind::TextSpan>) {
                // A text group or span is measured alone, as a single child.
                QS_EVAL_TRY(value, eval_text_child(ctx, node));
                return measure_extent(std::span<const rc::TextChild>(&*value, 1), axis);
            } else if constexpr (std::is_same_v<K, NodeKind::Image>) {
                return image_default_extent(node, k, axis, ctx);
            } else if constexpr (std::is_same_v<K, NodeKind::Layer>) {
                return layer_default_extent(node, axis, ctx);
            } else {
                // Any other kind has default size 0.
                return 0.0;
            }
        },
        node.kind.v);
}

// The extent a layout reserves along `axis`: for a group, the bounding box of
// its scaled and rotated box.
Result<double> layout_extent(const Node& node, Axis axis, EvalContext& ctx) {
    // Non-groups reserve exactly their own extent.
    QS_EVAL_TRY(own, own_extent(node, axis, ctx));
    const auto* g = node.kind.get_if<NodeKind::Group>();
    if (g == nullptr) return *own;
    QS_EVAL_TRY(sx, eval_guarded_float(ctx, g->scale_x));
    QS_EVAL_TRY(sy, eval_guarded_float(ctx, g->scale_y));
    QS_EVAL_TRY(r, eval_guarded_float(ctx, g->rotation));
    // The other axis is needed because rotation mixes width into height and height into width.
    QS_EVAL_TRY(other, own_extent(node, axis == Axis::X ? Axis::Y : Axis::X, ctx));
    const double rad = *r * detail::kDegToRad;
    // Absolute values keep the bounding box positive for any angle: width 10, height 20, scale 1
    // and rotation 90° give c = 0 and s = 1, so the x extent is 20.
    const double c = std::abs(std::cos(rad));
    const double s = std::abs(std::sin(rad));
    if (axis == Axis::X) return (*sx * c) * *own + (*sy * s) * *other;
    return (*sx * s) * *other + (*sy * c) * *own;
}

bool positioned_by_layout(const NodeKind& k) {
    // Only these kinds follow their parent's layout; every other kind, Layer included, defaults to
    // 0.
    return k.is<NodeKind::Group>() || k.is<NodeKind::Rect>() || k.is<NodeKind::Ellipse>() || k.is<NodeKind::Text>() ||
           k.is<NodeKind::Image>();
}

Result<double> default_position(NodeId id, Axis axis, EvalContext& ctx) {
    QS_EVAL_TRY(found, lookup_node(ctx.scene, id));
    const Node& node = **found;
    if (node.kind.is<NodeKind::TextGroup>() || node.kind.is<NodeKind::TextSpan>()) {
        // Text groups and spans take their place in the laid-out text, converted from float.
        QS_EVAL_TRY(pos, text_child_position(node, ctx));
        return static_cast<double>(axis == Axis::X ? pos->first : pos->second);
    }
    if (!positioned_by_layout(node.kind)) return 0.0;

    // off shifts from the group's origin to the top-left of its scaled and rotated box, so the
    // visible box lands on the layout position. It is zero for non-groups.
    QS_EVAL_TRY(offset, group_box_offset(node, ctx));
    const double off = axis == Axis::X ? offset->first : offset->second;

    if (!node.parent) {
        QS_EVAL_TRY(extent, axis == Axis::X ? eval_scene_width(ctx) : eval_scene_height(ctx));
        QS_EVAL_TRY(own, layout_extent(node, axis, ctx));
        // A root is centred in the scene: scene width 100 and node width 40 give 30 (minus off).
        return (*extent - *own) * 0.5 - off;
    }
    QS_EVAL_TRY(parent_found, lookup_node(ctx.scene, *node.parent));
    const Node& parent = **parent_found;
    const auto* pg = parent.kind.get_if<NodeKind::Group>();
    // A default position is only defined under a group; under any other parent it is an error.
    if (pg == nullptr)
        return std::unexpected("node " + diagnostic(node.id) + " has no default position: its parent " +
                               diagnostic(parent.id) + " is not a group");

    // Across the layout (or centred): the free space of the parent times align.
    auto across = [&](const FloatExpr* align) -> Result<double> {
        // The free space uses the parent's size attribute, not its scaled layout extent. The
        // factor is 0.5 when centred, else the align value, so 0 puts the node at the start and 1
        // at the end. Parent 100, node 40 and align 0.25 give 15.
        QS_EVAL_TRY(extent, eval_guarded_float(ctx, axis == Axis::X ? pg->size.width : pg->size.height));
        QS_EVAL_TRY(own, layout_extent(node, axis, ctx));
        double factor = 0.5;
        if (align != nullptr) {
            QS_EVAL_TRY(a, eval_guarded_float(ctx, *align));
            factor = *a;
        }
        return (*extent - *own) * factor - off;
    };
    // Along the layout: the visible siblings before the node, each with one gap.
    auto along = [&](const FloatExpr& gap) -> Result<double> {
        // The gap is evaluated once up front, even for a first child that no sibling precedes.
        QS_EVAL_TRY(gap_value, eval_guarded_float(ctx, gap));
        double sum = 0;
        for (NodeId sibling_id : pg->children) {
            // Only siblings before the node count. If the node is not in the parent's list, every
            // visible sibling is summed.
            if (sibling_id == node.id) break;
            QS_EVAL_TRY(sibling, lookup_node(ctx.scene, sibling_id));
            if (!(*sibling)->visible_at(FrameId{ctx.frame})) continue;
            QS_EVAL_TRY(extent, layout_extent(**sibling, axis, ctx));
            // Each earlier visible sibling adds its layout extent plus one gap: siblings of 10 and
            // 20 with gap 5 put the node at 40.
            sum += *extent + *gap_value;
        }
        return sum - off;
    };

    return std::visit(
        [&](const auto& layout) -> Result<double> {
            using L = std::decay_t<decltype(layout)>;
            // Center centres both axes. Row runs along x and aligns y. Column, the remaining case,
            // runs along y and aligns x.
            if constexpr (std::is_same_v<L, Layout::Center>) return across(nullptr);
            else if constexpr (std::is_same_v<L, Layout::Row>)
                return axis == Axis::X ? along(layout.gap) : across(&layout.align);
            else
                return axis == Axis::Y ? along(layout.gap) : across(&layout.align);
        },
        pg->layout.v);
}

}  // namespace

Result<double> node_default_width(const Node& node, EvalContext& ctx) { return default_extent(node, Axis::X, ctx); }
Result<double> node_default_height(const Node& node, EvalContext& ctx) { return default_extent(node, Axis::Y, ctx); }
Result<double> layout_width(const Node& node, EvalContext& ctx) { return layout_extent(node, Axis::X, ctx); }
Result<double> layout_height(const Node& node, EvalContext& ctx) { return layout_extent(node, Axis::Y, ctx); }
Result<double> default_x(NodeId id, EvalContext& ctx) { return default_position(id, Axis::X, ctx); }
Result<double> default_y(NodeId id, EvalContext& ctx) { return default_position(id, Axis::Y, ctx); }

Result<std::pair<double, double>> group_box_offset(const Node& node, EvalContext& ctx) {
    const auto* g = node.kind.get_if<NodeKind::Group>();
    // A non-group's box starts at its origin, so its offset is zero.
    if (g == nullptr) return std::pair{0.0, 0.0};
    QS_EVAL_TRY(w, eval_guarded_float(ctx, g->size.width));
    QS_EVAL_TRY(h, eval_guarded_float(ctx, g->size.height));
    QS_EVAL_TRY(sx, eval_guarded_float(ctx, g->scale_x));
    QS_EVAL_TRY(sy, eval_guarded_float(ctx, g->scale_y));
    QS_EVAL_TRY(r, eval_guarded_float(ctx, g->rotation));
    QS_EVAL_TRY(pivot_x, eval_guarded_float(ctx, g->pivot_x));
    QS_EVAL_TRY(pivot_y, eval_guarded_float(ctx, g->pivot_y));
    // The pivot attributes are fractions of the size, made absolute here: pivot 0.5 on width 40
    // gives 20.
    const double px = *pivot_x * *w;
    const double py = *pivot_y * *h;
    const double rad = *r * detail::kDegToRad;
    const double c = std::cos(rad);
    const double s = std::sin(rad);
    // R·S = [[c·sx, −s·sy], [s·sx, c·sy]]; the smallest mapped corner per axis.
    const double a11 = c * *sx, a12 = -s * *sy, a21 = s * *sx, a22 = c * *sy;
    // Each matrix term is linear in one coordinate, so summing the per-term minima over that
    // coordinate's two corner values gives the minimum over all four corners. With no rotation and
    // scale 1 this is 0. With pivot 0 and rotation 180°, dx = −w, because the box now extends to
    // the left of the origin.
    const double dx = px + std::min(a11 * (0 - px), a11 * (*w - px)) + std::min(a12 * (0 - py), a12 * (*h - py));
    const double dy = py + std::min(a21 * (0 - px), a21 * (*w - px)) + std::min(a22 * (0 - py), a22 * (*h - py));
    return std::pair{dx, dy};
}

Result<GroupTransform> group_transform(const Node& node, EvalContext& ctx) {
    const auto* g = node.kind.get_if<NodeKind::Group>();
    // Only groups carry a transform; asking for one on another kind is an error.
    if (g == nullptr) return std::unexpected("node " + diagnostic(node.id) + " has no group transform (not a group)");
    QS_EVAL_TRY(x, eval_guarded_float(ctx, g->position.x));
    QS_EVAL_TRY(y, eval_guarded_float(ctx, g->position.y));
    QS_EVAL_TRY(sx, eval_guarded_float(ctx, g->scale_x));
    QS_EVAL_TRY(sy, eval_guarded_float(ctx, g->scale_y));
    QS_EVAL_TRY(r, eval_guarded_float(ctx, g->rotation));
    QS_EVAL_TRY(w, eval_guarded_float(ctx, g->size.width));
    QS_EVAL_TRY(h, eval_guarded_float(ctx, g->size.height));
    QS_EVAL_TRY(pivot_x, eval_guarded_float(ctx, g->pivot_x));
    QS_EVAL_TRY(pivot_y, eval_guarded_float(ctx, g->pivot_y));
    const double rad = *r * detail::kDegToRad;
    // The pivot is stored in absolute units, and the cosine and sine are computed once for every
    // later point mapped through this group.
    return GroupTransform{*x, *y, *sx, *sy, *w * *pivot_x, *h * *pivot_y, std::cos(rad), std::sin(rad)};
}

// Returns the group nodes from id upward, nearest first, id itself included when it is a group.
// The walk stops at a missing node or at a node met again.
std::vector<NodeId> ancestor_chain(EvalContext& ctx, NodeId id) {
    std::vector<NodeId> chain;
    // Parent links among nodes that no root reaches may loop: stop at the
    // first node met twice. Short walks check a list, long ones a set.
    constexpr std::size_t kLinearLimit = 32;
    std::vector<NodeId> walked;
    std::unordered_set<NodeId> walked_set;
    std::optional<NodeId> current = id;
    while (current) {
        const Node* n = ctx.scene.find_node(*current);
        if (n == nullptr) break;
        // The first 32 nodes are checked by linear search. When the list fills, it is copied into
        // the set, and longer walks check the set from then on.
        if (walked.size() < kLinearLimit) {
            if (std::find(walked.begin(), walked.end(), *current) != walked.end()) break;
            walked.push_back(*current);
            if (walked.size() == kLinearLimit) walked_set.insert(walked.begin(), walked.end());
        } else if (!walked_set.insert(*current).second) {
            break;
        }
        if (n->kind.is<NodeKind::Group>()) chain.push_back(*current);
        current = n->parent;
    }
    return chain;
}

Result<std::pair<double, double>> node_transform(NodeId source, NodeId target, double x, double y,
                                                 EvalContext& ctx) {
    QS_SPAN(span, Trace, kTarget, "node_transform", {"source", source.value}, {"target", target.value}, {"x", x},
            {"y", y});
    // A node mapped to itself is returned unchanged, without walking any chain.
    if (source == target) return std::pair{x, y};
    std::vector<NodeId> up = ancestor_chain(ctx, source);
    std::vector<NodeId> down = ancestor_chain(ctx, target);
    // Both chains end in their shared ancestors, so trimming the equal tails leaves only the
    // groups below the common ancestor on each side.
    while (!up.empty() && !down.empty() && up.back() == down.back()) {
        up.pop_back();
        down.pop_back();
    }
    double px = x, py = y;
    // From the source outward, each group maps local to parent coordinates: scale about the pivot,
    // rotate, then translate by position and pivot.
    for (NodeId id : up) {
        QS_EVAL_TRY(n, lookup_node(ctx.scene, id));
        QS_EVAL_TRY(t, group_transform(**n, ctx));
        const double u = (px - t->pivot_x) * t->scale_x;
        const double v = (py - t->pivot_y) * t->scale_y;
        px = t->x + t->pivot_x + (t->cos * u - t->sin * v);
        py = t->y + t->pivot_y + (t->sin * u + t->cos * v);
    }
    // The target's chain is nearest first, so it is walked in reverse, from the common ancestor
    // inward. Each step applies the inverse: subtract position and pivot, rotate by the negative
    // angle, divide by the scale, and add the pivot back.
    for (auto it = down.rbegin(); it != down.rend(); ++it) {
        QS_EVAL_TRY(n, lookup_node(ctx.scene, *it));
        QS_EVAL_TRY(t, group_transform(**n, ctx));
        const double u = px - t->x - t->pivot_x;
        const double v = py - t->y - t->pivot_y;
        px = (t->cos * u + t->sin * v) / t->scale_x + t->pivot_x;
        py = (t->cos * v - t->sin * u) / t->scale_y + t->pivot_y;
    }
    return std::pair{px, py};
}

Result<double> eval_call(const FloatCall& call, EvalContext& ctx) {
    // Each call counts one evaluation, in addition to the counts its guarded operands add.
    if (auto r = ctx.count_evaluation(); !r) return std::unexpected(std::move(r.error()));
    return std::visit(
        [&](const auto& c) -> Result<double> {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, FloatCall::Add>) {
                return arithmetic("Call::Add", "Call::Add result", c.params, ctx, [](double a, double b) { return a + b; });
            } else if constexpr (std::is_same_v<C, FloatCall::Sub>) {
                return arithmetic("Call::Sub", "Call::Sub result", c.params, ctx, [](double a, double b) { return a - b; });
            } else if constexpr (std::is_same_v<C, FloatCall::Mul>) {
                return arithmetic("Call::Mul", "Call::Mul result", c.params, ctx, [](double a, double b) { return a * b; });
            } else if constexpr (std::is_same_v<C, FloatCall::Div>) {
                // A divisor within 0.000001 of zero gives 0 instead of a huge or infinite
                // quotient: 1 / 0.0000005 yields 0.
                return arithmetic("Call::Div", "Call::Div result", c.params, ctx,
                                  [](double a, double b) { return std::abs(b) < 0.000001 ? 0.0 : a / b; });
            } else if constexpr (std::is_same_v<C, FloatCall::Norm>) {
                // The x component of the unit vector (a, b): a = 3 and b = 4 give 0.6. When a² +
                // b² is below 0.0001 the result is 0.
                return arithmetic("Call::Norm", "Call::Norm result", c.params, ctx, [](double a, double b) {
                    const double s = a * a + b * b;
                    return s < 0.0001 ? 0.0 : a / std::sqrt(s);
                });
            } else if constexpr (std::is_same_v<C, FloatCall::NodeTransformX>) {
                QS_EVAL_TRY(p, transform_call("Call::NodeTransformX", c.params, ctx));
                return p->first;
            } else if constexpr (std::is_same_v<C, FloatCall::NodeTransformY>) {
                QS_EVAL_TRY(p, transform_call("Call::NodeTransformY", c.params, ctx));
                return p->second;
            } else if constexpr (std::is_same_v<C, FloatCall::DefaultWidth>) {
                QS_EVAL_TRY(n, lookup_node(ctx.scene, c.node));
                return node_default_width(**n, ctx);
            } else if constexpr (std::is_same_v<C, FloatCall::DefaultHeight>) {
                QS_EVAL_TRY(n, lookup_node(ctx.scene, c.node));
                return node_default_height(**n, ctx);
            } else if constexpr (std::is_same_v<C, FloatCall::DefaultX>) {
                return default_x(c.node, ctx);
            } else if constexpr (std::is_same_v<C, FloatCall::DefaultY>) {
                return default_y(c.node, ctx);
            } else if constexpr (std::is_same_v<C, FloatCall::PathLength>) {
                return path_length(ctx, c.node);
            } else if constexpr (std::is_same_v<C, FloatCall::PathX>) {
                // The fraction t is evaluated before the path geometry is built.
                QS_EVAL_TRY(t, eval_float(c.params.t, ctx));
                QS_EVAL_TRY(p, point_at_fraction(ctx, c.params.node, *t));
                return p->x;
            } else {
                // The assertion makes the last branch cover PathY only, so any added variant fails
                // to compile here until it is handled.
                static_assert(std::is_same_v<C, FloatCall::PathY>);
                QS_EVAL_TRY(t, eval_float(c.params.t, ctx));
                QS_EVAL_TRY(p, point_at_fraction(ctx, c.params.node, *t));
                return p->y;
            }
        },
        call.v);
}

}  // namespace engine

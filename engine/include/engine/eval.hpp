#pragma once
// Frame evaluation: one frame of an AnimationDef into a renderer_core::Scene.
//
// One evaluation is one mutually recursive walk: nodes are evaluated
// attribute by attribute under a cycle guard, float expressions may call
// float functions (default sizes and positions, transforms, path geometry),
// and those evaluate attributes of other nodes again. Everything here works
// inside one EvalContext, which belongs to one call on one thread; frames of
// one AnimationDef may be evaluated on many threads at once.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/animdef.hpp"
#include "engine/expr.hpp"
#include "engine/ids.hpp"
#include "engine/nodes.hpp"
#include "renderer_core/scene.hpp"
#include "renderer_core/shared.hpp"
#include "support/result.hpp"

namespace engine {

namespace detail {
class PointerSet;
}

// Bounds on one evaluation, so that hostile or broken documents end with an
// error instead of exhausting the stack, memory or time. Far above what real
// scenes need; below them nothing changes.
struct EvalLimits {
    // Nested evaluation steps (node evaluations, guarded attributes, nested
    // float expressions and calls, bounds visits).
    std::uint32_t max_depth = 1000;
    // Scene nodes, text children, path commands and image layers built by one
    // build_scene (or nodes visited by one all_node_bounds).
    std::uint64_t max_nodes = 500'000;
    // Guarded attribute evaluations plus float-function calls.
    std::uint64_t max_evaluations = 10'000'000;
    // Stack that the nested steps of one evaluation may take, measured from
    // where the EvalContext was made. A backstop for the walks whose frames
    // are large (text positions lay out whole texts at every level), so that
    // evaluation fits the stack of any worker thread (1 MiB and up).
    std::size_t max_stack_bytes = 512 * 1024;
};

// The state of one evaluation: the scene, its local frame, the cycle guard
// and the limit counters. Used by one thread at a time.
class EvalContext {
public:
    EvalContext(const AnimationScene& scene, std::uint32_t frame, EvalLimits limits = {});
    ~EvalContext();
    EvalContext(const EvalContext&) = delete;
    EvalContext& operator=(const EvalContext&) = delete;

    const AnimationScene& scene;
    // Scene-local frame.
    const std::uint32_t frame;
    const EvalLimits limits;

    // Cycle guard. enter_expr returns false when `expr` is already being
    // evaluated further up the chain; leave_expr undoes a successful enter.
    bool enter_expr(const void* expr);
    void leave_expr(const void* expr);
    bool is_evaluating(const void* expr) const;

    // Limit accounting; each returns an error text once its limit is passed.
    // Exceeded budgets stay exceeded for the rest of the evaluation.
    support::Result<void> push_depth();
    void pop_depth() { --depth_; }
    support::Result<void> count_node();
    support::Result<void> count_evaluation();
    std::uint32_t depth() const { return depth_; }

private:
    std::unique_ptr<detail::PointerSet> evaluating_exprs_;
    std::uintptr_t stack_base_;
    std::uint32_t depth_ = 0;
    std::uint64_t nodes_ = 0;
    std::uint64_t evaluations_ = 0;
};

// One nested step of an evaluation; check ok() before going on.
class [[nodiscard]] DepthScope {
public:
    explicit DepthScope(EvalContext& ctx) : ctx_(ctx), result_(ctx.push_depth()) {}
    ~DepthScope() {
        if (result_) ctx_.pop_depth();
    }
    DepthScope(const DepthScope&) = delete;
    DepthScope& operator=(const DepthScope&) = delete;
    bool ok() const { return result_.has_value(); }
    const std::string& error() const { return result_.error(); }

private:
    EvalContext& ctx_;
    support::Result<void> result_;
};

// ---- Entry points ----------------------------------------------------------

// Evaluates `frame` (read through `selector`) into a Scene, or the first error.
support::Result<renderer_core::Scene> build_scene(const AnimationDef& animation, std::uint32_t frame,
                                                  SceneSelector selector);
// The same with explicit limits.
support::Result<renderer_core::Scene> build_scene(const AnimationDef& animation, std::uint32_t frame,
                                                  SceneSelector selector, EvalLimits limits);

// One scene-tree node (group, rect, ellipse, path, text, image).
support::Result<renderer_core::SceneNode> eval_node(EvalContext& ctx, const Node& node);

// The node with this id, or "node NodeId(n) not found".
support::Result<const Node*> lookup_node(const AnimationScene& nodes, NodeId id);

// Scene size under the cycle guard (a cycle gives 0.0).
support::Result<double> eval_scene_width(EvalContext& ctx);
support::Result<double> eval_scene_height(EvalContext& ctx);

// ---- Attribute evaluators (cycle guard around one attribute) ---------------

support::Result<double> eval_guarded_float(EvalContext& ctx, const FloatExpr& expr);
support::Result<ColorValue> eval_guarded_color(EvalContext& ctx, const ColorExpr& expr);
support::Result<bool> eval_guarded_bool(EvalContext& ctx, const BoolExpr& expr);
renderer_core::SharedString eval_guarded_text(EvalContext& ctx, const TextExpr& expr);
support::Result<renderer_core::Inheritable<double>> eval_inheritable_float(EvalContext& ctx, const FloatExpr& expr);
support::Result<renderer_core::Inheritable<ColorValue>> eval_inheritable_color(EvalContext& ctx,
                                                                              const ColorExpr& expr);
support::Result<renderer_core::Inheritable<bool>> eval_inheritable_bool(EvalContext& ctx, const BoolExpr& expr);
renderer_core::Inheritable<renderer_core::SharedString> eval_inheritable_text(EvalContext& ctx,
                                                                             const TextExpr& expr);
support::Result<std::pair<double, double>> eval_float_pair(EvalContext& ctx, const Position& position);
support::Result<std::pair<double, double>> eval_float_pair(EvalContext& ctx, const Size& size);
support::Result<renderer_core::ShapeStyle> eval_style(EvalContext& ctx, const Style& style);
support::Result<renderer_core::SpanStyle> eval_text_style(EvalContext& ctx, const TextStyle& style);

// Text children (no visibility test), path commands (no visibility test), layers.
support::Result<renderer_core::TextChild> eval_text_child(EvalContext& ctx, const Node& node);
support::Result<std::vector<renderer_core::TextChild>> eval_text_children(EvalContext& ctx,
                                                                          std::span<const NodeId> ids);
support::Result<std::vector<renderer_core::PathCommand>> eval_path_commands(EvalContext& ctx,
                                                                            std::span<const NodeId> ids);
support::Result<renderer_core::ImageLayer> eval_image_layer(EvalContext& ctx, const Node& node);

// ---- Expression evaluators (no guard of their own) -------------------------

support::Result<double> eval_float(const FloatExpr& expr, EvalContext& ctx);
support::Result<ColorValue> eval_color(const ColorExpr& expr, EvalContext& ctx);
renderer_core::SharedString eval_text(const TextExpr& expr, EvalContext& ctx);
support::Result<bool> eval_bool(const BoolExpr& expr, EvalContext& ctx);

// Keyframe evaluation at the context's frame. An empty keyframe list, or one
// that must fall back on a first keyframe that is a Hold, gives the value
// type's default (0.0, no colour, empty text, false).
support::Result<double> eval_animated(const AnimatedValue<double>& value, EvalContext& ctx);
support::Result<ColorValue> eval_animated(const AnimatedValue<ColorValue>& value, EvalContext& ctx);
renderer_core::SharedString eval_animated(const AnimatedValue<renderer_core::SharedString>& value,
                                          EvalContext& ctx);
support::Result<bool> eval_animated(const AnimatedValue<bool>& value, EvalContext& ctx);

// Colour interpolation; an absent end fades the other's alpha.
ColorValue lerp_color(const ColorValue& a, const ColorValue& b, double t);

// ---- Float functions and layout --------------------------------------------

support::Result<double> eval_call(const FloatCall& call, EvalContext& ctx);

// Natural size of a node by kind (laid-out children, measured text, image size).
support::Result<double> node_default_width(const Node& node, EvalContext& ctx);
support::Result<double> node_default_height(const Node& node, EvalContext& ctx);
// The size a layout reserves: a group's box after its scale and rotation.
support::Result<double> layout_width(const Node& node, EvalContext& ctx);
support::Result<double> layout_height(const Node& node, EvalContext& ctx);
// Where a group's transformed box begins relative to its position; (0, 0) otherwise.
support::Result<std::pair<double, double>> group_box_offset(const Node& node, EvalContext& ctx);
// default_x / default_y of the node with this id.
support::Result<double> default_x(NodeId id, EvalContext& ctx);
support::Result<double> default_y(NodeId id, EvalContext& ctx);

struct GroupTransform {
    double x = 0, y = 0;
    double scale_x = 1, scale_y = 1;
    double pivot_x = 0, pivot_y = 0;  // absolute: width × pivot_x, height × pivot_y
    double cos = 1, sin = 0;
};

// A point of `source`'s local space in `target`'s local space.
support::Result<std::pair<double, double>> node_transform(NodeId source, NodeId target, double x, double y,
                                                          EvalContext& ctx);
// The group ids from the node up to its top ancestor, nearest first. Ends on
// missing ids and on parent-link loops.
std::vector<NodeId> ancestor_chain(EvalContext& ctx, NodeId id);
support::Result<GroupTransform> group_transform(const Node& node, EvalContext& ctx);

// ---- Path geometry and text-child positions --------------------------------

struct PathPoint {
    double x = 0, y = 0;
    friend bool operator==(const PathPoint&, const PathPoint&) = default;
};

struct PathSegment {
    struct Line {
        PathPoint from, to;
        friend bool operator==(const Line&, const Line&) = default;
    };
    struct Cubic {
        PathPoint from, c1, c2, to;  // absolute control points
        friend bool operator==(const Cubic&, const Cubic&) = default;
    };
    std::variant<Line, Cubic> v;
    friend bool operator==(const PathSegment&, const PathSegment&) = default;
};

struct PathGeometry {
    std::vector<PathSegment> segments;
    PathPoint start;
    PathPoint end;
};

support::Result<PathGeometry> path_segments(EvalContext& ctx, NodeId id);
double segment_length(const PathSegment& segment);
support::Result<PathPoint> point_at_fraction(EvalContext& ctx, NodeId id, double t);
PathPoint cubic_point(PathPoint from, PathPoint c1, PathPoint c2, PathPoint to, double t);
support::Result<double> path_length(EvalContext& ctx, NodeId id);

// Position of a t_group or t_span inside its Text ancestor's layout.
support::Result<std::pair<float, float>> text_child_position(const Node& node, EvalContext& ctx);

}  // namespace engine

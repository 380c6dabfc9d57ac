// The evaluation context, its cycle guard and limits, and the evaluators that
// wrap one attribute in the guard.

#include <cassert>
#include <string>

#include "engine/diagnostics.hpp"
#include "engine/eval.hpp"
#include "pointer_set.hpp"

namespace engine {

using renderer_core::Inheritable;
using renderer_core::SharedString;
using support::Result;

// EvalContext carries the scene, the frame and the limits of one evaluation, plus its running
// state: the set of expression addresses now being evaluated, the nesting depth, a stack base
// taken from the constructor's frame, and node and evaluation counters. The guarded evaluators
// wrap one attribute in this state. Each counts one evaluation, opens a DepthScope, registers the
// expression's address, runs the evaluator and removes the address again. Meeting an address that
// is already registered gives a fallback for its type instead of recursing. The inheritable
// wrappers and the style builders sit on top of the guarded evaluators, and the first error stops
// them.
EvalContext::EvalContext(const AnimationScene& scene_, std::uint32_t frame_, EvalLimits limits_)
    : scene(scene_),
      frame(frame_),
      limits(limits_),
      evaluating_exprs_(std::make_unique<detail::PointerSet>()),
      stack_base_(reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0))) {}

// Defined here, where pointer_set.hpp makes detail::PointerSet a complete type for the
// std::unique_ptr member to destroy.
EvalContext::~EvalContext() = default;

// False means the address is already registered further up, so this is a cycle. A caller that gets
// false did not register it and must not call leave_expr for it.
bool EvalContext::enter_expr(const void* expr) { return evaluating_exprs_->insert(expr); }

void EvalContext::leave_expr(const void* expr) {
    // The result is only checked by the assert, so [[maybe_unused]] keeps builds with NDEBUG free
    // of warnings.
    [[maybe_unused]] bool removed = evaluating_exprs_->erase(expr);
    assert(removed && "leave_expr without a matching enter_expr");
}

bool EvalContext::is_evaluating(const void* expr) const { return evaluating_exprs_->contains(expr); }

// The depth limit is checked first: with max_depth N, N nested calls succeed and call N+1 fails.
// Only the increase of depth_ happens here; nothing in this function lowers it.
Result<void> EvalContext::push_depth() {
    if (depth_ >= limits.max_depth)
        return std::unexpected("evaluation nested too deeply (more than " + std::to_string(limits.max_depth) +
                               " levels)");
    // The stack grows downwards. A context handed to another thread sees an
    // unrelated stack: measure from there instead.
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    // 256 << 20 is 268435456 bytes, 256 MiB: a distance beyond this is taken to mean a different
    // stack, not deep recursion.
    constexpr std::uintptr_t kOtherStack = std::uintptr_t{256} << 20;
    // A frame above the base, or too far below it, skips the stack check for this call. The base
    // moves to this frame only at depth 0, so a nested call on a foreign stack keeps the old base.
    // Example: base 0x70000000 and here 0x6FFF0000 give 65536 bytes used, which is then compared
    // with max_stack_bytes.
    if (here > stack_base_ || stack_base_ - here > kOtherStack) {
        if (depth_ == 0) stack_base_ = here;
    } else if (stack_base_ - here > limits.max_stack_bytes) {
        // Integer division, so a limit of 1500 bytes reports as 1 KiB.
        return std::unexpected("evaluation nested too deeply (more than " +
                               std::to_string(limits.max_stack_bytes / 1024) + " KiB of stack)");
    }
    ++depth_;
    return {};
}

Result<void> EvalContext::count_node() {
    // The counter is raised before the test, so a limit of 3 lets calls 1 to 3 succeed and call 4
    // fails.
    if (++nodes_ > limits.max_nodes) {
        nodes_ = limits.max_nodes + 1;  // stays exceeded without wrapping
        return std::unexpected("scene too large (more than " + std::to_string(limits.max_nodes) + " nodes)");
    }
    return {};
}

Result<void> EvalContext::count_evaluation() {
    // Same saturation as count_node, so every later call keeps failing.
    if (++evaluations_ > limits.max_evaluations) {
        evaluations_ = limits.max_evaluations + 1;
        return std::unexpected("evaluation too costly (more than " + std::to_string(limits.max_evaluations) +
                               " attribute evaluations)");
    }
    return {};
}

// Turns a missing id into an error that names the node, so callers can propagate it with
// QS_EVAL_TRY.
Result<const Node*> lookup_node(const AnimationScene& nodes, NodeId id) {
    if (const Node* n = nodes.find_node(id)) return n;
    return std::unexpected("node " + diagnostic(id) + " not found");
}

namespace {

// Runs `eval` under the guard of `expr`; a cycle gives `fallback`.
template <class T, class Eval>
Result<T> guarded(EvalContext& ctx, const void* expr, T fallback, Eval&& eval) {
    // The evaluation is counted before the depth and cycle checks, so a cycle that ends in the
    // fallback still counts against max_evaluations.
    if (auto r = ctx.count_evaluation(); !r) return std::unexpected(std::move(r.error()));
    DepthScope depth(ctx);
    if (!depth.ok()) return std::unexpected(depth.error());
    // On a cycle the fallback is returned as a success, and leave_expr is skipped because this
    // call registered nothing.
    if (!ctx.enter_expr(expr)) return fallback;
    // eval reports failure through its Result, so the address is removed on errors as well as on
    // success.
    Result<T> result = eval();
    ctx.leave_expr(expr);
    return result;
}

// An error passes through unchanged; otherwise the value is tagged Inherited or Value according to
// the expression's as_inherited().
template <class T>
Result<Inheritable<T>> mark(const Expr<T>& expr, Result<T> value) {
    if (!value) return std::unexpected(std::move(value.error()));
    return expr.as_inherited() ? Inheritable<T>::Inherited(std::move(*value))
                               : Inheritable<T>::Value(std::move(*value));
}

}  // namespace

// Constants still count one evaluation, so a scene of many constants is bounded by
// max_evaluations, but they skip the depth check and the set.
Result<double> eval_guarded_float(EvalContext& ctx, const FloatExpr& expr) {
    // Constants cannot recurse: skip the guard's bookkeeping for the common case.
    if (const double* c = expr.as_const()) {
        if (auto r = ctx.count_evaluation(); !r) return std::unexpected(std::move(r.error()));
        return *c;
    }
    // A float attribute that depends on itself evaluates to 0.0.
    return guarded<double>(ctx, &expr, 0.0, [&] { return eval_float(expr, ctx); });
}

Result<ColorValue> eval_guarded_color(EvalContext& ctx, const ColorExpr& expr) {
    if (const ColorValue* c = expr.as_const()) {
        if (auto r = ctx.count_evaluation(); !r) return std::unexpected(std::move(r.error()));
        return *c;
    }
    // A colour cycle gives the empty colour, std::nullopt.
    return guarded<ColorValue>(ctx, &expr, std::nullopt, [&] { return eval_color(expr, ctx); });
}

Result<bool> eval_guarded_bool(EvalContext& ctx, const BoolExpr& expr) {
    if (const bool* c = expr.as_const()) {
        if (auto r = ctx.count_evaluation(); !r) return std::unexpected(std::move(r.error()));
        return *c;
    }
    // A bool cycle evaluates to false.
    return guarded<bool>(ctx, &expr, false, [&] { return eval_bool(expr, ctx); });
}

// Text has no calls, so it neither recurses into other attributes nor fails:
// only the cycle guard applies.
SharedString eval_guarded_text(EvalContext& ctx, const TextExpr& expr) {
    // Unlike the other types, text constants and text evaluations are not counted against
    // max_evaluations.
    if (const SharedString* c = expr.as_const()) return *c;
    // A text cycle yields an empty string.
    if (!ctx.enter_expr(&expr)) return SharedString(std::string());
    SharedString s = eval_text(expr, ctx);
    ctx.leave_expr(&expr);
    return s;
}

Result<Inheritable<double>> eval_inheritable_float(EvalContext& ctx, const FloatExpr& expr) {
    return mark(expr, eval_guarded_float(ctx, expr));
}

Result<Inheritable<ColorValue>> eval_inheritable_color(EvalContext& ctx, const ColorExpr& expr) {
    return mark(expr, eval_guarded_color(ctx, expr));
}

Result<Inheritable<bool>> eval_inheritable_bool(EvalContext& ctx, const BoolExpr& expr) {
    return mark(expr, eval_guarded_bool(ctx, expr));
}

// Text cannot fail, so the result is wrapped directly without a Result.
Inheritable<SharedString> eval_inheritable_text(EvalContext& ctx, const TextExpr& expr) {
    SharedString s = eval_guarded_text(ctx, expr);
    return expr.as_inherited() ? Inheritable<SharedString>::Inherited(std::move(s))
                               : Inheritable<SharedString>::Value(std::move(s));
}

namespace {

// first is evaluated before second, and an error in first means second is never evaluated.
Result<std::pair<double, double>> eval_pair(EvalContext& ctx, const FloatExpr& first, const FloatExpr& second) {
    auto a = eval_guarded_float(ctx, first);
    if (!a) return std::unexpected(std::move(a.error()));
    auto b = eval_guarded_float(ctx, second);
    if (!b) return std::unexpected(std::move(b.error()));
    return std::pair{*a, *b};
}

}  // namespace

Result<std::pair<double, double>> eval_float_pair(EvalContext& ctx, const Position& position) {
    return eval_pair(ctx, position.x, position.y);
}

Result<std::pair<double, double>> eval_float_pair(EvalContext& ctx, const Size& size) {
    return eval_pair(ctx, size.width, size.height);
}

// Each member is evaluated in its own scope, so the temporaries share one
// stack slot: these frames sit on every recursion through text styles.
#define QS_EVAL_SET(field, expr)                                                \
    do {                                                                        \
        auto value_ = (expr);                                                   \
        if (!value_) return std::unexpected(std::move(value_.error()));         \
        field = std::move(*value_);                                             \
    } while (0)

// Fields are evaluated in the order written. The first failure returns its error, and the values
// already computed are dropped.
Result<renderer_core::ShapeStyle> eval_style(EvalContext& ctx, const Style& style) {
    renderer_core::ShapeStyle out;
    QS_EVAL_SET(out.fill_color, eval_guarded_color(ctx, style.fill_color));
    QS_EVAL_SET(out.stroke_color, eval_guarded_color(ctx, style.stroke_color));
    QS_EVAL_SET(out.stroke_width, eval_guarded_float(ctx, style.stroke_width));
    QS_EVAL_SET(out.alpha, eval_guarded_float(ctx, style.alpha));
    return out;
}

Result<renderer_core::SpanStyle> eval_text_style(EvalContext& ctx, const TextStyle& style) {
    // The style is built in place inside the returned Result and filled through a reference, so no
    // separate SpanStyle is moved at the end.
    Result<renderer_core::SpanStyle> result{std::in_place};
    renderer_core::SpanStyle& out = *result;
    QS_EVAL_SET(out.fill_color, eval_inheritable_color(ctx, style.style.fill_color));
    QS_EVAL_SET(out.stroke_color, eval_inheritable_color(ctx, style.style.stroke_color));
    QS_EVAL_SET(out.stroke_width, eval_inheritable_float(ctx, style.style.stroke_width));
    QS_EVAL_SET(out.alpha, eval_inheritable_float(ctx, style.style.alpha));
    // The font goes through text evaluation, which cannot fail, so it is assigned without
    // QS_EVAL_SET.
    out.font_family = eval_inheritable_text(ctx, style.font);
    QS_EVAL_SET(out.font_size, eval_inheritable_float(ctx, style.font_size));
    QS_EVAL_SET(out.font_weight, eval_inheritable_float(ctx, style.font_weight));
    QS_EVAL_SET(out.italic, eval_inheritable_bool(ctx, style.italic));
    return result;
}

#undef QS_EVAL_SET

// The scene size goes through the guard like any attribute, so a node whose position refers to the
// scene width can form a cycle that gives 0.0.
Result<double> eval_scene_width(EvalContext& ctx) { return eval_guarded_float(ctx, ctx.scene.width); }

Result<double> eval_scene_height(EvalContext& ctx) { return eval_guarded_float(ctx, ctx.scene.height); }

}  // namespace engine

// The four expression evaluators and keyframe evaluation.

#include <string>

#include "engine/eval.hpp"
#include "support/log.hpp"

namespace engine {

using renderer_core::Color;
using renderer_core::SharedString;
using support::Result;

namespace {

constexpr const char* kTarget = "engine::avalue";

// Evaluation of a keyframe value, per value type. Text cannot fail.
Result<double> eval_value(const FloatExpr& e, EvalContext& ctx) { return eval_float(e, ctx); }
Result<ColorValue> eval_value(const ColorExpr& e, EvalContext& ctx) { return eval_color(e, ctx); }
Result<bool> eval_value(const BoolExpr& e, EvalContext& ctx) { return eval_bool(e, ctx); }
Result<SharedString> eval_value(const TextExpr& e, EvalContext& ctx) { return eval_text(e, ctx); }

double interpolate(double left, double right, double t) { return (right - left) * t + left; }
ColorValue interpolate(const ColorValue& left, const ColorValue& right, double t) {
    return lerp_color(left, right, t);
}
// Text and bool switch at the right keyframe: Linear behaves like Step.
SharedString interpolate(const SharedString& left, const SharedString&, double) { return left; }
bool interpolate(bool left, bool, double) { return left; }

template <class T>
Result<T> eval_keyframes(const AnimatedValue<T>& animated, EvalContext& ctx) {
    QS_SPAN(span, Trace, kTarget, "av.eval");
    const KeyframeMap<T>& map = animated.values;
    const FrameId f{ctx.frame};

    // The first keyframe after f (a Hold counts); everything before it is at or before f.
    auto right = map.upper_bound(f);

    // Walk down from the latest keyframe at or before f to the nearest value entry.
    const typename KeyFrame<T>::Value* left = nullptr;
    FrameId left_f{};
    if (right != map.begin()) {
        auto it = right;
        --it;
        left_f = it->frame;
        for (;;) {
            if ((left = it->key.value())) break;
            if (it == map.begin()) break;
            --it;
        }
    }

    if (left == nullptr) {
        // Before the first keyframe: its value, without interpolation. An empty
        // list, or one that starts with a Hold, has no such value: the default.
        if (map.empty()) return T{};
        const auto* first = map.begin()->key.value();
        if (first == nullptr) return T{};
        return eval_value(first->value, ctx);
    }

    Result<T> left_value = eval_value(left->value, ctx);
    if (!left_value) return left_value;

    if (f == left_f) {
        QS_LOG(Trace, kTarget, "exact keyframe", {"frame", f.value});
        return left_value;
    }
    if (right == map.end()) {
        QS_LOG(Trace, kTarget, "holding (no right keyframe)", {"frame", f.value}, {"left_f", left_f.value});
        return left_value;
    }
    const auto* right_key = right->key.value();
    if (right_key == nullptr || right_key->tr == Transition::Step) {
        QS_LOG(Trace, kTarget, "sharp or hold, no interpolation", {"frame", f.value});
        return left_value;
    }

    Result<T> right_value = eval_value(right_key->value, ctx);
    if (!right_value) return right_value;
    const FrameId right_f = right->frame;
    const double t = static_cast<double>(f.value - left_f.value) / static_cast<double>(right_f.value - left_f.value);
    QS_LOG(Trace, kTarget, "interpolating", {"frame", f.value}, {"left_f", left_f.value},
           {"right_f", right_f.value}, {"t", t});
    return interpolate(*left_value, *right_value, t);
}

template <class T>
const Expr<T>* skip_inherited(const Expr<T>* e) {
    while (const Expr<T>* inner = e->as_inherited()) e = inner;
    return e;
}

}  // namespace

Result<double> eval_animated(const AnimatedValue<double>& value, EvalContext& ctx) {
    return eval_keyframes(value, ctx);
}
Result<ColorValue> eval_animated(const AnimatedValue<ColorValue>& value, EvalContext& ctx) {
    return eval_keyframes(value, ctx);
}
SharedString eval_animated(const AnimatedValue<SharedString>& value, EvalContext& ctx) {
    return *eval_keyframes(value, ctx);
}
Result<bool> eval_animated(const AnimatedValue<bool>& value, EvalContext& ctx) {
    return eval_keyframes(value, ctx);
}

Result<double> eval_float(const FloatExpr& expr, EvalContext& ctx) {
    const FloatExpr* e = skip_inherited(&expr);
    if (const double* c = e->as_const()) return *c;
    DepthScope depth(ctx);
    if (!depth.ok()) return std::unexpected(depth.error());
    if (const FloatCall* call = e->as_call()) return eval_call(*call, ctx);
    return eval_keyframes(*e->as_anim(), ctx);
}

// Colour, text and bool expressions have no calls; their nesting is bounded
// by the document's own nesting limit, so they need no depth accounting.
Result<ColorValue> eval_color(const ColorExpr& expr, EvalContext& ctx) {
    const ColorExpr* e = skip_inherited(&expr);
    if (const ColorValue* c = e->as_const()) return *c;
    return eval_keyframes(*e->as_anim(), ctx);
}

SharedString eval_text(const TextExpr& expr, EvalContext& ctx) {
    const TextExpr* e = skip_inherited(&expr);
    if (const SharedString* c = e->as_const()) return *c;
    return *eval_keyframes(*e->as_anim(), ctx);
}

Result<bool> eval_bool(const BoolExpr& expr, EvalContext& ctx) {
    const BoolExpr* e = skip_inherited(&expr);
    if (const bool* c = e->as_const()) return *c;
    return eval_keyframes(*e->as_anim(), ctx);
}

ColorValue lerp_color(const ColorValue& a, const ColorValue& b, double t) {
    const float tf = static_cast<float>(t);
    auto mix = [tf](float from, float to) { return (to - from) * tf + from; };
    if (a && b) return Color{mix(a->r, b->r), mix(a->g, b->g), mix(a->b, b->b), mix(a->a, b->a)};
    if (a) return Color{a->r, a->g, a->b, mix(a->a, 0.0f)};
    if (b) return Color{b->r, b->g, b->b, mix(0.0f, b->a)};
    return std::nullopt;
}

}  // namespace engine

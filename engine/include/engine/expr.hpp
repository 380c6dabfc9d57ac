#pragma once
// Attribute expressions of the animation document: constants, float-function
// calls, keyframed values and the inherited wrapper, for the four value types
// float (double), colour (optional Color), text (SharedString) and bool.
//
// Everything here is immutable once the definition is built; an expression's
// address is its identity for the evaluator's cycle guard, so expressions are
// never moved after `parse_animation` returns.

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "engine/ids.hpp"
#include "renderer_core/scene.hpp"
#include "renderer_core/shared.hpp"

namespace engine {

// Deep-copying owner of one heap value, so that recursive expression types
// stay ordinary values. Never null except after being moved from.
template <class T>
class Box {
public:
    Box(T value) : ptr_(std::make_unique<T>(std::move(value))) {}
    Box(const Box& other) : ptr_(std::make_unique<T>(*other.ptr_)) {}
    Box(Box&&) noexcept = default;
    Box& operator=(const Box& other) {
        if (this != &other) ptr_ = std::make_unique<T>(*other.ptr_);
        return *this;
    }
    Box& operator=(Box&&) noexcept = default;
    ~Box() = default;

    const T& operator*() const { return *ptr_; }
    const T* operator->() const { return ptr_.get(); }
    const T* get() const { return ptr_.get(); }

    friend bool operator==(const Box& a, const Box& b) { return *a.ptr_ == *b.ptr_; }

private:
    std::unique_ptr<T> ptr_;
};

using ColorValue = std::optional<renderer_core::Color>;

// How a keyframe is reached from the previous one; the first keyframe's
// transition has no effect.
enum class Transition : std::uint8_t { Step, Linear };
// JSON names of the transitions, in the enum's order; the index is read too.
inline constexpr std::array<std::string_view, 2> transition_json_names = {"S", "L"};

// A keyframe without a value of its own: the nearest earlier value is held.
struct Hold {
    friend bool operator==(const Hold&, const Hold&) = default;
};

template <class T>
struct Expr;
template <class T>
struct KeyframeEntry;
struct FloatCall;

// Keyframes of one animated attribute: ascending by frame, at most one entry
// per frame, possibly empty. A sorted vector: lookups are binary searches.
template <class T>
class KeyframeMap {
public:
    using Entry = KeyframeEntry<T>;

    KeyframeMap() = default;
    // Takes entries that are already sorted by frame without repeats.
    static KeyframeMap from_sorted(std::vector<Entry> entries) {
        KeyframeMap m;
        m.entries_ = std::move(entries);
        return m;
    }

    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }
    const Entry& operator[](std::size_t i) const { return entries_[i]; }
    const std::vector<Entry>& entries() const { return entries_; }

    // First entry whose frame is >= f, or end().
    auto lower_bound(FrameId f) const {
        return std::lower_bound(entries_.begin(), entries_.end(), f,
                                [](const Entry& e, FrameId x) { return e.frame < x; });
    }
    // First entry whose frame is > f, or end().
    auto upper_bound(FrameId f) const {
        return std::upper_bound(entries_.begin(), entries_.end(), f,
                                [](FrameId x, const Entry& e) { return x < e.frame; });
    }
    const Entry* find(FrameId f) const {
        auto it = lower_bound(f);
        return it != entries_.end() && it->frame == f ? &*it : nullptr;
    }

    friend bool operator==(const KeyframeMap& a, const KeyframeMap& b) { return a.entries_ == b.entries_; }

private:
    std::vector<Entry> entries_;
};

// A keyframed value: `values` maps scene-local frames to keyframes.
template <class T>
struct AnimatedValue {
    KeyframeMap<T> values;
    friend bool operator==(const AnimatedValue&, const AnimatedValue&) = default;
};

// The expression of one attribute of value type T.
template <class T>
struct Expr {
    struct Const {
        T value{};
        friend bool operator==(const Const&, const Const&) = default;
    };
    // Has the value of `expr`; the evaluated attribute is marked as inherited.
    struct Inherited {
        Box<Expr> expr;
        friend bool operator==(const Inherited&, const Inherited&) = default;
    };
    using AnimValue = AnimatedValue<T>;
    // Only float expressions can be calls.
    static constexpr bool has_calls = std::is_same_v<T, double>;
    // Calls and keyframes are boxed so that an expression stays 16 bytes
    // (24 for colour and text): node records hold dozens of them.
    using Variant = std::conditional_t<has_calls, std::variant<Const, Box<FloatCall>, Box<AnimValue>, Inherited>,
                                       std::variant<Const, Box<AnimValue>, Inherited>>;

    Variant v;

    Expr() = default;
    Expr(Const c) : v(std::move(c)) {}
    Expr(AnimValue a) : v(Box<AnimValue>(std::move(a))) {}
    Expr(Inherited i) : v(std::move(i)) {}
    template <class C>
        requires(has_calls && std::is_same_v<C, FloatCall>)
    Expr(C call) : v(Box<FloatCall>(std::move(call))) {}

    static Expr constant(T value) { return Expr(Const{std::move(value)}); }
    static Expr inherited(Expr inner) { return Expr(Inherited{Box<Expr>(std::move(inner))}); }

    const T* as_const() const {
        auto* c = std::get_if<Const>(&v);
        return c ? &c->value : nullptr;
    }
    const AnimValue* as_anim() const {
        auto* a = std::get_if<Box<AnimValue>>(&v);
        return a ? a->get() : nullptr;
    }
    // The wrapped expression when this is Inherited.
    const Expr* as_inherited() const {
        auto* i = std::get_if<Inherited>(&v);
        return i ? i->expr.get() : nullptr;
    }
    const FloatCall* as_call() const
        requires has_calls
    {
        auto* c = std::get_if<Box<FloatCall>>(&v);
        return c ? c->get() : nullptr;
    }

    friend bool operator==(const Expr&, const Expr&) = default;
};

// One keyframe: the value variant (value reached at this frame, and how) or Hold.
template <class T>
struct KeyFrame {
    struct Value {
        Expr<T> value;
        Transition tr = Transition::Step;
        friend bool operator==(const Value&, const Value&) = default;
    };
    std::variant<Value, Hold> v;

    bool is_hold() const { return std::holds_alternative<Hold>(v); }
    const Value* value() const { return std::get_if<Value>(&v); }
    friend bool operator==(const KeyFrame&, const KeyFrame&) = default;
};

template <class T>
struct KeyframeEntry {
    FrameId frame;
    KeyFrame<T> key;
    friend bool operator==(const KeyframeEntry&, const KeyframeEntry&) = default;
};

using FloatExpr = Expr<double>;
using ColorExpr = Expr<ColorValue>;
using TextExpr = Expr<renderer_core::SharedString>;
using BoolExpr = Expr<bool>;

// Parameter records of the float functions, members in declaration order.
struct FloatParamsPair {
    FloatExpr a;
    FloatExpr b;
    friend bool operator==(const FloatParamsPair&, const FloatParamsPair&) = default;
};

struct CallParamsNodeTransform {
    NodeId source;
    NodeId target;
    FloatExpr x;  // a point in `source`'s local space
    FloatExpr y;
    friend bool operator==(const CallParamsNodeTransform&, const CallParamsNodeTransform&) = default;
};

struct CallParamsPathPoint {
    NodeId node;  // a path node
    FloatExpr t;  // fraction of the path's length
    friend bool operator==(const CallParamsPathPoint&, const CallParamsPathPoint&) = default;
};

// A call of one of the fourteen float functions. Alternatives are in index
// order; the index is also accepted in JSON in place of the name.
struct FloatCall {
#define QS_PARAMS_VARIANT(Name, Params)                          \
    struct Name {                                                \
        Params params;                                           \
        friend bool operator==(const Name&, const Name&) = default; \
    };
#define QS_NODE_VARIANT(Name)                                    \
    struct Name {                                                \
        NodeId node;                                             \
        friend bool operator==(const Name&, const Name&) = default; \
    };
    QS_PARAMS_VARIANT(NodeTransformX, CallParamsNodeTransform)
    QS_PARAMS_VARIANT(NodeTransformY, CallParamsNodeTransform)
    QS_PARAMS_VARIANT(Add, FloatParamsPair)
    QS_PARAMS_VARIANT(Sub, FloatParamsPair)
    QS_PARAMS_VARIANT(Mul, FloatParamsPair)
    QS_PARAMS_VARIANT(Div, FloatParamsPair)
    QS_PARAMS_VARIANT(Norm, FloatParamsPair)
    QS_NODE_VARIANT(DefaultWidth)
    QS_NODE_VARIANT(DefaultHeight)
    QS_NODE_VARIANT(DefaultX)
    QS_NODE_VARIANT(DefaultY)
    QS_NODE_VARIANT(PathLength)
    QS_PARAMS_VARIANT(PathX, CallParamsPathPoint)
    QS_PARAMS_VARIANT(PathY, CallParamsPathPoint)
#undef QS_PARAMS_VARIANT
#undef QS_NODE_VARIANT

    using Variant = std::variant<NodeTransformX, NodeTransformY, Add, Sub, Mul, Div, Norm, DefaultWidth,
                                 DefaultHeight, DefaultX, DefaultY, PathLength, PathX, PathY>;
    Variant v;

    // JSON names ("fn"), in index order.
    static constexpr std::array<std::string_view, 14> json_names = {
        "node_transform_x", "node_transform_y", "+", "-", "*", "/", "norm",
        "default_width", "default_height", "default_x", "default_y", "path_length", "path_x", "path_y"};
    // Variant names as diagnostics show them, in index order.
    static constexpr std::array<std::string_view, 14> variant_names = {
        "NodeTransformX", "NodeTransformY", "Add", "Sub", "Mul", "Div", "Norm",
        "DefaultWidth", "DefaultHeight", "DefaultX", "DefaultY", "PathLength", "PathX", "PathY"};

    std::string_view json_name() const { return json_names[v.index()]; }
    friend bool operator==(const FloatCall&, const FloatCall&) = default;
};

}  // namespace engine

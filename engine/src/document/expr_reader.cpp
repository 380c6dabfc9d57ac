#include "expr_reader.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "engine/color_parse.hpp"

namespace engine::document {
namespace {

using support::JsonError;
using support::JsonReader;
using support::JsonResult;
using support::JsonStatus;
using support::JsonToken;
using support::RecordField;
using support::RecordSpec;

JsonError no_match() { return JsonError::custom("data did not match any variant of untagged enum Expr"); }

// "S" / "L", {"S": null} / {"L": null}, or 0 / 1. Failures are discarded by
// the expression reader, so their texts only need to be errors.
JsonResult<Transition> read_transition(JsonReader& r) {
    auto pick = [](std::string_view name) -> std::optional<Transition> {
        if (name == "S") return Transition::Step;
        if (name == "L") return Transition::Linear;
        return std::nullopt;
    };
    switch (r.peek()) {
        case JsonToken::String: {
            auto s = r.read_string("enum Transition");
            if (!s) return std::unexpected(std::move(s.error()));
            if (auto t = pick(*s)) return *t;
            return std::unexpected(JsonError::custom("unknown variant"));
        }
        case JsonToken::Number: {
            auto n = r.read_number("enum Transition");
            if (!n) return std::unexpected(std::move(n.error()));
            if (n->kind == support::JsonNumber::Kind::Unsigned && n->u <= 1)
                return n->u == 0 ? Transition::Step : Transition::Linear;
            return std::unexpected(JsonError::custom("invalid variant index"));
        }
        case JsonToken::BeginObject: {
            if (auto s = r.begin_object("enum Transition"); !s) return std::unexpected(std::move(s.error()));
            auto key = r.next_key(true);
            if (!key) return std::unexpected(std::move(key.error()));
            if (!*key) return std::unexpected(JsonError::custom("expected one variant"));
            auto t = pick(**key);
            if (!t) return std::unexpected(JsonError::custom("unknown variant"));
            if (auto s = r.expect_colon(); !s) return std::unexpected(std::move(s.error()));
            if (auto s = r.read_null(); !s) return std::unexpected(std::move(s.error()));
            auto more = r.next_key(false);
            if (!more) return std::unexpected(std::move(more.error()));
            if (*more) return std::unexpected(JsonError::custom("expected one variant"));
            if (auto s = r.end_object(); !s) return std::unexpected(std::move(s.error()));
            return *t;
        }
        default: return std::unexpected(r.invalid_type("enum Transition"));
    }
}

template <class T>
JsonResult<RawKeyFrame<T>> read_raw_keyframe(JsonReader& r) {
    static constexpr RecordField kFields[] = {{"frame"}, {"value", false}, {"tr", false}, {"op", false}};
    static constexpr RecordSpec kSpec{"struct RawKeyFrame", kFields, true};
    RawKeyFrame<T> kf;
    auto status = support::read_record(r, kSpec, [&](std::size_t field, JsonReader& v) -> JsonStatus {
        switch (field) {
            case 0: {
                auto f = v.read_u32();
                if (!f) return fail(f);
                kf.frame = FrameId{*f};
                return {};
            }
            case 1: {
                auto null = v.read_if_null();
                if (!null) return fail(null);
                if (*null) return {};
                auto e = read_expr<T>(v);
                if (!e) return fail(e);
                kf.value = std::move(*e);
                return {};
            }
            case 2: {
                auto null = v.read_if_null();
                if (!null) return fail(null);
                if (*null) return {};
                auto t = read_transition(v);
                if (!t) return fail(t);
                kf.tr = *t;
                return {};
            }
            default: {
                auto null = v.read_if_null();
                if (!null) return fail(null);
                if (*null) return {};
                auto s = v.read_string();
                if (!s) return fail(s);
                kf.hold = *s == "hold";
                return {};
            }
        }
    });
    if (!status) return std::unexpected(std::move(status.error()));
    return kf;
}

template <class T>
JsonResult<AnimatedValue<T>> read_animated(JsonReader& r) {
    static constexpr RecordField kFields[] = {{"values"}};
    static constexpr RecordSpec kSpec{"struct AnimatedValue", kFields, true};
    std::vector<RawKeyFrame<T>> raw;
    auto status = support::read_record(r, kSpec, [&](std::size_t, JsonReader& v) -> JsonStatus {
        return support::read_array(v, "a sequence", [&](JsonReader& element) -> JsonStatus {
            auto kf = read_raw_keyframe<T>(element);
            if (!kf) return fail(kf);
            raw.push_back(std::move(*kf));
            return {};
        });
    });
    if (!status) return std::unexpected(std::move(status.error()));
    auto map = keyframes_from_raw<T>(std::move(raw));
    if (!map) return std::unexpected(JsonError::custom(std::move(map.error())));
    return AnimatedValue<T>{std::move(*map)};
}

template <class T>
JsonResult<Expr<T>> read_inherited(JsonReader& r) {
    static constexpr RecordField kFields[] = {{"expr"}};
    static constexpr RecordSpec kSpec{"struct Inherited", kFields};
    std::optional<Expr<T>> inner;
    auto status = support::read_record(r, kSpec, [&](std::size_t, JsonReader& v) -> JsonStatus {
        auto e = read_expr<T>(v);
        if (!e) return fail(e);
        inner = std::move(*e);
        return {};
    });
    if (!status) return std::unexpected(std::move(status.error()));
    return Expr<T>::inherited(std::move(*inner));
}

// ---- Float-function calls --------------------------------------------------

constexpr support::TagSpec kCallTag{"internally tagged enum FloatCall", "fn", FloatCall::json_names};

JsonStatus read_pair(support::TaggedBody& body, FloatParamsPair& p) {
    static constexpr RecordField kFields[] = {{"a"}, {"b"}};
    static constexpr RecordSpec kSpec{"struct FloatParamsPair", kFields};
    return body.read_record(kSpec, [&](std::size_t f, JsonReader& v) -> JsonStatus {
        return read_expr_into(v, f == 0 ? p.a : p.b);
    });
}

JsonStatus read_transform(support::TaggedBody& body, CallParamsNodeTransform& p) {
    static constexpr RecordField kFields[] = {{"source"}, {"target"}, {"x"}, {"y"}};
    static constexpr RecordSpec kSpec{"struct CallParamsNodeTransform", kFields};
    return body.read_record(kSpec, [&](std::size_t f, JsonReader& v) -> JsonStatus {
        if (f < 2) {
            auto id = read_node_id(v);
            if (!id) return fail(id);
            (f == 0 ? p.source : p.target) = *id;
            return {};
        }
        return read_expr_into(v, f == 2 ? p.x : p.y);
    });
}

JsonStatus read_path_point(support::TaggedBody& body, CallParamsPathPoint& p) {
    static constexpr RecordField kFields[] = {{"node"}, {"t"}};
    static constexpr RecordSpec kSpec{"struct CallParamsPathPoint", kFields};
    return body.read_record(kSpec, [&](std::size_t f, JsonReader& v) -> JsonStatus {
        if (f == 0) {
            auto id = read_node_id(v);
            if (!id) return fail(id);
            p.node = *id;
            return {};
        }
        return read_expr_into(v, p.t);
    });
}

JsonStatus read_node_param(support::TaggedBody& body, NodeId& node) {
    static constexpr RecordField kFields[] = {{"node"}};
    static constexpr RecordSpec kSpec{"struct variant FloatCall", kFields};
    return body.read_record(kSpec, [&](std::size_t, JsonReader& v) -> JsonStatus {
        auto id = read_node_id(v);
        if (!id) return fail(id);
        node = *id;
        return {};
    });
}

template <class Variant, class Params>
FloatCall params_call(Params p) {
    return FloatCall{Variant{std::move(p)}};
}

template <class Variant>
FloatCall node_call(NodeId node) {
    return FloatCall{Variant{node}};
}

JsonResult<FloatCall> read_call(JsonReader& r) {
    std::optional<FloatCall> call;
    auto status = support::read_tagged(r, kCallTag, [&](std::size_t variant, support::TaggedBody& body) -> JsonStatus {
        using F = FloatCall;
        JsonStatus s;
        if (variant <= 1) {
            CallParamsNodeTransform p;
            s = read_transform(body, p);
            if (s) call = variant == 0 ? params_call<F::NodeTransformX>(std::move(p)) : params_call<F::NodeTransformY>(std::move(p));
        } else if (variant <= 6) {
            FloatParamsPair p;
            s = read_pair(body, p);
            if (s) {
                switch (variant) {
                    case 2: call = params_call<F::Add>(std::move(p)); break;
                    case 3: call = params_call<F::Sub>(std::move(p)); break;
                    case 4: call = params_call<F::Mul>(std::move(p)); break;
                    case 5: call = params_call<F::Div>(std::move(p)); break;
                    default: call = params_call<F::Norm>(std::move(p)); break;
                }
            }
        } else if (variant <= 11) {
            NodeId node;
            s = read_node_param(body, node);
            if (s) {
                switch (variant) {
                    case 7: call = node_call<F::DefaultWidth>(node); break;
                    case 8: call = node_call<F::DefaultHeight>(node); break;
                    case 9: call = node_call<F::DefaultX>(node); break;
                    case 10: call = node_call<F::DefaultY>(node); break;
                    default: call = node_call<F::PathLength>(node); break;
                }
            }
        } else {
            CallParamsPathPoint p;
            s = read_path_point(body, p);
            if (s) call = variant == 12 ? params_call<F::PathX>(std::move(p)) : params_call<F::PathY>(std::move(p));
        }
        return s;
    });
    if (!status) return std::unexpected(std::move(status.error()));
    return std::move(*call);
}

// ---- Constants ------------------------------------------------------------

// The constant form when the next token can only be a constant of T or
// nothing valid at all; consumes the value either way. nullopt: no fast path.
template <class T>
std::optional<JsonResult<Expr<T>>> read_scalar(JsonReader& r, JsonToken token) {
    using R = JsonResult<Expr<T>>;
    if constexpr (std::is_same_v<T, double>) {
        if (token == JsonToken::Number) {
            auto v = r.read_f64();
            if (!v) return R(std::unexpected(std::move(v.error())));
            return R(Expr<T>::constant(*v));
        }
    } else if constexpr (std::is_same_v<T, bool>) {
        if (token == JsonToken::True || token == JsonToken::False) {
            auto v = r.read_bool();
            if (!v) return R(std::unexpected(std::move(v.error())));
            return R(Expr<T>::constant(*v));
        }
    } else if constexpr (std::is_same_v<T, renderer_core::SharedString>) {
        if (token == JsonToken::String) {
            auto v = r.read_string();
            if (!v) return R(std::unexpected(std::move(v.error())));
            return R(Expr<T>::constant(renderer_core::SharedString(*v)));
        }
    } else {
        static_assert(std::is_same_v<T, ColorValue>);
        if (token == JsonToken::Null) {
            if (auto s = r.read_null(); !s) return R(std::unexpected(std::move(s.error())));
            return R(Expr<T>::constant(std::nullopt));
        }
        if (token == JsonToken::String) {
            auto v = r.read_string();
            if (!v) return R(std::unexpected(std::move(v.error())));
            auto c = parse_color(*v);
            if (!c) return R(std::unexpected(no_match()));  // no other form reads a string
            return R(Expr<T>::constant(*c));
        }
    }
    return std::nullopt;
}

// Which non-constant forms a buffered object or array may be.
struct FormSigns {
    bool call = false;
    bool animated = false;
    bool inherited = false;
};

FormSigns object_signs(JsonReader& r) {
    FormSigns signs;
    auto sign = [&](std::string_view key, JsonReader&) -> JsonStatus {
        if (key == "fn") signs.call = true;
        else if (key == "values") signs.animated = true;
        else if (key == "expr") signs.inherited = true;
        return {};
    };
    if (!support::read_members(r, "a map", sign)) return {};
    return signs;
}

// A call array starts with its function's name or index; an animated array
// holds one keyframe array. Arrays are never inherited forms.
FormSigns array_signs(JsonReader& r) {
    FormSigns signs;
    if (!r.begin_array("a sequence")) return {};
    auto more = r.next_element(true);
    if (!more || !*more) return {};
    JsonToken first = r.peek();
    signs.call = first == JsonToken::String || first == JsonToken::Number;
    signs.animated = first == JsonToken::BeginArray;
    return signs;
}

}  // namespace

template <class T>
JsonResult<Expr<T>> read_expr(JsonReader& reader) {
    JsonToken token = reader.peek();
    if (auto scalar = read_scalar<T>(reader, token)) return std::move(*scalar);

    // Every other form starts again from the whole value: buffer it once.
    auto span = reader.capture_value();
    if (!span) return std::unexpected(std::move(span.error()));
    if (token != JsonToken::BeginObject && token != JsonToken::BeginArray) return std::unexpected(no_match());

    // Each form needs a sign that a cheap look shows: its member ("fn",
    // "values", "expr") or, in an array, the type of the first element.
    // Forms without it would fail anyway, so they are not tried.
    JsonReader probe = reader.replay(*span);
    auto signs = token == JsonToken::BeginObject ? object_signs(probe) : array_signs(probe);

    if constexpr (Expr<T>::has_calls) {
        if (signs.call) {
            JsonReader v = reader.replay(*span);
            if (auto call = read_call(v)) return Expr<T>(std::move(*call));
        }
    }
    if (signs.animated) {
        JsonReader v = reader.replay(*span);
        if (auto anim = read_animated<T>(v)) return Expr<T>(std::move(*anim));
    }
    if (signs.inherited) {
        JsonReader v = reader.replay(*span);
        if (auto inherited = read_inherited<T>(v)) return std::move(*inherited);
    }
    return std::unexpected(no_match());
}

template JsonResult<FloatExpr> read_expr<double>(JsonReader&);
template JsonResult<ColorExpr> read_expr<ColorValue>(JsonReader&);
template JsonResult<TextExpr> read_expr<renderer_core::SharedString>(JsonReader&);
template JsonResult<BoolExpr> read_expr<bool>(JsonReader&);

template <class T>
KeyframeMap<T> order_keyframes(std::vector<KeyframeEntry<T>> entries) {
    using Entry = KeyframeEntry<T>;
    // Documents almost always list keyframes in order without repeats.
    if (std::adjacent_find(entries.begin(), entries.end(),
                           [](const Entry& a, const Entry& b) { return !(a.frame < b.frame); }) == entries.end())
        return KeyframeMap<T>::from_sorted(std::move(entries));
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.frame < b.frame; });
    // Of equal frames the last in the list is kept.
    std::vector<Entry> unique;
    unique.reserve(entries.size());
    for (Entry& e : entries) {
        if (!unique.empty() && unique.back().frame == e.frame) unique.back() = std::move(e);
        else unique.push_back(std::move(e));
    }
    return KeyframeMap<T>::from_sorted(std::move(unique));
}

template KeyframeMap<double> order_keyframes(std::vector<KeyframeEntry<double>>);
template KeyframeMap<ColorValue> order_keyframes(std::vector<KeyframeEntry<ColorValue>>);
template KeyframeMap<renderer_core::SharedString> order_keyframes(
    std::vector<KeyframeEntry<renderer_core::SharedString>>);
template KeyframeMap<bool> order_keyframes(std::vector<KeyframeEntry<bool>>);

template <class T>
support::Result<KeyframeMap<T>> keyframes_from_raw(std::vector<RawKeyFrame<T>> raw) {
    using Entry = KeyframeEntry<T>;
    std::vector<Entry> entries;
    entries.reserve(raw.size());
    for (RawKeyFrame<T>& kf : raw) {
        if (kf.hold) {
            entries.push_back(Entry{kf.frame, KeyFrame<T>{Hold{}}});
            continue;
        }
        if (!kf.value) return std::unexpected(std::string("keyframe missing `value`"));
        if (!kf.tr) return std::unexpected(std::string("keyframe missing `tr`"));
        entries.push_back(Entry{kf.frame, KeyFrame<T>{typename KeyFrame<T>::Value{std::move(*kf.value), *kf.tr}}});
    }
    return order_keyframes(std::move(entries));
}

template support::Result<KeyframeMap<double>> keyframes_from_raw(std::vector<RawKeyFrame<double>>);
template support::Result<KeyframeMap<ColorValue>> keyframes_from_raw(std::vector<RawKeyFrame<ColorValue>>);
template support::Result<KeyframeMap<renderer_core::SharedString>> keyframes_from_raw(
    std::vector<RawKeyFrame<renderer_core::SharedString>>);
template support::Result<KeyframeMap<bool>> keyframes_from_raw(std::vector<RawKeyFrame<bool>>);

JsonStatus read_string_into(JsonReader& reader, renderer_core::SharedString& out) {
    auto s = reader.read_string("a string");
    if (!s) return fail(s);
    out = renderer_core::SharedString(*s);
    return {};
}

JsonStatus read_optional_string_into(JsonReader& reader, std::optional<renderer_core::SharedString>& out) {
    auto null = reader.read_if_null();
    if (!null) return fail(null);
    if (*null) {
        out.reset();
        return {};
    }
    renderer_core::SharedString text;
    if (auto st = read_string_into(reader, text); !st) return st;
    out = std::move(text);
    return {};
}

JsonResult<NodeId> read_node_id(JsonReader& reader) {
    auto v = reader.read_u32("u32");
    if (!v) return std::unexpected(std::move(v.error()));
    return NodeId{*v};
}

JsonStatus read_node_ids(JsonReader& reader, NodeIdList& out) {
    out.clear();
    return support::read_array(reader, "a sequence", [&](JsonReader& element) -> JsonStatus {
        auto id = read_node_id(element);
        if (!id) return fail(id);
        out.push_back(*id);
        return {};
    });
}

}  // namespace engine::document

/*
 * Reads animation expressions from JSON: constants, float-function calls, keyframed animated
 * values and inherited wrappers, plus the small id, string and option values that document records
 * hold. read_expr first lets read_scalar take a token that can only be a constant. Any other value
 * is captured once and replayed: a cheap probe decides which forms are plausible, and each is
 * tried on a fresh replay in the order call, animated, inherited. The first success is returned
 * and every failure collapses into one no_match error. Animated keyframes are read raw, checked,
 * then ordered by frame with duplicates collapsed.
 */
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

// Every expression that fits no form reports this same text, whichever attempt failed.
JsonError no_match() { return JsonError::custom("data did not match any variant of untagged enum Expr"); }

// "S" / "L", {"S": null} / {"L": null}, or 0 / 1. Failures are discarded by
// the expression reader, so their texts only need to be errors.
JsonResult<Transition> read_transition(JsonReader& r) {
    // A name's position in transition_json_names is the enum value, so that table must follow the
    // order of the enum.
    auto pick = [](std::string_view name) -> std::optional<Transition> {
        for (std::size_t i = 0; i < transition_json_names.size(); ++i)
            if (transition_json_names[i] == name) return static_cast<Transition>(i);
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
            // Only an unsigned integer below the name count is accepted: with two names, 1 gives
            // the second variant, while 2, -1 or 1.0 are rejected.
            if (n->kind == support::JsonNumber::Kind::Unsigned && n->u < transition_json_names.size())
                return static_cast<Transition>(n->u);
            return std::unexpected(JsonError::custom("invalid variant index"));
        }
        case JsonToken::BeginObject: {
            if (auto s = r.begin_object("enum Transition"); !s) return std::unexpected(std::move(s.error()));
            // The object form needs exactly one key, naming a variant, whose value is null; an
            // empty object or a second key is an error.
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
JsonResult<AnimatedValue<T>> read_animated(JsonReader& r) {
    static constexpr RecordField kFields[] = {{keyframes_member}};
    static constexpr RecordSpec kSpec{"struct AnimatedValue", kFields, true};
    // Keyframes collect here in document order before any checking.
    std::vector<RawKeyFrame<T>> raw;
    auto status = support::read_record(r, kSpec, [&](std::size_t, JsonReader& v) -> JsonStatus {
        return support::read_array(v, "a sequence", [&](JsonReader& element) -> JsonStatus {
            // Each array element fills a fresh raw keyframe through the generic field reader.
            return read_fields(element, raw.emplace_back());
        });
    });
    if (!status) return std::unexpected(std::move(status.error()));
    // Validation and ordering happen only after the whole array is read; their string error
    // becomes a custom JSON error.
    auto map = keyframes_from_raw<T>(std::move(raw));
    if (!map) return std::unexpected(JsonError::custom(std::move(map.error())));
    return AnimatedValue<T>{std::move(*map)};
}

template <class T>
JsonResult<Expr<T>> read_inherited(JsonReader& r) {
    static constexpr RecordField kFields[] = {{inherited_member}};
    static constexpr RecordSpec kSpec{"struct Inherited", kFields};
    std::optional<Expr<T>> inner;
    auto status = support::read_record(r, kSpec, [&](std::size_t, JsonReader& v) -> JsonStatus {
        // The inner value may be any expression, so inherited forms can nest.
        auto e = read_expr<T>(v);
        if (!e) return fail(e);
        inner = std::move(*e);
        return {};
    });
    if (!status) return std::unexpected(std::move(status.error()));
    return Expr<T>::inherited(std::move(*inner));
}

// ---- Float-function calls --------------------------------------------------

JsonResult<FloatCall> read_call(JsonReader& r) {
    FloatCall call;
    // The call is read as a tagged union of the FloatCall alternatives.
    if (auto status = read_union(r, call); !status) return std::unexpected(std::move(status.error()));
    return call;
}

// ---- Constants ------------------------------------------------------------

// The constant form when the next token can only be a constant of T or
// nothing valid at all; consumes the value either way. nullopt: no fast path.
template <class T>
std::optional<JsonResult<Expr<T>>> read_scalar(JsonReader& r, JsonToken token) {
    using R = JsonResult<Expr<T>>;
    // Numbers, booleans and strings can only be constants of their matching type, so they are read
    // directly.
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
        // For colors, null is the empty color constant and a string must parse as a color.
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
    // No token has been consumed on this path, so read_expr can still capture the whole value.
    return std::nullopt;
}

// Which non-constant forms a buffered object or array may be.
struct FormSigns {
    // Each flag is set when its form's sign is seen; if all stay false, no form is tried.
    bool call = false;
    bool animated = false;
    bool inherited = false;
};

FormSigns object_signs(JsonReader& r) {
    FormSigns signs;
    auto sign = [&](std::string_view key, JsonReader&) -> JsonStatus {
        if (key == Union<FloatCall>::tag.tag) signs.call = true;
        else if (key == keyframes_member) signs.animated = true;
        else if (key == inherited_member) signs.inherited = true;
        return {};
    };
    // If the probe cannot read the members, all signs stay false and the expression ends in
    // no_match.
    if (!support::read_members(r, "a map", sign)) return {};
    return signs;
}

// A call array starts with its function's name or index; an animated array
// holds one keyframe array. Arrays are never inherited forms.
FormSigns array_signs(JsonReader& r) {
    FormSigns signs;
    if (!r.begin_array("a sequence")) return {};
    auto more = r.next_element(true);
    // An empty array, or one that fails to open, shows no signs.
    if (!more || !*more) return {};
    JsonToken first = r.peek();
    // A string or number as first element marks a call by name or index; a nested array marks
    // animated keyframes.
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
    // The value is already consumed here; a token that was neither a scalar constant nor an object
    // or array, such as a string for a float expression, matches no form.
    if (token != JsonToken::BeginObject && token != JsonToken::BeginArray) return std::unexpected(no_match());

    // Each form needs a sign that a cheap look shows: its member ("fn",
    // "values", "expr") or, in an array, the type of the first element.
    // Forms without it would fail anyway, so they are not tried.
    JsonReader probe = reader.replay(*span);
    // The probe reads from its own replay, so each attempt below still starts at the beginning of
    // the value.
    auto signs = token == JsonToken::BeginObject ? object_signs(probe) : array_signs(probe);

    // Only expression types that allow calls try the call form.
    if constexpr (Expr<T>::has_calls) {
        if (signs.call) {
            JsonReader v = reader.replay(*span);
            // A failed attempt falls through to the next form, and its error is dropped.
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

// These explicit instantiations give other files the four expression readers, whose template is
// defined only here.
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
    // The check above returns early when every frame is strictly greater than the one before.
    // Otherwise the stable sort keeps list order among equal frames, so the loop can keep the
    // last: frames [5, 2, 5] sort to [2, 5, 5'] and the map holds 2 and the second 5.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.frame < b.frame; });
    // Of equal frames the last in the list is kept.
    std::vector<Entry> unique;
    unique.reserve(entries.size());
    for (Entry& e : entries) {
        // An equal frame replaces the entry already kept for it, so the later one in the list
        // wins.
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
        // The first keyframe for which keyframe_lack returns a message stops conversion with that
        // message as the error; an empty list yields an empty map.
        if (const char* lack = keyframe_lack(kf)) return std::unexpected(std::string(lack));
        entries.push_back(keyframe_entry(std::move(kf)));
    }
    return order_keyframes(std::move(entries));
}

template support::Result<KeyframeMap<double>> keyframes_from_raw(std::vector<RawKeyFrame<double>>);
template support::Result<KeyframeMap<ColorValue>> keyframes_from_raw(std::vector<RawKeyFrame<ColorValue>>);
template support::Result<KeyframeMap<renderer_core::SharedString>> keyframes_from_raw(
    std::vector<RawKeyFrame<renderer_core::SharedString>>);
template support::Result<KeyframeMap<bool>> keyframes_from_raw(std::vector<RawKeyFrame<bool>>);

JsonStatus read_value(JsonReader& reader, renderer_core::SharedString& out) {
    auto s = reader.read_string("a string");
    if (!s) return fail(s);
    out = renderer_core::SharedString(*s);
    return {};
}

JsonStatus read_value(JsonReader& reader, std::optional<renderer_core::SharedString>& out) {
    // Null resets the option; anything else must be a string.
    auto null = reader.read_if_null();
    if (!null) return fail(null);
    if (*null) {
        out.reset();
        return {};
    }
    renderer_core::SharedString text;
    if (auto st = read_value(reader, text); !st) return st;
    out = std::move(text);
    return {};
}

JsonStatus read_value(JsonReader& reader, std::uint32_t& out) {
    // Reads an unsigned 32-bit integer; NodeId and FrameId read their value through this.
    auto v = reader.read_u32();
    if (!v) return fail(v);
    out = *v;
    return {};
}

JsonStatus read_value(JsonReader& reader, NodeId& out) { return read_value(reader, out.value); }

JsonStatus read_value(JsonReader& reader, FrameId& out) { return read_value(reader, out.value); }

JsonStatus read_value(JsonReader& reader, std::optional<FrameId>& out) {
    auto null = reader.read_if_null();
    if (!null) return fail(null);
    if (*null) {
        out.reset();
        return {};
    }
    FrameId frame;
    if (auto st = read_value(reader, frame); !st) return st;
    out = frame;
    return {};
}

template <class Id>
JsonStatus read_ids(JsonReader& reader, std::vector<Id>& out) {
    // The list is cleared first and each element is appended in place; if an element fails, the
    // ids read so far stay in out.
    out.clear();
    return support::read_array(reader, "a sequence",
                               [&](JsonReader& element) -> JsonStatus { return read_value(element, out.emplace_back()); });
}

JsonStatus read_value(JsonReader& reader, NodeIdList& out) { return read_ids(reader, out); }

JsonStatus read_value(JsonReader& reader, std::vector<FrameId>& out) { return read_ids(reader, out); }

JsonStatus read_value(JsonReader& reader, std::optional<Transition>& out) {
    auto null = reader.read_if_null();
    if (!null) return fail(null);
    // Null leaves out as it was, unlike the optional string above, which null resets.
    if (*null) return {};
    auto t = read_transition(reader);
    if (!t) return fail(t);
    out = *t;
    return {};
}

JsonStatus read_value(JsonReader& reader, KeyframeOp& out) {
    auto null = reader.read_if_null();
    if (!null) return fail(null);
    if (*null) return {};
    auto s = reader.read_string();
    if (!s) return fail(s);
    // Only the exact string "hold" sets hold; any other string clears it, and null leaves it
    // unchanged.
    out.hold = *s == "hold";
    return {};
}

}  // namespace engine::document

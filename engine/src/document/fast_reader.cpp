/*
 * Reads animation documents in one pass and gives up with false (nullopt at the top) on anything
 * outside the plain forms. read_document_fast hands each scene document to FastReader. FastReader
 * walks records with fast_record, whose FastValue dispatch picks a fast_value overload by the
 * member's type. Tagged unions go through fast_union_members and rest_of_union, which hold members
 * met before the tag as captured spans and replay them once the tag has made the alternative. Each
 * record keeps a 32-bit `seen` mask of its flat field indices, which catches repeats and is
 * checked against the required mask at the end.
 */
#include "fast_reader.hpp"

#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <vector>

#include "engine/color_parse.hpp"
#include "expr_reader.hpp"
#include "form_schema.hpp"
#include "support/json_reader.hpp"

namespace engine::document {
namespace {

using support::JsonReader;
using support::JsonToken;

// Every reader below returns false to hand the document to the exact reader.

// Walks the members of an object; `on_member(key, reader)` reads the value
// (after the colon) and returns false to give up. The key view is valid only
// until the value is read.
template <class F>
bool for_each_member(JsonReader& r, F&& on_member) {
    if (r.peek() != JsonToken::BeginObject) return false;
    // The value's reader argument is ignored: on_member reads through `r`, the same reader. The
    // empty JsonError only signals giving up; its message is never used.
    auto member = [&](std::string_view k, JsonReader&) -> support::JsonStatus {
        if (!on_member(k)) return std::unexpected(support::JsonError{});
        return {};
    };
    // Only success matters here; the expected-type text and any error are dropped.
    return support::read_members(r, "a map", member).has_value();
}

// Walks an array, calling on_element() with `r` at each element. Any failure, including
// on_element's, gives up.
template <class F>
bool for_each_element(JsonReader& r, F&& on_element) {
    if (r.peek() != JsonToken::BeginArray || !r.begin_array("a sequence")) return false;
    for (bool first = true;; first = false) {
        // `first` is true only on the first call. The inner bool is false at the closing bracket.
        auto more = r.next_element(first);
        if (!more) return false;
        if (!*more) break;
        if (!on_element()) return false;
    }
    return r.end_array().has_value();
}

// Used for members that are not fields of the record, so unknown members are read past rather than
// refused.
bool skip(JsonReader& r) { return r.skip_value().has_value(); }

// A tag: one of `names`, or an index below their number.
bool read_variant(JsonReader& r, std::span<const std::string_view> names, std::size_t& out) {
    // With names {"S", "L"}, either "L" or 1 gives index 1. An unknown string, 2, or a number
    // whose kind is not Unsigned gives up.
    JsonToken t = r.peek();
    if (t == JsonToken::String) {
        auto s = r.read_string();
        if (!s) return false;
        for (std::size_t i = 0; i < names.size(); ++i)
            if (same_name(names[i], *s)) {
                out = i;
                return true;
            }
        return false;
    }
    if (t == JsonToken::Number) {
        auto n = r.read_number("variant identifier");
        if (!n || n->kind != support::JsonNumber::Kind::Unsigned || n->u >= names.size()) return false;
        out = static_cast<std::size_t>(n->u);
        return true;
    }
    return false;
}

// Sets bit `i` of `seen`; false when it was set already (a repeated member).
bool first_time(std::uint32_t& seen, std::size_t i) {
    // For example, seen = 0b101 with i = 1 becomes 0b111 and returns true; i = 2 returns false and
    // leaves seen as it was.
    std::uint32_t bit = std::uint32_t{1} << i;
    if (seen & bit) return false;
    seen |= bit;
    return true;
}

// ---- One reader per field type ------------------------------------------------------

template <class T>
bool fast_value(JsonReader& r, Expr<T>& out);
template <class T>
bool fast_value(JsonReader& r, std::optional<Expr<T>>& out);
bool fast_value(JsonReader& r, renderer_core::SharedString& out);
bool fast_value(JsonReader& r, std::optional<renderer_core::SharedString>& out);
bool fast_value(JsonReader& r, std::uint32_t& out);
bool fast_value(JsonReader& r, NodeId& out);
bool fast_value(JsonReader& r, FrameId& out);
bool fast_value(JsonReader& r, std::optional<FrameId>& out);
template <class Id>
bool fast_value(JsonReader& r, std::vector<Id>& out);
bool fast_value(JsonReader& r, std::optional<Transition>& out);
bool fast_value(JsonReader& r, KeyframeOp& out);
bool fast_value(JsonReader& r, Layout& out);

// The default field reader of the record walkers: overload resolution on the member's type picks
// the fast_value that reads it.
struct FastValue {
    template <class M>
    bool operator()(JsonReader& r, M& member) const {
        return fast_value(r, member);
    }
};

// ---- Walking a table ---------------------------------------------------------------

// Flattened field `index` of `record`, read once (its bit in `seen`).
template <class R, class Values = FastValue>
bool read_flat_field(JsonReader& r, R& record, std::size_t index, std::uint32_t& seen, Values&& values = {}) {
    // A repeated field gives up here, before its value is read, so the exact reader reports the
    // repeat.
    if (!first_time(seen, index)) return false;
    bool ok = false;
    visit_flat_field(record, index, [&](auto& member) { ok = values(r, member); });
    return ok;
}

// A member of a record read with its groups flattened: a field, or ignored.
template <class R, class Values = FastValue>
bool flat_member(JsonReader& r, R& record, std::string_view key, std::uint32_t& seen, Values&& values = {}) {
    std::size_t index = find_flat_field<R>(key);
    // The unknown member's value is skipped and the record goes on.
    if (index == no_field) return skip(r);
    return read_flat_field(r, record, index, seen, values);
}

template <class R>
bool has_required(std::uint32_t seen) {
    // The mask is computed at compile time. If fields 0 and 2 are required, required = 0b101, and
    // seen = 0b011 fails.
    constexpr std::uint32_t required = flat_required_mask<R>();
    return (seen & required) == required;
}

// A record's object: its fields in any order, each once; other members ignored.
template <class R, class Values = FastValue>
bool fast_record(JsonReader& r, R& record, Values&& values = {}) {
    std::uint32_t seen = 0;
    // has_required runs only after every member was read, so a missing required field gives up
    // just like a bad member.
    return for_each_member(r, [&](std::string_view k) { return flat_member(r, record, k, seen, values); }) &&
           has_required<R>(seen);
}

// A record written as the array of its fields, in table order.
template <class R>
bool fast_record_elements(JsonReader& r, R& record) {
    // Fields come by position, so `index` advances once per element. An element past
    // own_field_count gives up. Trailing fields may be left out unless required: a keyframe
    // written [10, 5.0, "L"] fills frame, value and tr and leaves op as default.
    static_assert(array_form<R>() && !has_groups<R>);
    std::uint32_t seen = 0;
    std::size_t index = 0;
    return for_each_element(r, [&] { return index < own_field_count<R> && read_flat_field(r, record, index++, seen); }) &&
           has_required<R>(seen);
}

// Members met before an object's tag, read once the tag is known.
struct PendingMember {
    std::string key;
    support::JsonSpan value;
};

// The members of an enclosing record that share the union's object (a
// node's id, start, end): 1 read, 0 failed, -1 not one of them.
struct NoOwnMembers {
    // Used when a union fills its whole object, as Layout and float calls do, so every non-tag
    // member belongs to the alternative.
    int operator()(JsonReader&, std::string_view) const { return -1; }
};

// The members after the tag, then the members met before it, into the
// alternative's `record`; a second tag gives up.
template <class U, class R, class Own>
bool rest_of_union(JsonReader& r, R& record, const std::vector<PendingMember>& pending, Own& own) {
    // Pending members and later members share one `seen`, so a field written both before and after
    // the tag is caught as a repeat.
    std::uint32_t seen = 0;
    for (const PendingMember& m : pending) {
        // Each pending value is read with its own reader over the captured span; `r` stays at the
        // member after the tag.
        JsonReader value = r.replay(m.value);
        if (!flat_member(value, record, m.key, seen)) return false;
    }
    for (;;) {
        // false: this is not the object's first key.
        auto key = r.next_key(false);
        if (!key) return false;
        if (!*key) break;
        std::string_view k = **key;
        if (!r.expect_colon()) return false;
        if (same_name(k, Union<U>::tag.tag)) return false;
        // The enclosing record's members are read as they come, since that record already exists.
        // A negative result means the member is not one of them.
        if (int o = own(r, k); o >= 0) {
            if (!o) return false;
            continue;
        }
        if (!flat_member(r, record, k, seen)) return false;
    }
    // Closing the object comes before the required check; both must hold.
    return r.end_object() && has_required<R>(seen);
}

// An internally tagged union's object, opened and its first key `key` read
// (not its colon): members before the tag are kept in `pending` and read
// once the tag has made the alternative.
template <class U, class Own = NoOwnMembers>
bool fast_union_members(JsonReader& r, std::string_view key, U& out, std::vector<PendingMember>& pending,
                        Own&& own = {}) {
    // The vector is reused from node to node, so members of the previous object must not leak in.
    pending.clear();
    for (;;) {
        if (!r.expect_colon()) return false;
        // The tag's value picks the alternative. emplace_alternative constructs it and hands its
        // record to rest_of_union, which reads everything still to come.
        if (same_name(key, Union<U>::tag.tag)) {
            std::size_t index;
            if (!read_variant(r, Union<U>::tag.variants, index)) return false;
            return emplace_alternative(out, index,
                                       [&](auto& record) { return rest_of_union<U>(r, record, pending, own); });
        }
        // Own members are read at once, even before the tag, because their record does not depend
        // on the alternative.
        if (int o = own(r, key); o >= 0) {
            if (!o) return false;
        } else {
            PendingMember& m = pending.emplace_back();
            m.key = key;  // copied: reading the value reuses the key buffer
            // capture_value reads past the value and returns its span of text for later replay.
            auto span = r.capture_value();
            if (!span) return false;
            m.value = *span;
        }
        auto next = r.next_key(false);
        if (!next || !*next) return false;  // no tag
        key = **next;
    }
}

template <class U>
bool fast_union(JsonReader& r, U& out) {
    if (r.peek() != JsonToken::BeginObject || !r.begin_object("a map")) return false;
    auto key = r.next_key(true);
    // An empty object has no tag and gives up.
    if (!key || !*key) return false;
    std::vector<PendingMember> pending;
    return fast_union_members(r, **key, out, pending);
}

// ---- Expressions ----------------------------------------------------------------

template <class T>
bool fast_expr(JsonReader& r, Expr<T>& out);

template <class T>
bool fast_keyframe(JsonReader& r, std::vector<KeyframeEntry<T>>& out) {
    RawKeyFrame<T> raw;
    // A keyframe is either the array of its fields or an object.
    bool ok = r.peek() == JsonToken::BeginArray ? fast_record_elements(r, raw) : fast_record(r, raw);
    // A keyframe that lacks `value` or `tr` (and is not a hold) gives up without a message; the
    // exact reader writes it.
    if (!ok || keyframe_lack(raw)) return false;
    out.push_back(keyframe_entry(std::move(raw)));
    return true;
}

template <class T>
bool fast_keyframes(JsonReader& r, AnimatedValue<T>& out) {
    std::vector<KeyframeEntry<T>> entries;
    if (!for_each_element(r, [&] { return fast_keyframe<T>(r, entries); })) return false;
    // Entries stay in document order until here, so order_keyframes' stable sort keeps the later
    // of equal frames.
    out.values = order_keyframes(std::move(entries));
    return true;
}

// Objects of one form only: {"values": [...]}, {"expr": ...}, or a call.
template <class T>
bool fast_object_expr(JsonReader& r, Expr<T>& out) {
    // The first key decides the form. "values" gives keyframes and "expr" gives an inherited inner
    // expression. Any other key, for value types with calls, starts a float call, and that key
    // stays pending until "fn" is found.
    if (!r.begin_object("a map")) return false;
    auto key = r.next_key(true);
    if (!key || !*key) return false;
    std::string_view k = **key;
    bool values = same_name(k, keyframes_member);
    if (!values && !same_name(k, inherited_member)) {
        if constexpr (Expr<T>::has_calls) {
            FloatCall call;
            std::vector<PendingMember> pending;
            if (!fast_union_members(r, k, call, pending)) return false;
            // Every call form builds a FloatCall, whatever T is; only value types with has_calls
            // reach this.
            out = Expr<T>(std::move(call));
            return true;
        }
        return false;
    }
    if (!r.expect_colon()) return false;
    if (values) {
        AnimatedValue<T> anim;
        if (!fast_keyframes<T>(r, anim)) return false;
        out = Expr<T>(std::move(anim));
    } else {
        Expr<T> inner;
        if (!fast_expr<T>(r, inner)) return false;
        out = Expr<T>::inherited(std::move(inner));
    }
    // Exactly one member: a second key after "values" or "expr" gives up.
    auto more = r.next_key(false);
    return more && !*more && r.end_object();
}

template <class T>
bool fast_expr(JsonReader& r, Expr<T>& out) {
    // Only objects (expression forms) or a constant of T's own JSON kind are read. Numbers become
    // double, true/false become bool, and strings become text. For the remaining type, null
    // becomes the constant nullopt and a string must pass parse_color.
    JsonToken t = r.peek();
    if (t == JsonToken::BeginObject) return fast_object_expr<T>(r, out);
    if constexpr (std::is_same_v<T, double>) {
        if (t != JsonToken::Number) return false;
        auto v = r.read_f64();
        if (!v) return false;
        out = Expr<T>::constant(*v);
    } else if constexpr (std::is_same_v<T, bool>) {
        if (t != JsonToken::True && t != JsonToken::False) return false;
        auto v = r.read_bool();
        if (!v) return false;
        out = Expr<T>::constant(*v);
    } else if constexpr (std::is_same_v<T, renderer_core::SharedString>) {
        if (t != JsonToken::String) return false;
        auto v = r.read_string();
        if (!v) return false;
        out = Expr<T>::constant(renderer_core::SharedString(*v));
    } else {
        if (t == JsonToken::Null) {
            if (!r.read_null()) return false;
            out = Expr<T>::constant(std::nullopt);
            return true;
        }
        if (t != JsonToken::String) return false;
        auto v = r.read_string();
        if (!v) return false;
        auto c = parse_color(*v);
        if (!c) return false;
        out = Expr<T>::constant(*c);
    }
    return true;
}

// ---- The field types' readers -------------------------------------------------------

// Null, or the value; `read` reads what is not null.
template <class M, class F>
bool nullable(JsonReader& r, std::optional<M>& out, F&& read) {
    // On null, `out` is left as it was and the read succeeds. Otherwise `read` fills the value
    // that emplace() makes engaged.
    auto null = r.read_if_null();
    if (!null) return false;
    return *null || read(out.emplace());
}

template <class T>
bool fast_value(JsonReader& r, Expr<T>& out) {
    return fast_expr(r, out);
}
template <class T>
bool fast_value(JsonReader& r, std::optional<Expr<T>>& out) {
    return nullable(r, out, [&](Expr<T>& e) { return fast_expr<T>(r, e); });
}
bool fast_value(JsonReader& r, renderer_core::SharedString& out) {
    if (r.peek() != JsonToken::String) return false;
    auto s = r.read_string();
    if (!s) return false;
    out = renderer_core::SharedString(*s);
    return true;
}
bool fast_value(JsonReader& r, std::optional<renderer_core::SharedString>& out) {
    return nullable(r, out, [&](renderer_core::SharedString& text) { return fast_value(r, text); });
}
bool fast_value(JsonReader& r, std::uint32_t& out) {
    // read_u32 fails on anything that is not an integer within u32, and that gives up.
    auto v = r.read_u32();
    if (!v) return false;
    out = *v;
    return true;
}
bool fast_value(JsonReader& r, NodeId& out) { return fast_value(r, out.value); }
bool fast_value(JsonReader& r, FrameId& out) { return fast_value(r, out.value); }
bool fast_value(JsonReader& r, std::optional<FrameId>& out) {
    return nullable(r, out, [&](FrameId& frame) { return fast_value(r, frame); });
}
template <class Id>
bool fast_value(JsonReader& r, std::vector<Id>& out) {
    // Cleared first so that each element is read into a fresh last entry.
    out.clear();
    return for_each_element(r, [&] { return fast_value(r, out.emplace_back()); });
}
bool fast_value(JsonReader& r, std::optional<Transition>& out) {
    return nullable(r, out, [&](Transition& tr) {
        std::size_t index;
        if (!read_variant(r, transition_json_names, index)) return false;
        // The index is cast directly, which relies on transition_json_names being listed in the
        // enum's order.
        tr = static_cast<Transition>(index);
        return true;
    });
}
bool fast_value(JsonReader& r, KeyframeOp& out) {
    auto null = r.read_if_null();
    if (!null) return false;
    // Null leaves `hold` false.
    if (*null) return true;
    auto op = r.read_string();
    if (!op) return false;
    // Any other string is read without error and means no operation. A non-string gives up through
    // read_string.
    out.hold = *op == "hold";
    return true;
}
bool fast_value(JsonReader& r, Layout& out) { return fast_union(r, out); }

// Holds the pending-member buffer across nodes; the document readers are its members so they can
// reach it.
class FastReader {
public:
    // A node's own members (its table: id, start, end) may stand anywhere in the object, so `own`
    // reads them as met, with their own `seen`. Everything else goes to the node's kind through
    // the union walk.
    bool node(JsonReader& r, Node& node) {
        std::uint32_t own_seen = 0;
        auto own = [&](JsonReader& v, std::string_view k) -> int {
            std::size_t index = find_flat_field<Node>(k);
            if (index == no_field) return -1;
            return read_flat_field(v, node, index, own_seen) ? 1 : 0;
        };
        if (r.peek() != JsonToken::BeginObject || !r.begin_object("a map")) return false;
        auto key = r.next_key(true);
        if (!key || !*key) return false;  // no "kind"
        return fast_union_members(r, **key, node.kind, pending_, own) && has_required<Node>(own_seen);
    }

    bool scene_document(JsonReader& r, RawAnimationDef& doc) {
        // The generic lambda sends each member of the scene document to the document_value
        // overload for its type.
        return fast_record(r, doc, [&](JsonReader& v, auto& member) { return document_value(v, member); });
    }

private:
    static bool document_value(JsonReader& r, SceneDef& header) { return fast_record(r, header); }
    bool document_value(JsonReader& r, std::deque<Node>& nodes) {
        // Each node is read in place into the new back element of the deque.
        return for_each_element(r, [&] { return node(r, nodes.emplace_back()); });
    }
    static bool document_value(JsonReader& r, JsonText& info) {
        auto span = r.capture_value();
        if (!span) return false;
        // `info` is kept as the compacted text of its value rather than parsed.
        info.text = compact_json(r.text(*span));
        return true;
    }

    std::vector<PendingMember> pending_;  // reused from node to node
};

}  // namespace

std::optional<std::vector<RawAnimationDef>> read_document_fast(std::string_view text) {
    JsonReader r(text);
    FastReader reader;
    std::vector<RawAnimationDef> docs;
    // Status is bool here. The array walker adapts for_each_element to read_scene_documents'
    // `elements(reader, each)` form.
    bool ok = read_scene_documents<bool>(
        r, docs, [](JsonReader& list, auto&& each) { return for_each_element(list, [&] { return each(list); }); },
        [&](JsonReader& v, RawAnimationDef& doc) { return reader.scene_document(v, doc); });
    // An empty list, such as "[]", yields no documents and gives up, so the exact reader decides
    // what it means.
    if (!ok || docs.empty()) return std::nullopt;
    return docs;
}

bool is_list_form(std::string_view text) {
    const std::size_t first = support::skip_unicode_white_space(text);
    // For example, text whose first character after white space is '[' is the list form; an empty
    // or all-white-space text is not.
    return first < text.size() && text[first] == '[';
}

// Drops spaces, tabs, newlines and carriage returns outside strings and copies strings whole. {
// "a" : "b c" } becomes {"a":"b c"}.
std::string compact_json(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            out += c;
            // A backslash copies the next character with it, so an escaped quote does not end the
            // string.
            if (c == '\\' && i + 1 < text.size()) out += text[++i];
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
            out += c;
        } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
            out += c;
        }
    }
    return out;
}

}  // namespace engine::document

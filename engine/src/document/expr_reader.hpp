#pragma once
// The exact road's readers of values: attribute expressions, and one reader
// per type of a table's field (read_value), with the walk of a table's record
// and of a tagged union. Expression errors never say more than "data did not
// match any variant of untagged enum Expr"; they are unplaced, so the
// enclosing record places them.

#include <optional>
#include <string>
#include <vector>

#include "engine/expr.hpp"
#include "engine/ids.hpp"
#include "engine/nodes.hpp"
#include "form_schema.hpp"
#include "support/json_reader.hpp"
#include "support/result.hpp"

namespace engine::document {

// The error of a failed result, moved out of it.
template <class T>
support::JsonStatus fail(support::JsonResult<T>& r) {
    return std::unexpected(std::move(r.error()));
}

// Reads one expression of value type T from the value at `reader`.
template <class T>
support::JsonResult<Expr<T>> read_expr(support::JsonReader& reader);

extern template support::JsonResult<FloatExpr> read_expr<double>(support::JsonReader&);
extern template support::JsonResult<ColorExpr> read_expr<ColorValue>(support::JsonReader&);
extern template support::JsonResult<TextExpr> read_expr<renderer_core::SharedString>(support::JsonReader&);
extern template support::JsonResult<BoolExpr> read_expr<bool>(support::JsonReader&);

template <class T>
support::JsonStatus read_expr_into(support::JsonReader& reader, Expr<T>& out) {
    auto e = read_expr<T>(reader);
    if (!e) return fail(e);
    out = std::move(*e);
    return {};
}

// What a raw keyframe lacks to stand for a keyframe, or nullptr: a hold needs
// nothing more, another keyframe "keyframe missing `value`", "keyframe missing `tr`".
template <class T>
const char* keyframe_lack(const RawKeyFrame<T>& raw) {
    if (raw.op.hold) return nullptr;
    if (!raw.value) return "keyframe missing `value`";
    if (!raw.tr) return "keyframe missing `tr`";
    return nullptr;
}

// The keyframe that a raw one that lacks nothing stands for.
template <class T>
KeyframeEntry<T> keyframe_entry(RawKeyFrame<T>&& raw) {
    if (raw.op.hold) return {raw.frame, KeyFrame<T>{Hold{}}};
    return {raw.frame, KeyFrame<T>{typename KeyFrame<T>::Value{std::move(*raw.value), *raw.tr}}};
}

// Orders raw keyframes by frame (stable; the last of equal frames wins); the
// first keyframe in the list that lacks something is the error.
template <class T>
support::Result<KeyframeMap<T>> keyframes_from_raw(std::vector<RawKeyFrame<T>> raw);

// Sorts keyframe entries by frame (stable; the last of equal frames wins).
template <class T>
KeyframeMap<T> order_keyframes(std::vector<KeyframeEntry<T>> entries);

// ---- One reader per field type -------------------------------------------------------

template <class T>
support::JsonStatus read_value(support::JsonReader& reader, Expr<T>& out) {
    return read_expr_into(reader, out);
}
// A keyframe's value: null or absent, none.
template <class T>
support::JsonStatus read_value(support::JsonReader& reader, std::optional<Expr<T>>& out) {
    auto null = reader.read_if_null();
    if (!null) return fail(null);
    if (*null) return {};
    auto e = read_expr<T>(reader);
    if (!e) return fail(e);
    out = std::move(*e);
    return {};
}
// A string ("a string" for anything else), and null or such a string.
support::JsonStatus read_value(support::JsonReader& reader, renderer_core::SharedString& out);
support::JsonStatus read_value(support::JsonReader& reader, std::optional<renderer_core::SharedString>& out);
// Integers that fit u32.
support::JsonStatus read_value(support::JsonReader& reader, std::uint32_t& out);
support::JsonStatus read_value(support::JsonReader& reader, NodeId& out);
support::JsonStatus read_value(support::JsonReader& reader, FrameId& out);
support::JsonStatus read_value(support::JsonReader& reader, std::optional<FrameId>& out);  // null: none
// JSON arrays ("a sequence" for anything else).
support::JsonStatus read_value(support::JsonReader& reader, NodeIdList& out);
support::JsonStatus read_value(support::JsonReader& reader, std::vector<FrameId>& out);
// "S" / "L", {"S": null} / {"L": null}, or 0 / 1; null: none.
support::JsonStatus read_value(support::JsonReader& reader, std::optional<Transition>& out);
support::JsonStatus read_value(support::JsonReader& reader, KeyframeOp& out);  // null or a string
support::JsonStatus read_value(support::JsonReader& reader, Layout& out);     // node_reader.cpp

struct ReadValue {
    template <class M>
    support::JsonStatus operator()(support::JsonReader& reader, M& member) const {
        return read_value(reader, member);
    }
};

// ---- Walking a table -----------------------------------------------------------------

// Reads own field `index` of `record` with `values(reader, member)`.
template <class R, class Values = ReadValue>
support::JsonStatus read_own_field(R& record, std::size_t index, support::JsonReader& reader, Values&& values = {}) {
    support::JsonStatus status;
    visit_own_field(record, index, [&](auto& member) { status = values(reader, member); });
    return status;
}

// A record without groups from `source` (the value at a reader, kept members
// or a tagged union's body), read as support::read_record reads it.
template <class R, class Source, class Values = ReadValue>
support::JsonStatus read_fields(Source& source, R& record, Values&& values = {}, support::EndFn on_end = {},
                                support::KeptMembers* kept = nullptr) {
    static_assert(!has_groups<R>);
    auto own = [&](std::size_t f, support::JsonReader& v) -> support::JsonStatus {
        return read_own_field(record, f, v, values);
    };
    if constexpr (std::is_same_v<Source, support::TaggedBody>) return source.read_record(record_spec<R>, own, on_end, kept);
    else return support::read_record(source, record_spec<R>, own, on_end, kept);
}

// An internally tagged union (support::read_tagged): the alternative its tag
// names, its record's fields from the other members.
template <class U>
support::JsonStatus read_union(support::JsonReader& reader, U& out) {
    return support::read_tagged(reader, Union<U>::tag,
                                [&](std::size_t index, support::TaggedBody& body) -> support::JsonStatus {
                                    return emplace_alternative(out, index, [&](auto& record) -> support::JsonStatus {
                                        return read_fields(body, record);
                                    });
                                });
}

}  // namespace engine::document

#pragma once
// Readers of attribute expressions and node ids from the JSON pull reader.
// Expression errors never say more than "data did not match any variant of
// untagged enum Expr"; they are unplaced, so the enclosing record places them.

#include <optional>
#include <vector>

#include "engine/expr.hpp"
#include "engine/ids.hpp"
#include "engine/nodes.hpp"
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

// One keyframe as the document writes it.
template <class T>
struct RawKeyFrame {
    FrameId frame;
    std::optional<Expr<T>> value;
    std::optional<Transition> tr;
    bool hold = false;  // "op" is exactly "hold"
};

// Orders raw keyframes by frame (stable; the last of equal frames wins).
// Errors: "keyframe missing `value`", "keyframe missing `tr`".
template <class T>
support::Result<KeyframeMap<T>> keyframes_from_raw(std::vector<RawKeyFrame<T>> raw);

// Sorts keyframe entries by frame (stable; the last of equal frames wins).
template <class T>
KeyframeMap<T> order_keyframes(std::vector<KeyframeEntry<T>> entries);

// A string ("a string" for anything else), and null or such a string.
support::JsonStatus read_string_into(support::JsonReader& reader, renderer_core::SharedString& out);
support::JsonStatus read_optional_string_into(support::JsonReader& reader,
                                              std::optional<renderer_core::SharedString>& out);

// A node id: an integer that fits u32.
support::JsonResult<NodeId> read_node_id(support::JsonReader& reader);
// A JSON array of node ids ("a sequence" for anything else).
support::JsonStatus read_node_ids(support::JsonReader& reader, NodeIdList& out);

}  // namespace engine::document

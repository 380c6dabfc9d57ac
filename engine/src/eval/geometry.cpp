// Path geometry of path nodes at a frame, and the positions of text children
// inside their text's layout.

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "engine/diagnostics.hpp"
#include "engine/eval.hpp"
#include "eval_internal.hpp"
#include "renderer_core/glyph_cache.hpp"
#include "renderer_core/text_layout.hpp"

namespace engine {

namespace rc = renderer_core;
using support::Result;

// Builds a path node's segments at the current frame by walking its Move, Line, Cubic and Close
// children in order with a current point that starts at the origin. start is the first Move, or
// the current point when a drawing child comes first, and end is the final current point. Cubic
// control points are relative: c1 to the segment's start and c2 to its end. From (0,0) to (10,0),
// c1 (3,5) and c2 (−3,5) give control points (3,5) and (7,5). Close draws back to the last Move,
// or to the origin with none, but skips the line when already there. path_length and
// point_at_fraction each rebuild the geometry; any other child kind or a failed lookup is an
// error.
Result<PathGeometry> path_segments(EvalContext& ctx, NodeId id) {
    QS_EVAL_TRY(found, lookup_node(ctx.scene, id));
    const auto* path = (*found)->kind.get_if<NodeKind::Path>();
    if (path == nullptr) return std::unexpected("expected path node, got " + diagnostic((*found)->kind));

    PathGeometry geo;
    detail::reserve_results(geo.segments, path->children.size());
    PathPoint current{0, 0};
    std::optional<PathPoint> last_move;
    std::optional<PathPoint> start;

    for (NodeId child_id : path->children) {
        QS_EVAL_TRY(child, lookup_node(ctx.scene, child_id));
        const NodeKind& kind = (*child)->kind;
        if (const auto* m = kind.get_if<NodeKind::Move>()) {
            QS_EVAL_TRY(p, eval_float_pair(ctx, m->position));
            const PathPoint to{p->first, p->second};
            last_move = to;
            if (!start) start = to;
            current = to;
        } else if (const auto* l = kind.get_if<NodeKind::Line>()) {
            QS_EVAL_TRY(p, eval_float_pair(ctx, l->position));
            const PathPoint to{p->first, p->second};
            if (!start) start = current;
            geo.segments.push_back(PathSegment{PathSegment::Line{current, to}});
            current = to;
        } else if (const auto* c = kind.get_if<NodeKind::Cubic>()) {
            QS_EVAL_TRY(p, eval_float_pair(ctx, c->position));
            QS_EVAL_TRY(c1x, eval_guarded_float(ctx, c->c1_x));
            QS_EVAL_TRY(c1y, eval_guarded_float(ctx, c->c1_y));
            QS_EVAL_TRY(c2x, eval_guarded_float(ctx, c->c2_x));
            QS_EVAL_TRY(c2y, eval_guarded_float(ctx, c->c2_y));
            const PathPoint to{p->first, p->second};
            const PathPoint c1{current.x + *c1x, current.y + *c1y};
            const PathPoint c2{to.x + *c2x, to.y + *c2y};
            if (!start) start = current;
            geo.segments.push_back(PathSegment{PathSegment::Cubic{current, c1, c2, to}});
            current = to;
        } else if (kind.is<NodeKind::Close>()) {
            const PathPoint target = last_move.value_or(PathPoint{0, 0});
            // NaN coordinates compare unequal, so they get their closing line.
            if (!(current.x == target.x) || !(current.y == target.y))
                geo.segments.push_back(PathSegment{PathSegment::Line{current, target}});
            current = target;
        } else {
            return std::unexpected("unexpected node kind in path children: " + diagnostic(child_id));
        }
    }
    geo.start = start.value_or(PathPoint{0, 0});
    geo.end = current;
    return geo;
}

// Cubic Bézier at t, written with the Bernstein weights (1−t)³, 3(1−t)²t, 3(1−t)t² and t³. t = 0
// gives from and t = 1 gives to.
PathPoint cubic_point(PathPoint from, PathPoint c1, PathPoint c2, PathPoint to, double t) {
    const double u = 1 - t;
    const double w0 = u * u * u, w1 = 3 * u * u * t, w2 = 3 * u * t * t, w3 = t * t * t;
    return PathPoint{((w0 * from.x + w1 * c1.x) + w2 * c2.x) + w3 * to.x,
                     ((w0 * from.y + w1 * c1.y) + w2 * c2.y) + w3 * to.y};
}

double segment_length(const PathSegment& segment) {
    if (const auto* l = std::get_if<PathSegment::Line>(&segment.v)) {
        const double dx = l->to.x - l->from.x, dy = l->to.y - l->from.y;
        return std::sqrt(dx * dx + dy * dy);
    }
    const auto& c = std::get<PathSegment::Cubic>(segment.v);
    double length = 0;
    PathPoint previous = c.from;
    // 64 chords with step 0.015625 = 1/64, so i = 64 lands exactly on t = 1. Chords never exceed
    // the arc, so the length can only be slightly short.
    for (int i = 1; i <= 64; ++i) {
        const PathPoint p = cubic_point(c.from, c.c1, c.c2, c.to, i * 0.015625);
        const double dx = p.x - previous.x, dy = p.y - previous.y;
        length += std::sqrt(dx * dx + dy * dy);
        previous = p;
    }
    return length;
}

// A path with no segments has length 0.
Result<double> path_length(EvalContext& ctx, NodeId id) {
    QS_EVAL_TRY(geo, path_segments(ctx, id));
    double total = 0;
    for (const PathSegment& s : geo->segments) total += segment_length(s);
    return total;
}

Result<PathPoint> point_at_fraction(EvalContext& ctx, NodeId id, double t) {
    QS_EVAL_TRY(geo, path_segments(ctx, id));
    // No segments, or t at or below 0, gives the start; t at or above 1 gives the end, without
    // measuring anything.
    if (geo->segments.empty()) return geo->start;
    if (t <= 0) return geo->start;
    if (t >= 1) return geo->end;

    std::vector<double> lengths;
    lengths.reserve(geo->segments.size());
    double total = 0;
    for (const PathSegment& s : geo->segments) {
        lengths.push_back(segment_length(s));
        total += lengths.back();
    }
    // All segments of zero length give the start.
    if (total == 0) return geo->start;

    const double target = t * total;
    // The first segment whose running sum reaches the target; else the last.
    std::size_t chosen = geo->segments.size() - 1;
    double before = 0;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        if (before + lengths[i] >= target) {
            chosen = i;
            break;
        }
        // before never takes in the last segment. If rounding leaves no segment reaching target,
        // the fraction is measured within the last segment. Lengths 3 and 1 with t = 0.5 give
        // target 2: segment 0 is chosen and local is 2/3.
        if (i + 1 < lengths.size()) before += lengths[i];
    }

    double local = 0;
    // A zero-length chosen segment is read at its start, local 0, which avoids dividing by zero.
    if (lengths[chosen] > 0) {
        local = (target - before) / lengths[chosen];
        // Clamp that lets a NaN through.
        if (local < 0) local = 0;
        if (local > 1) local = 1;
    }
    const PathSegment& s = geo->segments[chosen];
    if (const auto* l = std::get_if<PathSegment::Line>(&s.v))
        return PathPoint{l->from.x + local * (l->to.x - l->from.x), l->from.y + local * (l->to.y - l->from.y)};
    const auto& c = std::get<PathSegment::Cubic>(s.v);
    return cubic_point(c.from, c.c1, c.c2, c.to, local);
}

Result<std::pair<float, float>> text_child_position(const Node& node, EvalContext& ctx) {
    const std::string no_text = "node " + diagnostic(node.id) + " has no Text ancestor";

    // Find the Text ancestor. Parent links among nodes that no root reaches may
    // loop; a loop has no Text ancestor.
    const NodeKind::Text* text = nullptr;
    // The walk is seeded with the node itself, so parent links that loop back to it stop at once.
    std::unordered_set<NodeId> walked{node.id};
    const Node* current = &node;
    while (text == nullptr) {
        // Reaching a root without passing a Text node is an error.
        if (!current->parent) return std::unexpected(no_text);
        QS_EVAL_TRY(parent, lookup_node(ctx.scene, *current->parent));
        if (!walked.insert((*parent)->id).second) return std::unexpected(no_text);
        text = (*parent)->kind.get_if<NodeKind::Text>();
        current = *parent;
    }

    // The whole Text is evaluated, not just the branch holding the node, because earlier children
    // decide the vertical offset.
    QS_EVAL_TRY(children, eval_text_children(ctx, text->children));

    // Evaluation is done: nothing below can re-enter the text context.
    rc::TextContextBorrow context = rc::TEXT_CONTEXT.borrow();
    const std::uint64_t target = node.id.value;
    float y = 0;
    std::vector<rc::MarkedSpan> marked;
    std::vector<const rc::TextSpan*> spans;
    // Each top-level child is laid out on its own. Children that yield no spans are skipped and
    // add no height.
    for (const rc::TextChild& child : *children) {
        marked.clear();
        rc::collect_marked_spans(child, target, false, marked);
        if (marked.empty()) continue;
        spans.clear();
        for (const rc::MarkedSpan& m : marked) spans.push_back(m.span);
        std::shared_ptr<const rc::LaidOutText> layout = rc::cached_layout(*context, spans);

        // spans was filled in the same order as marked, so the index of the first span inside the
        // target is also the layout's span index.
        auto first_marked = std::find_if(marked.begin(), marked.end(), [](const rc::MarkedSpan& m) { return m.inside_target; });
        if (first_marked != marked.end()) {
            const auto index = static_cast<std::size_t>(first_marked - marked.begin());
            // The first glyph of that span gives x, and y is the total height of the children laid
            // out before it. If the span has no glyph, its layout's height is added and the search
            // goes on.
            for (const rc::GlyphOutline& g : layout->glyphs)
                if (g.span_index == index) return std::pair{g.x, y};
        }
        y += layout->height;
    }
    // A node that produces no glyph in any child is placed at (0, 0).
    return std::pair{0.0f, 0.0f};
}

}  // namespace engine

/*
 * Flattens a Path into contours of line segments in pen space; each segment carries its end
 * tangents and whether a corner comes before it. run maps points through to_pen_, starts a contour
 * at each move and at any segment after a close, and sends curves to cubic. cubic subdivides until
 * the piece is flat within tolerance in device space and turns less than max_turn_. Curves whose
 * control points miss the near box are emitted as their control polygons. count_ is checked
 * against kMaxSegments, and run returns false once it is exceeded.
 */
#include "renderer_draw/path_flattener.hpp"

#include <algorithm>
#include <variant>

namespace renderer_draw {

namespace {

// Bounds on the work of one outline: subdivision depth and segments.
constexpr int kMaxDepth = 24;
constexpr std::size_t kMaxSegments = std::size_t{1} << 21;

// Perpendicular distance of p from the line through a and b. If a and b coincide, or the length is
// not a number, it falls back to the distance from a.
double distance_to_chord(FlatPoint p, FlatPoint a, FlatPoint b) {
    const FlatPoint d = b - a;
    const double l = length(d);
    if (!(l > 0)) return length(p - a);
    return std::abs(cross(p - a, d)) / l;
}

}  // namespace

PathFlattener::PathFlattener(const cairo_matrix_t& to_pen, const cairo_matrix_t& pen_to_device, const DeviceBox& near,
                             double half_width, double tolerance)
    : to_pen_(to_pen), to_device_(pen_to_device), near_(near), tolerance_(tolerance) {
    // The chord of a turn of θ leaves the offset curve h·θ²/8 inside.
    max_turn_ = half_width > 0 ? std::min(0.5, std::sqrt(8 * tolerance / half_width)) : 0.5;
    cos_max_turn_ = std::cos(max_turn_);
}

bool PathFlattener::run(const Path& path, std::vector<FlatContour>& out) {
    using namespace renderer_core;
    // emit appends through out_ to the contour pushed last, so every segment needs a contour begun
    // before it.
    out_ = &out;
    out.clear();
    FlatPoint current{}, start{};
    bool open = false;
    auto begin_at = [&](FlatPoint p) {
        out.push_back({});
        current = start = p;
        corner_ = true;
        open = true;
    };
    for (const RenderPathCommand& cmd : path) {
        if (const auto* move = std::get_if<MoveTo>(&cmd)) {
            begin_at(map(to_pen_, {move->x, move->y}));
            continue;
        }
        if (std::holds_alternative<Close>(cmd)) {
            // A close on an open contour adds the closing line and marks the contour closed. A
            // close with nothing open only moves the pen back to the start.
            if (open) {
                corner_ = true;
                line(current, start);
                out.back().closed = true;
            }
            current = start;
            open = false;
            continue;
        }
        // A segment after a close starts a new contour at the closed one's start.
        if (!open) begin_at(start);
        // Every command starts at a corner. Later pieces of the same subdivided curve clear the
        // flag, so only the seams inside a curve count as smooth.
        corner_ = true;
        if (const auto* l = std::get_if<LineTo>(&cmd)) {
            const FlatPoint p = map(to_pen_, {l->x, l->y});
            line(current, p);
            current = p;
        } else if (const auto* q = std::get_if<QuadTo>(&cmd)) {
            const FlatPoint c = map(to_pen_, {q->cx, q->cy}), p = map(to_pen_, {q->x, q->y});
            cubic(current, current + (2.0 / 3.0) * (c - current), p + (2.0 / 3.0) * (c - p), p, 0);
            current = p;
        } else if (const auto* k = std::get_if<CubicTo>(&cmd)) {
            const FlatPoint p = map(to_pen_, {k->x, k->y});
            cubic(current, map(to_pen_, {k->c1x, k->c1y}), map(to_pen_, {k->c2x, k->c2y}), p, 0);
            current = p;
        }
        // Checked after each command so that a runaway outline stops early.
        if (count_ > kMaxSegments) return false;
    }
    return count_ <= kMaxSegments;
}

void PathFlattener::emit(FlatPoint a, FlatPoint b, FlatPoint ta, FlatPoint tb) {
    if (is_zero(ta) || is_zero(tb)) return;  // a point: nothing to draw, and the join waits
    out_->back().segments.push_back({a, b, ta, tb, corner_});
    corner_ = false;
    ++count_;
}

void PathFlattener::line(FlatPoint a, FlatPoint b) {
    const FlatPoint t = unit(b - a);
    emit(a, b, t, t);
}

// True when the device bounds of the control points miss the near box entirely. A cubic lies
// within its control hull, so it then cannot reach near_ either.
bool PathFlattener::far_from_near(const FlatPoint (&f)[4]) const {
    double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
    for (const FlatPoint& p : f) {
        x0 = std::min(x0, p.x);
        y0 = std::min(y0, p.y);
        x1 = std::max(x1, p.x);
        y1 = std::max(y1, p.y);
    }
    return x1 < near_.x0 || x0 > near_.x1 || y1 < near_.y0 || y0 > near_.y1;
}

void PathFlattener::cubic(FlatPoint p0, FlatPoint p1, FlatPoint p2, FlatPoint p3, int depth) {
    if (count_ > kMaxSegments) return;
    // Flatness is judged in device space, where the tolerance applies. The emitted points stay in
    // pen space.
    const FlatPoint f[4] = {map(to_device_, p0), map(to_device_, p1), map(to_device_, p2), map(to_device_, p3)};
    if (far_from_near(f)) {
        // What lies outside the control polygon's hull cannot reach the
        // near box, so the polygon serves in place of the curve.
        line(p0, p1);
        line(p1, p2);
        line(p2, p3);
        return;
    }
    // If a control point coincides with its end, the end tangent falls back to the next distinct
    // point; for example, p1 == p0 takes p2 − p0. A curve collapsed to one point gives a zero
    // tangent, and emit drops that piece.
    const FlatPoint t0 = unit(!is_zero(p1 - p0) ? p1 - p0 : !is_zero(p2 - p0) ? p2 - p0 : p3 - p0);
    const FlatPoint t1 = unit(!is_zero(p3 - p2) ? p3 - p2 : !is_zero(p3 - p1) ? p3 - p1 : p3 - p0);
    // 0.75 times the farther control point's distance from the chord bounds how far the cubic
    // strays from that chord.
    const bool flat =
        0.75 * std::max(distance_to_chord(f[1], f[0], f[3]), distance_to_chord(f[2], f[0], f[3])) <= tolerance_;
    const bool gentle = dot(t0, t1) >= cos_max_turn_;
    // The depth cap bounds the recursion at kMaxDepth levels, emitting the piece as it stands.
    if ((flat && gentle) || depth >= kMaxDepth) {
        emit(p0, p3, t0, t1);
        return;
    }
    // A de Casteljau split at t = 1/2. m lies on the curve, and the halves take (a, d) and (e, c)
    // as their control points.
    const FlatPoint a = mid(p0, p1), b = mid(p1, p2), c = mid(p2, p3);
    const FlatPoint d = mid(a, b), e = mid(b, c);
    const FlatPoint m = mid(d, e);
    cubic(p0, a, d, m, depth + 1);
    cubic(m, e, c, p3, depth + 1);
}

}  // namespace renderer_draw

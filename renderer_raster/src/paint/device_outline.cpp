/*
 * Builds outlines in doubles, in frame pixels, for paths and rectangles that cairo's fixed-point
 * path handling cannot take, and decides when that is needed. The predicates check reach from the
 * tile origin, each edge's width-times-height area, and whether a stroke's half width passes a
 * curve's radius of curvature. The builders flatten through PathFlattener and clip each contour to
 * a box, usually from cut_box. Each contour is appended to a FramePolygon whose ends hold the
 * running point count after it. append_outline replays those contours into a cairo path; stroke
 * pieces are all turned positive so a non-zero fill of them is their union.
 */
#include "device_outline.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <span>
#include <variant>
#include <vector>

#include "renderer_draw/path_flattener.hpp"
#include "renderer_draw/polygon_clip.hpp"

namespace renderer_raster {

using renderer_draw::Path;

namespace {

// Curves are flattened to within this many frame pixels (cairo's default).
constexpr double kTolerance = 0.1;
using Pt = renderer_draw::FlatPoint;
using Segment = renderer_draw::FlatSegment;
using Contour = renderer_draw::FlatContour;
using Flattener = renderer_draw::PathFlattener;
using renderer_draw::cross;
using renderer_draw::dot;
using renderer_draw::length;
using renderer_draw::map;
using renderer_draw::normal_of;

// Adds one piece (frame pixels) to the outline, cut to the box and turning
// the positive way.
void add_piece(std::span<const FramePoint> piece, const DeviceBox& box, FramePolygon& out) {
    // Clipping comes first, so the area and orientation below are those of the visible part; fewer
    // than three points means nothing of the piece is inside the box.
    std::vector<FramePoint> cut = renderer_draw::clip_polygon(piece, box);
    if (cut.size() < 3) return;
    double area = 0;
    // Shoelace sum, twice the signed area: the square (0,0),(1,0),(1,1),(0,1) gives 0+1+1+0 = 2,
    // positive, so it is kept in order.
    for (std::size_t i = 0; i < cut.size(); ++i) {
        const FramePoint& p = cut[i];
        const FramePoint& q = cut[(i + 1) % cut.size()];
        area += p.x * q.y - q.x * p.y;
    }
    // A zero or not-a-number area is dropped: such a piece would add nothing to the union and has
    // no turning direction.
    if (!(std::abs(area) > 0)) return;
    // Every piece must turn the same way, or a non-zero fill of overlapping pieces could cancel to
    // a hole.
    if (area < 0) std::reverse(cut.begin(), cut.end());
    out.points.insert(out.points.end(), cut.begin(), cut.end());
    // ends holds each contour's exclusive end index into points, which append_outline relies on.
    out.ends.push_back(std::uint32_t(out.points.size()));
}

// Where segments p0→p1 and q0→q1 cross, if they do.
bool crossing(Pt p0, Pt p1, Pt q0, Pt q1, Pt& at) {
    // Solves p0 + t·r = q0 + u·s; a zero denominator means the segments are parallel or one is
    // degenerate.
    const Pt r = p1 - p0, s = q1 - q0;
    const double denom = cross(r, s);
    if (denom == 0) return false;
    const double t = cross(q0 - p0, s) / denom, u = cross(q0 - p0, r) / denom;
    // The strict bounds reject crossings at an endpoint, so segments that only touch count as not
    // crossing.
    if (!(t > 0 && t < 1 && u > 0 && u < 1)) return false;
    at = p0 + t * r;
    return true;
}

// The bounds are recomputed from every point after building; clipped points can lie inside the box
// rather than at the source geometry.
void finish_bounds(FramePolygon& out) {
    FrameBounds b;
    for (const FramePoint& p : out.points) b.add(p);
    out.min_x = b.min_x;
    out.min_y = b.min_y;
    out.max_x = b.max_x;
    out.max_y = b.max_y;
}

}  // namespace

bool within_cairo_reach(const DeviceBox& d) {
    // The comparisons are strict, so a box touching ±kCairoReach is refused; any not-a-number
    // coordinate also fails.
    return d.x0 > -kCairoReach && d.x1 < kCairoReach && d.y0 > -kCairoReach && d.y1 < kCairoReach;
}

bool within_cairo_reach(const FrameBounds& reach, double margin, const BandPixels& band) {
    if (!reach.finite || !std::isfinite(margin)) return false;
    const double x0 = band.x0, y0 = band.y0;
    // Subtracting the band origin makes the box relative to the tile origin that cairo's
    // coordinates start from.
    return within_cairo_reach(DeviceBox{reach.min_x - margin - x0, reach.min_y - margin - y0,
                                        reach.max_x + margin - x0, reach.max_y + margin - y0});
}

bool cairo_takes_edges(const Path& path, const cairo_matrix_t& to_frame, double margin) {
    using namespace renderer_core;
    if (!std::isfinite(margin)) return false;
    // The margin widens each side, so the box grows by twice it; a negative margin counts as 0.
    const double widen = 2 * std::max(margin, 0.0);
    auto takes = [&](std::initializer_list<Pt> points) {
        double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
        for (const Pt& p : points) {
            x0 = std::min(x0, p.x);
            y0 = std::min(y0, p.y);
            x1 = std::max(x1, p.x);
            y1 = std::max(y1, p.y);
        }
        // For example, an edge 70000 by 70000 pixels gives 4.9e9, above 2^32, so the path is
        // refused.
        return (x1 - x0 + widen) * (y1 - y0 + widen) <= kCairoEdgeArea;  // false for not-a-number
    };
    Pt current{}, start{};
    for (const RenderPathCommand& cmd : path) {
        if (const auto* move = std::get_if<MoveTo>(&cmd)) {
            current = start = map(to_frame, {move->x, move->y});
            // A move's box has no extent, so only the widening is tested: widen² must stay within
            // kCairoEdgeArea.
            if (!takes({current})) return false;
        } else if (const auto* l = std::get_if<LineTo>(&cmd)) {
            const Pt p = map(to_frame, {l->x, l->y});
            if (!takes({current, p})) return false;
            current = p;
        } else if (const auto* q = std::get_if<QuadTo>(&cmd)) {
            const Pt p = map(to_frame, {q->x, q->y});
            if (!takes({current, map(to_frame, {q->cx, q->cy}), p})) return false;
            current = p;
        } else if (const auto* k = std::get_if<CubicTo>(&cmd)) {
            const Pt p = map(to_frame, {k->x, k->y});
            if (!takes({current, map(to_frame, {k->c1x, k->c1y}), map(to_frame, {k->c2x, k->c2y}), p})) return false;
            current = p;
        } else {
            if (!takes({current, start})) return false;
            current = start;
        }
    }
    return true;
}

bool cairo_takes_rectangle(const cairo_matrix_t& m, double x, double y, double w, double h) {
    const DeviceBox d = renderer_draw::device_box(m, x, y, w, h);
    if (!(std::abs(d.x0) < kCairoReach && std::abs(d.x1) < kCairoReach && std::abs(d.y0) < kCairoReach &&
          std::abs(d.y1) < kCairoReach)) {
        return false;
    }
    // Its edges run along (xx w, yx w) and (xy h, yy h).
    return std::abs(m.xx * w) * std::abs(m.yx * w) <= kCairoEdgeArea &&
           std::abs(m.xy * h) * std::abs(m.yy * h) <= kCairoEdgeArea;
}

DeviceBox cut_box(const BandPixels& tile) {
    // Two pixels beyond each side of the tile leave room for anti-aliasing at the clip edge.
    constexpr double margin = 2;
    return {double(tile.x0) - margin, double(tile.y0) - margin, double(tile.x0) + tile.width + margin,
            double(tile.y0) + tile.height + margin};
}

bool cut_fill_outline(const Path& path, const cairo_matrix_t& to_frame, const DeviceBox& box, FramePolygon& out) {
    out.clear();
    cairo_matrix_t identity;
    cairo_matrix_init_identity(&identity);
    std::vector<Contour> contours;
    // The identity pen and zero half width make the flattener emit the path itself in frame
    // pixels; it returns false when the outline is too large to build.
    if (!Flattener(to_frame, identity, box, 0, kTolerance).run(path, contours)) return false;
    std::vector<FramePoint> polygon;
    for (const Contour& c : contours) {
        if (c.segments.empty()) continue;
        polygon.clear();
        // A contour's polygon is the first segment's start followed by every segment's end.
        polygon.push_back({c.segments.front().a.x, c.segments.front().a.y});
        for (const Segment& s : c.segments) polygon.push_back({s.b.x, s.b.y});
        const std::vector<FramePoint> cut = renderer_draw::clip_polygon(std::span<const FramePoint>(polygon), box);
        // Unlike stroke pieces, fill contours keep their own direction, so the caller's fill rule
        // still sees the path's winding.
        if (cut.size() < 3) continue;
        out.points.insert(out.points.end(), cut.begin(), cut.end());
        out.ends.push_back(std::uint32_t(out.points.size()));
    }
    finish_bounds(out);
    return true;
}

bool stroke_pieces(const Path& path, const cairo_matrix_t& to_frame, double width, double miter_limit,
                   const DeviceBox& box, FramePolygon& out) {
    out.clear();
    cairo_matrix_t identity;
    cairo_matrix_init_identity(&identity);
    // A hairline is one frame pixel wide whatever the transform: its pen is
    // round in the frame.
    const bool hairline = width == 0;
    // For a hairline, the flattener maps the path to frame pixels and the pen is 0.5 frame pixels;
    // otherwise segments stay in user space with a pen of width/2 user units.
    const cairo_matrix_t& to_pen = hairline ? to_frame : identity;
    const cairo_matrix_t& pen_to_frame = hairline ? identity : to_frame;
    const double h = hairline ? 0.5 : width / 2;
    const double h_frame = h * largest_stretch(pen_to_frame);
    // A miter reaches at most h_frame·miter_limit from the path, plus 2 pixels of margin: width 4,
    // stretch 3 and miter limit 10 give h_frame 6 and reach 62.
    const double reach = h_frame * std::max(miter_limit, 1.0) + 2;
    if (!std::isfinite(reach)) return false;
    const DeviceBox near{box.x0 - reach, box.y0 - reach, box.x1 + reach, box.y1 + reach};
    std::vector<Contour> contours;
    if (!Flattener(to_pen, pen_to_frame, near, h_frame, kTolerance).run(path, contours)) return false;

    std::array<FramePoint, 4> piece;
    // Points are built in pen space and mapped to the frame only here, so a non-round transform
    // still gets a pen round in user space.
    auto add = [&](std::initializer_list<Pt> pen_points) {
        std::size_t n = 0;
        for (const Pt& p : pen_points) {
            const Pt f = map(pen_to_frame, p);
            piece[n++] = {f.x, f.y};
        }
        add_piece(std::span<const FramePoint>(piece.data(), n), box, out);
    };
    auto join = [&](Pt p, Pt t0, Pt t1) {
        const double turn = cross(t0, t1), d = dot(t0, t1);
        // A straight continuation needs no join; a full reversal (turn 0, d < 0) still gets one.
        if (std::abs(turn) < 1e-12 && d > 0) return;
        // The outer side of the turn.
        const double s = turn > 0 ? -1 : 1;
        const Pt n0 = (s * h) * normal_of(t0), n1 = (s * h) * normal_of(t1);
        // With d = cos θ, the miter length over h is 1/cos(θ/2), and (1+d)·limit² ≥ 2 is that
        // ratio within the limit: at a right angle it holds once the limit reaches √2.
        if ((1 + d) * miter_limit * miter_limit >= 2) {
            // (n0+n1)/(1+d) has length h/cos(θ/2), which places the miter's tip.
            add({p, p + n0, p + (1 / (1 + d)) * (n0 + n1), p + n1});
        } else {
            add({p, p + n0, p + n1});
        }
    };
    for (const Contour& c : contours) {
        const std::vector<Segment>& segs = c.segments;
        for (std::size_t i = 0; i < segs.size(); ++i) {
            const Segment& g = segs[i];
            // Each end's offset uses that end's own tangent, so the piece follows a flattened
            // curve's turning.
            const Pt na = h * normal_of(g.ta), nb = h * normal_of(g.tb);
            const Pt ap = g.a + na, bp = g.b + nb, bm = g.b - nb, am = g.a - na;
            Pt x;
            if (crossing(bp, bm, am, ap, x)) {
                // The pen's ends swap over on the inner side (the half width
                // passes the radius of curvature): two fans.
                add({ap, bp, x});
                add({x, bm, am});
            } else if (crossing(ap, bp, bm, am, x)) {
                add({ap, x, am});
                add({x, bp, bm});
            } else {
                add({ap, bp, bm, am});
            }
            // Joins are only added where the flattener marked a corner; smooth curve steps are
            // already covered by the end normals.
            if (i > 0 && g.corner) join(g.a, segs[i - 1].tb, g.ta);
        }
        // A closed contour also joins its last segment to its first.
        if (c.closed && !segs.empty()) join(segs.front().a, segs.back().tb, segs.front().ta);
    }
    finish_bounds(out);
    return true;
}

bool stroke_passes_curvature(const Path& path, const cairo_matrix_t& m, double half_width) {
    using namespace renderer_core;
    // A non-positive or not-a-number half width never passes.
    if (!(half_width > 0)) return false;
    Pt current{};
    auto passes = [&](Pt p0, Pt p1, Pt p2, Pt p3) {
        // B'(t) / 3 and B''(t) / 6 of the cubic; radius = |B'|³ / |B' × B''|.
        constexpr int samples = 16;
        // The curve is tested at t = i/16, seventeen points including both ends.
        for (int i = 0; i <= samples; ++i) {
            const double t = double(i) / samples, u = 1 - t;
            // With d1 = B'/3 and d2 = B''/6, the cross product below is |B' × B''|, so the test is
            // |B'|³ ≤ half_width·|B' × B''|, that is, a radius of curvature within half_width.
            const Pt d1 = (u * u) * (p1 - p0) + (2 * u * t) * (p2 - p1) + (t * t) * (p3 - p2);
            const Pt d2 = u * (p2 - 2.0 * p1 + p0) + t * (p3 - 2.0 * p2 + p1);
            const double speed = 3 * length(d1);
            const double turn = std::abs(cross(3.0 * d1, 6.0 * d2));
            // Where a control point sits on its end both are 0 and the radius
            // is not defined: the samples beside it decide.
            if (turn > 0 && speed * speed * speed <= half_width * turn) return true;
        }
        return false;
    };
    for (const RenderPathCommand& cmd : path) {
        if (const auto* move = std::get_if<MoveTo>(&cmd)) {
            current = map(m, {move->x, move->y});
        } else if (const auto* l = std::get_if<LineTo>(&cmd)) {
            // Lines have no curvature; only the current point moves.
            current = map(m, {l->x, l->y});
        } else if (const auto* q = std::get_if<QuadTo>(&cmd)) {
            const Pt c = map(m, {q->cx, q->cy}), p = map(m, {q->x, q->y});
            // The quadratic is raised to a cubic with controls two thirds of the way toward its
            // control point, which traces the same curve.
            if (passes(current, current + (2.0 / 3.0) * (c - current), p + (2.0 / 3.0) * (c - p), p)) return true;
            current = p;
        } else if (const auto* k = std::get_if<CubicTo>(&cmd)) {
            const Pt p = map(m, {k->x, k->y});
            if (passes(current, map(m, {k->c1x, k->c1y}), map(m, {k->c2x, k->c2y}), p)) return true;
            current = p;
        }
        // A close returns to the contour's start; only curves matter here.
    }
    return false;
}

FramePolygon cut_rectangle(const cairo_matrix_t& m, double x, double y, double w, double h, const DeviceBox& box) {
    FramePolygon out;
    std::array<FramePoint, 4> corners;
    std::size_t i = 0;
    for (const Pt& p : {Pt{x, y}, Pt{x + w, y}, Pt{x + w, y + h}, Pt{x, y + h}}) {
        const Pt f = map(m, p);
        corners[i++] = {f.x, f.y};
    }
    out.points = renderer_draw::clip_polygon(std::span<const FramePoint>(corners), box);
    // When the rectangle is clipped away, the result has neither points nor ends, and its bounds
    // are left as constructed.
    if (out.points.size() < 3) {
        out.points.clear();
        return out;
    }
    out.ends.push_back(std::uint32_t(out.points.size()));
    finish_bounds(out);
    return out;
}

void append_outline(cairo_t* cr, const FramePolygon& outline, double dx, double dy) {
    std::uint32_t begin = 0;
    for (std::uint32_t end : outline.ends) {
        // An empty range is skipped so no stray move is added for a contour without points.
        if (end > begin) {
            cairo_move_to(cr, outline.points[begin].x + dx, outline.points[begin].y + dy);
            for (std::uint32_t i = begin + 1; i < end; ++i) {
                cairo_line_to(cr, outline.points[i].x + dx, outline.points[i].y + dy);
            }
            cairo_close_path(cr);
        }
        begin = end;
    }
}

}  // namespace renderer_raster

/*
 * Cuts an open stroke path into the device-pixel pieces that can reach a band's rows, and hands
 * those pieces to cairo. stroke_part_within maps every segment through the matrix in doubles. It
 * keeps lines that touch the widened rows and halves cubics until each piece is clear of the rows
 * or short enough; where vanishes_at_middle reports a cusp, it cuts at the quarters instead. Each
 * kept run after a dropped piece restarts with a move. append_device_path replays the result as
 * cairo moves, lines and curves, and device_path_reach gives its box for the coverage pass.
 */
#include "band_cut.hpp"

#include <algorithm>
#include <cmath>

namespace renderer_raster {

namespace {

using renderer_core::Close;
using renderer_core::CubicTo;
using renderer_core::LineTo;
using renderer_core::MoveTo;
using renderer_core::QuadTo;

FramePoint lerp(const FramePoint& a, const FramePoint& b, double t) {
    return {a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t};
}

// The curve's derivative at t.
FramePoint derivative(const FramePoint& p0, const FramePoint& p1, const FramePoint& p2, const FramePoint& p3,
                      double t) {
    // The derivative's Bernstein weights; at t = 0.5 they are a = c = 0.75 and b = 1.5.
    const double u = 1 - t;
    const double a = 3 * u * u, b = 6 * u * t, c = 3 * t * t;
    return {a * (p1.x - p0.x) + b * (p2.x - p1.x) + c * (p3.x - p2.x),
            a * (p1.y - p0.y) + b * (p2.y - p1.y) + c * (p3.y - p2.y)};
}

// The cubic cut at t into its two parts.
void split(const FramePoint& p0, const FramePoint& p1, const FramePoint& p2, const FramePoint& p3, double t,
           FramePoint* left, FramePoint* right) {
    // De Casteljau: h is the curve's point at t, shared by both halves, so they meet exactly.
    const FramePoint a = lerp(p0, p1, t), b = lerp(p1, p2, t), e = lerp(p2, p3, t);
    const FramePoint f = lerp(a, b, t), g = lerp(b, e, t), h = lerp(f, g, t);
    left[0] = p0, left[1] = a, left[2] = f, left[3] = h;
    right[0] = h, right[1] = g, right[2] = e, right[3] = p3;
}

}  // namespace

bool vanishes_at_middle(const FramePoint& p0, const FramePoint& p1, const FramePoint& p2, const FramePoint& p3) {
    // The box's width plus height, so the threshold grows with the curve. A curve 100 wide and 50
    // tall counts as vanishing when |d| < 6 × (1 + 3) = 24.
    const double extent = std::max(std::max(p0.x, p1.x), std::max(p2.x, p3.x)) -
                          std::min(std::min(p0.x, p1.x), std::min(p2.x, p3.x)) +
                          std::max(std::max(p0.y, p1.y), std::max(p2.y, p3.y)) -
                          std::min(std::min(p0.y, p1.y), std::min(p2.y, p3.y));
    // A half's control point next to the cut lies a sixth of the derivative
    // from it: within a pixel or so the direction there is lost to rounding.
    const FramePoint d = derivative(p0, p1, p2, p3, 0.5);
    return std::hypot(d.x, d.y) / 6 < 1 + 0.02 * extent;
}

bool stroke_part_within(const renderer_draw::Path& path, const cairo_matrix_t& m, double top, double bottom,
                        double margin, double piece, DevicePath& out) {
    // Checked before any work, so `out` stays untouched for closed paths.
    for (const auto& cmd : path)
        if (std::holds_alternative<Close>(cmd)) return false;
    const auto dev = [&](float x, float y) {
        return FramePoint{m.xx * x + m.xy * y + m.x0, m.yx * x + m.yy * y + m.y0};
    };
    const double lo = top - margin, hi = bottom + margin;
    DevicePath kept;
    kept.segments.reserve(path.size() + 8);
    // `dropped` records that something was cut away. `pen_down` says whether the next kept segment
    // continues the current run; `drop` lifts it so the next kept piece begins with a move.
    bool dropped = false, pen_down = false;
    FramePoint at{0, 0};
    const auto start = [&](const FramePoint& p) {
        if (!pen_down) kept.segments.push_back({DevicePath::Op::Move, {}, {}, p});
        pen_down = true;
    };
    const auto drop = [&] {
        dropped = true;
        pen_down = false;
    };
    // One cubic, cut as deep as needed: in halves, as cairo flattens a
    // curve, so that every piece flattens as that part of the whole curve
    // does; where the middle is a cusp, at the quarters instead, the cusp
    // inside the middle piece.
    const auto cubic = [&](auto&& self, const FramePoint& p0, const FramePoint& p1, const FramePoint& p2,
                           const FramePoint& p3, int depth) -> void {
        const double y_min = std::min({p0.y, p1.y, p2.y, p3.y}), y_max = std::max({p0.y, p1.y, p2.y, p3.y});
        const bool finite = std::isfinite(y_min) && std::isfinite(y_max);
        // The curve lies inside its control points, so a piece whose control box is clear of the
        // widened rows cannot paint them.
        if (finite && (y_max < lo || y_min > hi)) return drop();
        // Non-finite coordinates, short pieces and depth 12 are all kept whole; the depth cap
        // bounds the recursion.
        if (!finite || y_max - y_min <= piece || depth >= 12) {
            start(p0);
            kept.segments.push_back({DevicePath::Op::Curve, p1, p2, p3});
            return;
        }
        FramePoint l[4], r[4];
        split(p0, p1, p2, p3, 0.5, l, r);
        if (!vanishes_at_middle(p0, p1, p2, p3)) {
            self(self, l[0], l[1], l[2], l[3], depth + 1);
            self(self, r[0], r[1], r[2], r[3], depth + 1);
            return;
        }
        FramePoint first[4], middle_left[4], middle_right[4], last[4];
        split(l[0], l[1], l[2], l[3], 0.5, first, middle_left);
        split(r[0], r[1], r[2], r[3], 0.5, middle_right, last);
        // The middle piece: the curve from 1/4 to 3/4.
        FramePoint head[4], rest[4], middle[4], tail[4];
        split(p0, p1, p2, p3, 0.25, head, rest);
        // `rest` spans t from 0.25 to 1, and cutting it at 2/3 lands at 0.25 + 0.75 × 2/3 = 0.75.
        split(rest[0], rest[1], rest[2], rest[3], 2.0 / 3.0, middle, tail);
        // The ends are taken from the neighbours, so the three pieces share bitwise-equal points
        // even though separate splits round differently.
        middle[0] = first[3];
        middle[3] = last[0];
        self(self, first[0], first[1], first[2], first[3], depth + 1);
        self(self, middle[0], middle[1], middle[2], middle[3], depth + 1);
        self(self, last[0], last[1], last[2], last[3], depth + 1);
    };
    for (const auto& cmd : path) {
        if (const auto* move = std::get_if<MoveTo>(&cmd)) {
            at = dev(move->x, move->y);
            // The move itself is emitted only once a following segment is kept.
            pen_down = false;
        } else if (const auto* line = std::get_if<LineTo>(&cmd)) {
            const FramePoint to = dev(line->x, line->y);
            if (std::max(at.y, to.y) < lo || std::min(at.y, to.y) > hi) {
                drop();
            } else {
                start(at);
                kept.segments.push_back({DevicePath::Op::Line, {}, {}, to});
            }
            at = to;
        } else if (const auto* quad = std::get_if<QuadTo>(&cmd)) {
            // The cubic that matches it exactly.
            const FramePoint c = dev(quad->cx, quad->cy), to = dev(quad->x, quad->y);
            // Degree elevation: each cubic control point lies 2/3 of the way from its end to the
            // quadratic's control point.
            cubic(cubic, at, lerp(at, c, 2.0 / 3.0), lerp(to, c, 2.0 / 3.0), to, 0);
            at = to;
        } else if (const auto* c = std::get_if<CubicTo>(&cmd)) {
            const FramePoint to = dev(c->x, c->y);
            cubic(cubic, at, dev(c->c1x, c->c1y), dev(c->c2x, c->c2y), to, 0);
            at = to;
        }
    }
    // With nothing dropped, cutting gains nothing, so `kept` is discarded and the caller strokes
    // the whole path.
    if (!dropped) return false;
    out = std::move(kept);
    return true;
}

void append_device_path(cairo_t* cr, const DevicePath& path) {
    for (const DevicePath::Segment& s : path.segments) {
        switch (s.op) {
            case DevicePath::Op::Move: cairo_move_to(cr, s.to.x, s.to.y); break;
            case DevicePath::Op::Line: cairo_line_to(cr, s.to.x, s.to.y); break;
            case DevicePath::Op::Curve: cairo_curve_to(cr, s.c1.x, s.c1.y, s.c2.x, s.c2.y, s.to.x, s.to.y); break;
        }
    }
}

FrameBounds device_path_reach(const DevicePath& path) {
    FrameBounds b;
    for (const DevicePath::Segment& s : path.segments) {
        // Control points are included so that the box contains the curves themselves.
        if (s.op == DevicePath::Op::Curve) {
            b.add(s.c1);
            b.add(s.c2);
        }
        b.add(s.to);
    }
    return b;
}

}  // namespace renderer_raster

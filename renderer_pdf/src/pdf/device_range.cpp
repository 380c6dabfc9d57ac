/*
 * Maps renderer paths through a cairo matrix into device space and keeps what is written inside a
 * square of half-side `limit` around the device origin. `writable_box` and `within_box` decide
 * whether a path already fits. `device_contours` (moves, lines and closes only) and
 * `flattened_contours` (any path, curves flattened) turn a path into polylines of device points.
 * `clip_for_fill` and `clip_for_stroke` cut those contours to the square, each by its own method,
 * and `append_device_contours` writes the result into a cairo path.
 */
#include "device_range.hpp"

#include <algorithm>
#include <cmath>
#include <variant>

#include "renderer_draw/path_flattener.hpp"
#include "renderer_draw/polygon_clip.hpp"

namespace renderer_pdf {

using renderer_core::Close;
using renderer_core::CubicTo;
using renderer_core::LineTo;
using renderer_core::MoveTo;
using renderer_core::QuadTo;

namespace {

// Applies the affine matrix the way cairo does: x' = xx·x + xy·y + x0 and y' = yx·x + yy·y + y0.
DevicePoint map(const cairo_matrix_t& m, double x, double y) {
    return {m.xx * x + m.xy * y + m.x0, m.yx * x + m.yy * y + m.y0};
}

// The box is a square centred on the origin. A not-a-number coordinate fails both comparisons, so
// such a point is never inside.
bool in_box(const DevicePoint& p, double limit) { return std::abs(p.x) <= limit && std::abs(p.y) <= limit; }

// Liang–Barsky: the part of p→q inside the box, with whether each end moved.
struct Clipped {
    DevicePoint from, to;
    bool from_cut, to_cut;
};
// The four (ps, qs) pairs are the left, right, top and bottom edges. An edge the segment runs
// parallel to rejects it only when the segment lies outside that edge. Entering edges raise t0,
// leaving edges lower t1, and a crossed interval means no part is inside. For example, p = (-20,
// 0), q = (20, 0) and limit 10 give t0 = 0.25 and t1 = 0.75, so the result is (-10, 0)→(10, 0)
// with both ends cut.
std::optional<Clipped> clip_segment(const DevicePoint& p, const DevicePoint& q, double limit) {
    double t0 = 0, t1 = 1;
    const double dx = q.x - p.x, dy = q.y - p.y;
    const double ps[] = {-dx, dx, -dy, dy};
    const double qs[] = {p.x + limit, limit - p.x, p.y + limit, limit - p.y};
    for (int i = 0; i < 4; ++i) {
        if (ps[i] == 0) {
            if (qs[i] < 0) return std::nullopt;
            continue;
        }
        const double r = qs[i] / ps[i];
        if (ps[i] < 0) {
            if (r > t1) return std::nullopt;
            if (r > t0) t0 = r;
        } else {
            if (r < t0) return std::nullopt;
            if (r < t1) t1 = r;
        }
    }
    auto at = [&](double t) {
        // On the box, whatever rounding did to the far end.
        return DevicePoint{std::clamp(p.x + t * dx, -limit, limit), std::clamp(p.y + t * dy, -limit, limit)};
    };
    // An end is moved only when its parameter changed, so an uncut end keeps its exact input
    // coordinates; later code compares those coordinates with ==.
    Clipped c{p, q, t0 > 0, t1 < 1};
    if (c.from_cut) c.from = at(t0);
    if (c.to_cut) c.to = at(t1);
    return c;
}

// The crossings are interpolated from an end that lies in the box where
// there is one: from a far end they would drown in rounding.
std::optional<Clipped> clip_segment_accurately(const DevicePoint& p, const DevicePoint& q, double limit) {
    // The segment is clipped reversed so that interpolation starts from the inside end, and the
    // ends and their cut flags are swapped back afterwards.
    if (!in_box(p, limit) && in_box(q, limit)) {
        const std::optional<Clipped> r = clip_segment(q, p, limit);
        if (!r) return std::nullopt;
        return Clipped{r->to, r->from, r->to_cut, r->from_cut};
    }
    return clip_segment(p, q, limit);
}

}  // namespace

// The visible box grows by kReaderReach on every side, but no side goes past ±kDeviceLimit.
renderer_draw::DeviceBox writable_box(const renderer_draw::DeviceBox& visible) {
    return {std::max(visible.x0 - kReaderReach, -kDeviceLimit), std::max(visible.y0 - kReaderReach, -kDeviceLimit),
            std::min(visible.x1 + kReaderReach, kDeviceLimit), std::min(visible.y1 + kReaderReach, kDeviceLimit)};
}

// Control points are tested as well as end points: a Bézier curve lies within the hull of its
// control points, so the whole curve stays inside the box. A close adds no point, and an empty
// path counts as inside.
bool within_box(const renderer_draw::Path& path, const cairo_matrix_t& m, const renderer_draw::DeviceBox& box) {
    // Not-a-number fails every test, as it should.
    auto in_range = [&](const DevicePoint& p) { return p.x >= box.x0 && p.x <= box.x1 && p.y >= box.y0 && p.y <= box.y1; };
    for (const auto& cmd : path) {
        const bool ok = std::visit(
            [&](const auto& c) {
                using T = std::decay_t<decltype(c)>;
                if constexpr (std::is_same_v<T, MoveTo> || std::is_same_v<T, LineTo>) {
                    return in_range(map(m, c.x, c.y));
                } else if constexpr (std::is_same_v<T, QuadTo>) {
                    return in_range(map(m, c.cx, c.cy)) && in_range(map(m, c.x, c.y));
                } else if constexpr (std::is_same_v<T, CubicTo>) {
                    return in_range(map(m, c.c1x, c.c1y)) && in_range(map(m, c.c2x, c.c2y)) &&
                           in_range(map(m, c.x, c.y));
                } else {
                    return true;
                }
            },
            cmd);
        if (!ok) return false;
    }
    return true;
}

// Any curve command makes the result empty, so curves need flattened_contours instead. A line
// before any move starts from the mapped origin, and a close before any move is ignored.
std::optional<std::vector<Contour>> device_contours(const renderer_draw::Path& path, const cairo_matrix_t& m) {
    std::vector<Contour> contours;
    for (const auto& cmd : path) {
        if (const auto* mv = std::get_if<MoveTo>(&cmd)) {
            contours.push_back({{map(m, mv->x, mv->y)}, false});
        } else if (const auto* ln = std::get_if<LineTo>(&cmd)) {
            if (contours.empty()) contours.push_back({{map(m, 0, 0)}, false});
            contours.back().points.push_back(map(m, ln->x, ln->y));
        } else if (std::holds_alternative<Close>(cmd)) {
            if (!contours.empty()) contours.back().closed = true;
        } else {
            return std::nullopt;
        }
    }
    return contours;
}

// Each flattened contour becomes its first segment's start followed by every segment's end.
// Contours without segments are dropped, and a failed flattening gives no result.
std::optional<std::vector<Contour>> flattened_contours(const renderer_draw::Path& path, const cairo_matrix_t& m,
                                                       const renderer_draw::DeviceBox& near) {
    cairo_matrix_t identity;
    cairo_matrix_init_identity(&identity);
    std::vector<renderer_draw::FlatContour> flat;
    if (!renderer_draw::PathFlattener(m, identity, near, 0, kFlatTolerance).run(path, flat)) return std::nullopt;
    std::vector<Contour> contours;
    for (const renderer_draw::FlatContour& f : flat) {
        if (f.segments.empty()) continue;
        Contour c{{{f.segments.front().a.x, f.segments.front().a.y}}, f.closed};
        for (const renderer_draw::FlatSegment& s : f.segments) c.points.push_back({s.b.x, s.b.y});
        // A closed contour's last segment returns to its start, which the close draws.
        if (c.closed && c.points.size() > 1 && c.points.back() == c.points.front()) c.points.pop_back();
        contours.push_back(std::move(c));
    }
    return contours;
}

// Each contour is clipped as a polygon against the square, and a result with fewer than two points
// is dropped. Every output is marked closed, even when its input was open, because a fill closes
// its outline anyway.
std::vector<Contour> clip_for_fill(const std::vector<Contour>& contours, double limit) {
    std::vector<Contour> out;
    for (const Contour& c : contours) {
        std::vector<DevicePoint> polygon =
            renderer_draw::clip_polygon(std::span<const DevicePoint>(c.points), {-limit, -limit, limit, limit});
        if (polygon.size() >= 2) out.push_back({std::move(polygon), true});
    }
    return out;
}

// Each segment is clipped on its own, and runs of consecutive surviving segments become open
// contours. An open contour with fewer than two points is skipped. A closed contour also clips its
// closing segment from the last point back to point 0.
std::vector<Contour> clip_for_stroke(const std::vector<Contour>& contours, double limit) {
    std::vector<Contour> out;
    for (const Contour& c : contours) {
        const std::size_t n = c.points.size();
        const std::size_t segments = c.closed ? n : n - 1;
        if (n < 2 && !c.closed) continue;
        const std::size_t first_run = out.size();
        bool any_cut = false;
        bool extend = false;  // the last run ends where the next segment starts
        for (std::size_t i = 0; i < segments; ++i) {
            const DevicePoint& p = c.points[i];
            const DevicePoint& q = c.points[(i + 1) % n];
            const std::optional<Clipped> s = clip_segment_accurately(p, q, limit);
            if (!s) {
                any_cut = true;
                extend = false;
                continue;
            }
            any_cut = any_cut || s->from_cut || s->to_cut;
            // A new run starts unless the previous run ended inside the box and this segment's
            // start was not moved, in which case the two segments are joined.
            if (!(extend && !s->from_cut)) out.push_back({{s->from}, false});
            out.back().points.push_back(s->to);
            extend = !s->to_cut;
        }
        // When nothing was cut, the pieces are discarded and the original contour is kept whole,
        // closed flag included.
        if (!any_cut) {
            out.resize(first_run);
            out.push_back(c);
            continue;
        }
        // A closed contour cut somewhere: its last run may go on into its first.
        if (c.closed && extend && out.size() - first_run >= 2 && out[first_run].points.front() == c.points[0]) {
            Contour& last = out.back();
            last.points.insert(last.points.end(), out[first_run].points.begin() + 1, out[first_run].points.end());
            out[first_run] = std::move(last);
            out.pop_back();
        }
    }
    return out;
}

// Each contour becomes a move, then lines, then a close if it is closed. Empty contours write
// nothing.
void append_device_contours(cairo_t* cr, const std::vector<Contour>& contours) {
    for (const Contour& c : contours) {
        if (c.points.empty()) continue;
        cairo_move_to(cr, c.points[0].x, c.points[0].y);
        for (std::size_t i = 1; i < c.points.size(); ++i) cairo_line_to(cr, c.points[i].x, c.points[i].y);
        if (c.closed) cairo_close_path(cr);
    }
}

}  // namespace renderer_pdf

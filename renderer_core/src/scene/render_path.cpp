// Scene paths (f64, relative cubic controls) to renderer paths (f32,
// absolute), whole or trimmed to a fraction range of their length.

#include <cmath>
#include <span>
#include <type_traits>
#include <variant>
#include <vector>

#include "renderer_core/render_path.hpp"

namespace renderer_core {
namespace {

struct Point {
    double x = 0, y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

// At t = 0 this gives a, at t = 1 it gives b; trim_path reads values in between as fractions along
// a segment.
Point lerp(Point a, Point b, double t) { return {a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t}; }

// A NaN fails both comparisons and comes back unchanged.
double clamp01(double t) {
    if (t < 0) return 0;
    if (t > 1) return 1;
    return t;
}

// Trimming's own length measure; the engine's path geometry uses a finer one.
constexpr int kCubicChords = 16;

// One drawn segment in absolute coordinates with its measured length. Closes that draw become
// straight segments; moves give none.
struct TrimSegment {
    bool is_cubic = false;
    Point start;
    Point c1, c2;  // absolute, cubic only
    Point end;
    double length = 0;
};

// Bernstein form of the cubic: t = 0 gives start and t = 1 gives end.
Point cubic_point(const TrimSegment& s, double t) {
    const double u = 1.0 - t;
    const auto axis = [&](double p0, double p1, double p2, double p3) {
        return ((u * u * u * p0 + 3.0 * u * u * t * p1) + 3.0 * u * t * t * p2) + t * t * t * p3;
    };
    return {axis(s.start.x, s.c1.x, s.c2.x, s.end.x), axis(s.start.y, s.c1.y, s.c2.y, s.end.y)};
}

// Sums the 16 chords between the points at t = 1/16, 2/16 … 16/16. A chord sum is never longer
// than the curve, so curved segments count slightly short.
double cubic_length(const TrimSegment& s) {
    double length = 0;
    Point previous = s.start;
    for (int k = 1; k <= kCubicChords; ++k) {
        const Point p = cubic_point(s, k * (1.0 / kCubicChords));
        const double dx = p.x - previous.x, dy = p.y - previous.y;
        length += std::sqrt(dx * dx + dy * dy);
        previous = p;
    }
    return length;
}

// Moves set the current point and the subpath start without giving a segment. The first cubic
// control is relative to the segment's start and the second to its end. Example: current (10,0),
// cubic to (20,0) with c1 (0,5) and c2 (0,-5) gives c1 (10,5) and c2 (20,-5).
std::vector<TrimSegment> build_segments(std::span<const PathCommand> commands) {
    std::vector<TrimSegment> segments;
    Point current, subpath_start;
    const auto line_to = [&](Point to) {
        segments.push_back({false, current, {}, {}, to, std::hypot(to.x - current.x, to.y - current.y)});
        current = to;
    };
    for (const PathCommand& command : commands) {
        std::visit(
            [&](const auto& c) {
                using T = std::decay_t<decltype(c)>;
                if constexpr (std::is_same_v<T, PathMove>) {
                    current = subpath_start = {c.x, c.y};
                } else if constexpr (std::is_same_v<T, PathLine>) {
                    line_to({c.x, c.y});
                } else if constexpr (std::is_same_v<T, PathCubic>) {
                    TrimSegment s;
                    s.is_cubic = true;
                    s.start = current;
                    s.c1 = {current.x + c.c1_x, current.y + c.c1_y};
                    s.end = {c.x, c.y};
                    s.c2 = {c.x + c.c2_x, c.y + c.c2_y};
                    s.length = cubic_length(s);
                    segments.push_back(s);
                    current = s.end;
                } else {
                    // NaN coordinates compare unequal and so give a segment.
                    if (!(current == subpath_start)) line_to(subpath_start);
                }
            },
            command);
    }
    return segments;
}

float f32(double v) { return static_cast<float>(v); }

}  // namespace

// Narrows each coordinate to f32 first, then makes cubic controls absolute in f32 arithmetic. The
// first control is offset from the previous end point and the second from the cubic's own end
// point, the same rule build_segments uses.
std::vector<RenderPathCommand> to_render_path(std::span<const PathCommand> commands) {
    std::vector<RenderPathCommand> out;
    out.reserve(commands.size());
    // Before any move the reference point is the origin, so a leading cubic's first control is
    // taken as absolute.
    float ref_x = 0, ref_y = 0;
    for (const PathCommand& command : commands) {
        std::visit(
            [&](const auto& c) {
                using T = std::decay_t<decltype(c)>;
                if constexpr (std::is_same_v<T, PathMove>) {
                    ref_x = f32(c.x);
                    ref_y = f32(c.y);
                    out.push_back(MoveTo{ref_x, ref_y});
                } else if constexpr (std::is_same_v<T, PathLine>) {
                    ref_x = f32(c.x);
                    ref_y = f32(c.y);
                    out.push_back(LineTo{ref_x, ref_y});
                } else if constexpr (std::is_same_v<T, PathCubic>) {
                    const float x = f32(c.x), y = f32(c.y);
                    const float c1_x = f32(c.c1_x), c1_y = f32(c.c1_y);
                    const float c2_x = f32(c.c2_x), c2_y = f32(c.c2_y);
                    out.push_back(CubicTo{ref_x + c1_x, ref_y + c1_y, x + c2_x, y + c2_y, x, y});
                    ref_x = x;
                    ref_y = y;
                } else {
                    // The reference point stays: a following cubic is relative
                    // to the last point before the close.
                    out.push_back(Close{});
                }
            },
            command);
    }
    return out;
}

// `start` and `end` are fractions of the path's total measured length. The whole path comes back
// unchanged when the range covers it, when no segment draws anything, or when every segment has
// zero length. Example: total 100, start 0.25, end 0.75 keeps the stretch from 25 to 75.
std::vector<RenderPathCommand> trim_path(std::span<const PathCommand> commands, double start, double end) {
    if (start <= 0 && end >= 1) return to_render_path(commands);

    const std::vector<TrimSegment> segments = build_segments(commands);
    if (segments.empty()) return to_render_path(commands);
    double total = 0;
    for (const TrimSegment& s : segments) total += s.length;
    if (total == 0) return to_render_path(commands);

    // A negative or NaN start becomes 0, and an end past 1 or NaN becomes the total. An empty or
    // reversed range, such as start 0.6 with end 0.4, gives no commands.
    double s_off = start * total;
    if (s_off < 0 || std::isnan(s_off)) s_off = 0;
    double e_off = end * total;
    if (e_off > total || std::isnan(e_off)) e_off = total;
    if (s_off >= e_off) return {};

    std::vector<RenderPathCommand> out;
    bool appended = false;
    Point last;
    // Adds a move at the first kept piece and wherever a piece does not begin where the last one
    // ended, such as across a gap between subpaths. Touching pieces stay one subpath.
    const auto move_unless_continuing = [&](Point p) {
        if (!(appended && p == last)) out.push_back(MoveTo{f32(p.x), f32(p.y)});
    };

    double offset = 0;
    for (const TrimSegment& seg : segments) {
        const double len = seg.length;
        const double seg_end = offset + len;
        // A segment that ends at or before the start offset is skipped; its length still advances
        // the offset.
        if (s_off >= seg_end) {
            offset = seg_end;
            continue;
        }
        // Stops at the first segment that begins at or after the end offset.
        if (offset >= e_off) break;

        // v and w are the parameters where the kept part begins and ends, taken as proportional to
        // length. Example: a segment at offset 20 with length 10 and a start offset of 25 gives v
        // = 0.5. A zero-length segment keeps v = 0 and w = 1 and is drawn whole.
        double v = 0;
        if (s_off > offset && len > 0) v = clamp01((s_off - offset) / len);
        double w = 1;
        if (len > 0 && seg_end > e_off) w = clamp01((e_off - offset) / len);

        if (!seg.is_cubic) {
            move_unless_continuing(lerp(seg.start, seg.end, v));
            last = lerp(seg.start, seg.end, w);
            out.push_back(LineTo{f32(last.x), f32(last.y)});
        } else {
            // De Casteljau: keep the part after v, then the first part of that
            // up to w, re-expressed on the remaining curve's parameter.
            const Point q0 = lerp(seg.start, seg.c1, v);
            const Point q1 = lerp(seg.c1, seg.c2, v);
            const Point q2 = lerp(seg.c2, seg.end, v);
            const Point r0 = lerp(q0, q1, v);
            const Point r1 = lerp(q1, q2, v);
            const Point s = lerp(r0, r1, v);
            move_unless_continuing(s);
            // Maps w onto the remaining curve, whose parameter runs over [v, 1]. Example: v = 0.25
            // and w = 0.75 give j = 0.5 / 0.75 = 2/3. When v is 1, j is 1 and the point-sized
            // remainder is kept whole.
            const double j = clamp01(v < 1 ? (w - v) / (1 - v) : 1.0);
            const Point a1 = lerp(s, r1, j);
            const Point a2 = lerp(r1, q2, j);
            const Point a3 = lerp(q2, seg.end, j);
            const Point b1 = lerp(a1, a2, j);
            const Point b2 = lerp(a2, a3, j);
            last = lerp(b1, b2, j);
            out.push_back(CubicTo{f32(a1.x), f32(a1.y), f32(b1.x), f32(b1.y), f32(last.x), f32(last.y)});
        }
        // `appended` and `last` let the next piece decide whether it continues this one.
        appended = true;
        offset = seg_end;
    }
    return out;
}

}  // namespace renderer_core

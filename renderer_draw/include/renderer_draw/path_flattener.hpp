#pragma once
// Paths flattened in doubles, for back ends whose geometry reaches beyond
// what cairo's fixed point holds: curves are subdivided where they come near
// what can be seen and kept as their control polygon elsewhere (what lies
// outside that polygon's hull cannot reach the near box).

#include <cmath>
#include <cstddef>
#include <vector>

#include <cairo.h>

#include "renderer_draw/cairo_path.hpp"

namespace renderer_draw {

struct FlatPoint {
    double x = 0, y = 0;
};

inline FlatPoint operator+(FlatPoint a, FlatPoint b) { return {a.x + b.x, a.y + b.y}; }
inline FlatPoint operator-(FlatPoint a, FlatPoint b) { return {a.x - b.x, a.y - b.y}; }
inline FlatPoint operator*(double k, FlatPoint a) { return {k * a.x, k * a.y}; }
inline double dot(FlatPoint a, FlatPoint b) { return a.x * b.x + a.y * b.y; }
inline double cross(FlatPoint a, FlatPoint b) { return a.x * b.y - a.y * b.x; }
inline double length(FlatPoint a) { return std::hypot(a.x, a.y); }
inline FlatPoint mid(FlatPoint a, FlatPoint b) { return {(a.x + b.x) / 2, (a.y + b.y) / 2}; }
inline FlatPoint normal_of(FlatPoint t) { return {-t.y, t.x}; }
inline bool is_zero(FlatPoint p) { return p.x == 0 && p.y == 0; }
inline FlatPoint map(const cairo_matrix_t& m, FlatPoint p) {
    return {m.xx * p.x + m.xy * p.y + m.x0, m.yx * p.x + m.yy * p.y + m.y0};
}
// The unit vector along d; (0, 0) for a zero vector.
inline FlatPoint unit(FlatPoint d) {
    const double l = length(d);
    return l > 0 && std::isfinite(l) ? FlatPoint{d.x / l, d.y / l} : FlatPoint{};
}

// One straight piece of a flattened contour with the unit tangents of the
// path at its ends (for a curve, the curve's own).
struct FlatSegment {
    FlatPoint a, b, ta, tb;
    bool corner;  // the path may turn at `a`: a join goes there
};

struct FlatContour {
    std::vector<FlatSegment> segments;
    bool closed = false;
};

// Flattens a path in "pen space" (`to_pen` maps the path there; a stroke's
// pen is round in it), judging flatness and nearness in device space
// (`pen_to_device` maps pen space there): curves whose control points come
// into `near` are subdivided until they lie within `tolerance` of their
// chords and, for a stroke `half_width` wide (device units; 0 for a fill),
// turn gently enough for its offsets to stay within it too.
class PathFlattener {
public:
    PathFlattener(const cairo_matrix_t& to_pen, const cairo_matrix_t& pen_to_device, const DeviceBox& near,
                  double half_width, double tolerance);

    // False when the outline has more segments than this form takes.
    bool run(const Path& path, std::vector<FlatContour>& out);

private:
    void emit(FlatPoint a, FlatPoint b, FlatPoint ta, FlatPoint tb);
    void line(FlatPoint a, FlatPoint b);
    bool far_from_near(const FlatPoint (&f)[4]) const;
    void cubic(FlatPoint p0, FlatPoint p1, FlatPoint p2, FlatPoint p3, int depth);

    cairo_matrix_t to_pen_, to_device_;
    DeviceBox near_;
    double tolerance_;
    double max_turn_ = 0.5, cos_max_turn_ = 0;
    std::vector<FlatContour>* out_ = nullptr;
    bool corner_ = true;
    std::size_t count_ = 0;
};

}  // namespace renderer_draw

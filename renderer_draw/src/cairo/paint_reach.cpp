/*
 * Estimates how far painting a shape can reach in device space. The user box is mapped by
 * device_box, then grown by the stroke's reach plus kAntialiasReach. If any bound or the margin is
 * not finite, the result is an unbounded box.
 */
#include "renderer_draw/paint_reach.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace renderer_draw {

// Gives the larger singular value of the linear part, sqrt((s + sqrt(s² − 4·det²)) / 2). For
// scale(2, 3): s = 13 and det = 6, so sqrt((13 + 5) / 2) = 3. The max keeps rounding from going
// below zero.
double largest_stretch(const cairo_matrix_t& m) {
    const double a = m.xx, b = m.yx, c = m.xy, d = m.yy;
    const double s = a * a + b * b + c * c + d * d;
    const double det = a * d - b * c;
    return std::sqrt((s + std::sqrt(std::max(0.0, s * s - 4 * det * det))) / 2);
}

double stroke_device_reach(const cairo_matrix_t& m, float width, double miter_limit) {
    // A width that is negative or not finite strokes nothing.
    if (!(width >= 0.0f) || !std::isfinite(width)) return 0;
    // A width of 0 counts as half a device unit whatever the matrix. Otherwise the reach is half
    // the width stretched by the matrix, then multiplied by the miter limit (at least 1) to cover
    // spikes at joins.
    const double half_width = width == 0.0f ? 0.5 : double(width) / 2 * largest_stretch(m);
    return half_width * std::max(miter_limit, 1.0);
}

DeviceBox widened_reach(const DeviceBox& d, double margin) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    const double r = margin + kAntialiasReach;
    if (!(std::isfinite(d.x0) && std::isfinite(d.y0) && std::isfinite(d.x1) && std::isfinite(d.y1) &&
          std::isfinite(r) && r >= 0)) {
        return {-inf, -inf, inf, inf};
    }
    return {d.x0 - r, d.y0 - r, d.x1 + r, d.y1 + r};
}

DeviceBox paint_reach(const cairo_matrix_t& m, const DeviceBox& units, std::optional<float> stroke_width,
                      double miter_limit) {
    const DeviceBox d = device_box(m, units.x0, units.y0, units.x1 - units.x0, units.y1 - units.y0);
    return widened_reach(d, stroke_width ? stroke_device_reach(m, *stroke_width, miter_limit) : 0.0);
}

}  // namespace renderer_draw

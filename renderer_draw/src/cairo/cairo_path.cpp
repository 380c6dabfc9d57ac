/*
 * Turns the shared Path commands into calls on a cairo context, and measures rectangles in device
 * space. append_path walks the commands once and tracks the current point and the contour's start,
 * because quadratics must be raised to cubics from the current point. device_box and device_clip
 * both return axis-aligned device rectangles, which other code can compare.
 */
#include "renderer_draw/cairo_path.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace renderer_draw {

void append_path(cairo_t* cr, const Path& path) {
    using namespace renderer_core;
    // cur is the pen after each command. start is the last move, which is where a close returns
    // the pen, as cairo itself does.
    double cur_x = 0, cur_y = 0, start_x = 0, start_y = 0;
    for (const RenderPathCommand& cmd : path) {
        std::visit(
            [&](const auto& c) {
                using T = std::decay_t<decltype(c)>;
                if constexpr (std::is_same_v<T, MoveTo>) {
                    cairo_move_to(cr, c.x, c.y);
                    cur_x = start_x = c.x;
                    cur_y = start_y = c.y;
                } else if constexpr (std::is_same_v<T, LineTo>) {
                    cairo_line_to(cr, c.x, c.y);
                    cur_x = c.x;
                    cur_y = c.y;
                } else if constexpr (std::is_same_v<T, QuadTo>) {
                    // Cairo has no quadratic, so a quad is raised to a cubic: each control point
                    // sits two thirds of the way from its end toward the quad's control. For
                    // example, from (0,0) with control (3,3) to (6,0), c1 = (2,2) and c2 = (4,2).
                    const double c1x = cur_x + 2.0 / 3.0 * (c.cx - cur_x);
                    const double c1y = cur_y + 2.0 / 3.0 * (c.cy - cur_y);
                    const double c2x = c.x + 2.0 / 3.0 * (c.cx - c.x);
                    const double c2y = c.y + 2.0 / 3.0 * (c.cy - c.y);
                    cairo_curve_to(cr, c1x, c1y, c2x, c2y, c.x, c.y);
                    cur_x = c.x;
                    cur_y = c.y;
                } else if constexpr (std::is_same_v<T, CubicTo>) {
                    cairo_curve_to(cr, c.c1x, c.c1y, c.c2x, c.c2y, c.x, c.y);
                    cur_x = c.x;
                    cur_y = c.y;
                } else {
                    cairo_close_path(cr);
                    cur_x = start_x;
                    cur_y = start_y;
                }
            },
            cmd);
    }
}

// Maps all four corners through m and keeps their bounds, so under a turn the box encloses the
// whole rotated rectangle. Starting min at +inf and max at −inf lets the first corner set the box.
DeviceBox device_box(const cairo_matrix_t& m, double x, double y, double w, double h) {
    DeviceBox b{INFINITY, INFINITY, -INFINITY, -INFINITY};
    for (auto [px, py] : {std::pair{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}}) {
        cairo_matrix_transform_point(&m, &px, &py);
        b = {std::min(b.x0, px), std::min(b.y0, py), std::max(b.x1, px), std::max(b.y1, py)};
    }
    return b;
}

// Reads the clip extents under the identity matrix so that they come back in device units, then
// puts the caller's matrix back.
DeviceBox device_clip(cairo_t* cr) {
    cairo_matrix_t m;
    cairo_get_matrix(cr, &m);
    cairo_identity_matrix(cr);
    DeviceBox b;
    cairo_clip_extents(cr, &b.x0, &b.y0, &b.x1, &b.y1);
    cairo_set_matrix(cr, &m);
    return b;
}

}  // namespace renderer_draw

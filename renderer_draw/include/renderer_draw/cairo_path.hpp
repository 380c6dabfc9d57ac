#pragma once
// Helpers for back ends that draw with cairo.

#include <cairo.h>

#include "renderer_draw/canvas.hpp"

namespace renderer_draw {

// Appends the path to the context's current path under its current matrix.
// Quadratics become the cubics that match them exactly.
void append_path(cairo_t* cr, const Path& path);

inline cairo_matrix_t to_cairo_matrix(const Affine& t, double dx = 0, double dy = 0) {
    cairo_matrix_t m;
    cairo_matrix_init(&m, t.a, t.b, t.c, t.d, double(t.e) + dx, double(t.f) + dy);
    return m;
}

// An axis-aligned rectangle in device space.
struct DeviceBox {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool meets(const DeviceBox& o) const { return x0 < o.x1 && o.x0 < x1 && y0 < o.y1 && o.y0 < y1; }
};

// The device-space bounds of the rectangle (x, y, w, h) under `m`.
DeviceBox device_box(const cairo_matrix_t& m, double x, double y, double w, double h);

// The context's clip in device space (the whole target when nothing clips).
DeviceBox device_clip(cairo_t* cr);

}  // namespace renderer_draw

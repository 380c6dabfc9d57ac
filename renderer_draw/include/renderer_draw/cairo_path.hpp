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

}  // namespace renderer_draw

#pragma once
// How far a paint reaches on the device: the one rule shared by the walker's
// culling (Canvas::may_reach), the raster frame's recording of its paints and
// the raster back end's cuts of tall and far paths.

#include <optional>

#include <cairo.h>

#include "renderer_draw/cairo_path.hpp"

namespace renderer_draw {

// Pixels a paint may change beyond its outline: anti-aliasing and rounding.
inline constexpr double kAntialiasReach = 2;

// The largest factor by which the matrix stretches a length.
double largest_stretch(const cairo_matrix_t& m);

// How far (device pixels) the pen of a stroke of `width` reaches beyond its
// path under `m`: a miter join reaches `miter_limit` half widths, each
// stretched at most by the matrix; a hairline (width 0) is one device pixel
// wide whatever the matrix.
double stroke_device_reach(const cairo_matrix_t& m, float width, double miter_limit);

// The device pixels that a fill of a path whose points lie inside `units`
// (the units of `m`), and its stroke of `stroke_width` when given, may
// change. A reach that is not finite is everything.
DeviceBox paint_reach(const cairo_matrix_t& m, const DeviceBox& units, std::optional<float> stroke_width,
                      double miter_limit);

// A box of device pixels widened by `margin` and kAntialiasReach; everything
// when either is not finite.
DeviceBox widened_reach(const DeviceBox& device, double margin);

}  // namespace renderer_draw

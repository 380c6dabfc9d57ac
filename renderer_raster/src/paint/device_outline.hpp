#pragma once
// Outlines built in doubles for the paints cairo cannot take as paths.
//
// cairo keeps device coordinates in 24.8 fixed point: beyond ±2^23 pixels
// they wrap around and land anywhere in the tile. A path that reaches that
// far is flattened here (curves subdivided where they come near the tile,
// kept as their control polygon elsewhere) and cut to a box around the tile
// before cairo sees it. cairo's stroker also breaks where the half width
// passes a curve's radius of curvature (a small circle with a wide stroke
// keeps a hole); such strokes, and strokes of far paths, are built here as
// the union of one piece per flattened segment and per join, all turning the
// same way, so a non-zero fill of them is the stroke.

#include <cairo.h>

#include "area_fill.hpp"
#include "renderer_draw/cairo_path.hpp"
#include "renderer_draw/paint_reach.hpp"

namespace renderer_raster {

using renderer_draw::DeviceBox;

// How far from the tile's origin coordinates handed to cairo may lie.
inline constexpr double kCairoReach = 4'194'304.0;  // 2^22
// cairo's scan conversion also goes wrong on an edge that is long in both
// directions: once its width times its height (pixels) passes about 2^34,
// the shape it bounds goes missing or moves. Edges handed to cairo stay
// within a quarter of that.
inline constexpr double kCairoEdgeArea = 4'294'967'296.0;  // 2^32

using renderer_draw::largest_stretch;

// Whether every point of the box `d` (device pixels of a tile) lies within
// kCairoReach of the tile's origin.
bool within_cairo_reach(const DeviceBox& d);
// Whether every point of `reach` (frame pixels), widened by `margin`, does.
bool within_cairo_reach(const FrameBounds& reach, double margin, const BandPixels& band);

// Whether cairo takes every edge of `path` under `to_frame`, each widened by
// `margin` pixels on every side (what a stroke adds): for each line its width
// times its height stays within kCairoEdgeArea, and for each curve that of
// the box of its control points.
bool cairo_takes_edges(const renderer_draw::Path& path, const cairo_matrix_t& to_frame, double margin);

// Whether cairo takes the rectangle (x, y, w, h) of user space under `m`
// as a path: its corners within kCairoReach of the origin, its edges within
// kCairoEdgeArea.
bool cairo_takes_rectangle(const cairo_matrix_t& m, double x, double y, double w, double h);

// The box (frame pixels) far outlines are cut to for a tile: the tile with a
// margin for anti-aliasing. Every edge inside it is one cairo takes, and every
// band of the tile is cut alike.
DeviceBox cut_box(const BandPixels& tile);

// The fill outline of `path` (user space, mapped to frame pixels by
// `to_frame`) cut to `box`. False when the outline is too large to build.
bool cut_fill_outline(const renderer_draw::Path& path, const cairo_matrix_t& to_frame, const DeviceBox& box,
                      FramePolygon& out);

// The stroke of `path` as pieces cut to `box`: butt caps, miter joins within
// `miter_limit` (bevels beyond), a pen round in user space of width `width`;
// a width of 0 is a hairline one frame pixel wide. False when the outline is
// too large to build.
bool stroke_pieces(const renderer_draw::Path& path, const cairo_matrix_t& to_frame, double width,
                   double miter_limit, const DeviceBox& box, FramePolygon& out);

// Whether cairo's stroker would break on the curves of `path`: somewhere the
// half width (frame pixels) passes the radius of curvature.
bool stroke_passes_curvature(const renderer_draw::Path& path, const cairo_matrix_t& to_frame, double half_width);

// The quadrilateral (x, y, w, h) of user space under `to_frame`, cut to `box`.
FramePolygon cut_rectangle(const cairo_matrix_t& to_frame, double x, double y, double w, double h,
                           const DeviceBox& box);

// Appends the outline's contours to cr's path, moved by (dx, dy) from frame
// pixels to cr's device pixels; cr's matrix must be the identity.
void append_outline(cairo_t* cr, const FramePolygon& outline, double dx, double dy);

}  // namespace renderer_raster

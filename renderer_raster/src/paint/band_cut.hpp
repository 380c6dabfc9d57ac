#pragma once
// The part of a tall stroke that one band draws. cairo strokes a path whole,
// whatever part of it the band shows, so a path far taller than the band is
// handed over as the pieces of it that can reach the band's rows. The pieces
// are cut in device space, in doubles, so that a path far from its group's
// origin is cut as it would be near it; and never where a curve's direction
// vanishes (a cusp), where two pieces would meet in a join that the whole
// stroke does not have.

#include <cstdint>
#include <vector>

#include <cairo.h>

#include "area_fill.hpp"
#include "renderer_draw/canvas.hpp"

namespace renderer_raster {

// A path in device pixels: moves, lines and cubics.
struct DevicePath {
    enum class Op : std::uint8_t { Move, Line, Curve };
    struct Segment {
        Op op;
        FramePoint c1, c2, to;  // c1 and c2 of a curve only
    };
    std::vector<Segment> segments;
};

// The pieces of the open path (mapped to device pixels by `m`) that a pen
// reaching `margin` pixels from it can paint into the rows [top, bottom):
// curves are cut until each piece lies clear of the rows (and is dropped) or
// is at most `piece` rows tall (and kept); lines are kept when they reach
// the rows. A run kept after a dropped piece starts with a move, its cap out
// of sight. False, `out` untouched, for a path with a close (whose joins a
// cut could open) or when nothing would be dropped.
bool stroke_part_within(const renderer_draw::Path& path, const cairo_matrix_t& m, double top, double bottom,
                        double margin, double piece, DevicePath& out);

// Whether the cubic's direction (nearly) vanishes at its middle, so that a
// cut there would meet in a join of no one direction.
bool vanishes_at_middle(const FramePoint& p0, const FramePoint& p1, const FramePoint& p2, const FramePoint& p3);

// Appends the path to cr's path; cr's matrix must be the identity.
void append_device_path(cairo_t* cr, const DevicePath& path);

// The box of the path's points.
FrameBounds device_path_reach(const DevicePath& path);

}  // namespace renderer_raster

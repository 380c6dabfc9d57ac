#pragma once
// Shapes painted in two steps: their coverage into an A8 scratch of the
// whole tile, then one composite of that coverage with the colour.
//
// cairo paints a translucent fill or stroke of a curved path span by span,
// with several pixman calls for every row of the shape; the two-step form
// needs a fraction of the calls. And the scratch is never clipped: cairo's
// stroker bounds an outline by the clip, and its rasteriser samples the
// clip's first row otherwise than a row it steps into, so a band of a tile
// painted directly under its clip would differ from the whole tile, while
// its share of the scratch does not. It serves every paint but boxes that
// area coverage (area_fill.hpp) does not take: those inside clips, strokes
// that are not one convex loop, outlines too large for area coverage.

#include <cairo.h>

#include "renderer_draw/canvas.hpp"

namespace renderer_raster {

struct CoveragePaint {
    cairo_t* cr;           // the tile's context; its clip applies
    cairo_matrix_t m;      // the path's user space to tile device pixels
    int width, height;     // the tile, device pixels
    double r, g, b, alpha; // the paint
};

// Fills `path` (winding rule) through the coverage scratch.
void fill_through_coverage(const CoveragePaint& paint, const renderer_draw::Path& path);

// Strokes `path` (butt caps, miter joins of limit `miter_limit`) through the
// coverage scratch; width 0 is a hairline of one device pixel.
void stroke_through_coverage(const CoveragePaint& paint, const renderer_draw::Path& path, double width,
                             double miter_limit);

}  // namespace renderer_raster

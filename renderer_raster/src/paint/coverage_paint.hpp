#pragma once
// Translucent curved shapes painted in two steps: their coverage into an A8
// scratch of the band, then one composite of that coverage with the colour.
//
// cairo paints a translucent fill or stroke of a curved path span by span,
// with several pixman calls for every row of the shape. The two-step form
// runs the same scan conversion (same matrix, same surface extent, so the
// same coverage values) and the same OVER arithmetic, for a fraction of the
// calls. It serves the curved paints that area coverage (area_fill.hpp) does
// not take: those inside clips and strokes that are not one convex loop.

#include <cairo.h>

#include "renderer_draw/canvas.hpp"

namespace renderer_raster {

struct DevicePath;

struct CoveragePaint {
    cairo_t* cr;                // the tile's context; its clip applies
    cairo_matrix_t m;           // the path's user space to tile device pixels
    int width;                  // the tile, device pixels
    int rows_begin, rows_end;   // the band's rows of the tile
    double r, g, b, alpha;      // the paint
};

// Lets go of the scratch surfaces kept for later paints.
void release_coverage_scratch();

// Whether the two-step form serves: a translucent paint of a path with curves.
// Opaque paints and straight paths are as quick in one step.
bool wants_coverage_paint(const renderer_draw::Path& path, double alpha);

// Fills `path` (winding rule) through the coverage scratch.
void fill_through_coverage(const CoveragePaint& paint, const renderer_draw::Path& path);

// Strokes `path` (butt caps, miter joins of limit `miter_limit`) through the
// coverage scratch; width 0 is a hairline of one device pixel.
void stroke_through_coverage(const CoveragePaint& paint, const renderer_draw::Path& path, double width,
                             double miter_limit);
// The same for a path already in the tile's device pixels, the pen under the paint's matrix.
void stroke_through_coverage(const CoveragePaint& paint, const DevicePath& path, double width, double miter_limit);

}  // namespace renderer_raster

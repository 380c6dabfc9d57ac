#pragma once
// Fills of flattened paths by exact area coverage, composited straight into a
// band's pixels.
//
// A shape's outline is flattened in frame pixels, each edge adds its signed
// area to the cells of the rows it crosses, and one sweep per row turns the
// running sum into coverage (winding rule: the absolute winding, clamped to
// one) and paints it with a solid colour by the same OVER arithmetic as
// pixman. Per shape that is a pass over its bounding box instead of cairo's
// span-by-span paint with several calls per row, and it is what most frames
// spend their drawing on (fills and strokes of many translucent shapes, and
// the glyphs of text).
//
// Every row's coverage depends only on the outline, never on which rows or
// columns a band holds, so a frame drawn in bands has the same bytes as one
// drawn whole.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <cairo.h>

#include "renderer_draw/canvas.hpp"
#include "renderer_core/scene.hpp"

namespace renderer_raster {

struct FramePoint {
    double x, y;
};

// Closed contours in frame pixels.
struct FramePolygon {
    std::vector<FramePoint> points;
    std::vector<std::uint32_t> ends;  // one past the last point of each contour
    double min_x = 0, min_y = 0, max_x = 0, max_y = 0;

    void clear() {
        points.clear();
        ends.clear();
    }
    std::size_t contours() const { return ends.size(); }
};

// The pixels a paint writes: one band of a tile, frame pixels
// [x0, x0 + width) × [y0, y0 + height), cairo ARGB32 words (premultiplied,
// native byte order).
struct BandPixels {
    std::uint8_t* data = nullptr;
    int stride = 0;
    int x0 = 0, y0 = 0, width = 0, height = 0;
};

// A box in frame pixels.
struct FrameBounds {
    double min_x = INFINITY, min_y = INFINITY, max_x = -INFINITY, max_y = -INFINITY;
    bool finite = true;  // no point was infinite or not a number
    void add(const FramePoint& p) {
        finite = finite && std::isfinite(p.x) && std::isfinite(p.y);
        min_x = std::min(min_x, p.x);
        min_y = std::min(min_y, p.y);
        max_x = std::max(max_x, p.x);
        max_y = std::max(max_y, p.y);
    }
    // Finite and small enough for the coverage buffers; outlines that do not
    // fit are left to cairo.
    bool fits() const;
    // Whether the box, widened by `margin`, reaches into the band.
    bool meets(const BandPixels& band, double margin) const;
};

// The box holding every point and control point of `path` under `to_frame`
// (its user space to frame pixels): the outline lies inside it.
FrameBounds path_reach(const renderer_draw::Path& path, const cairo_matrix_t& to_frame);

// The outline of `path` under `to_frame`, curves flattened to within a tenth
// of a pixel, every contour closed; `reach` is the path's (it must fit).
// False when the outline has too many points for this form.
bool flatten_path(const renderer_draw::Path& path, const cairo_matrix_t& to_frame, const FrameBounds& reach,
                  FramePolygon& out);

// The premultiplied ARGB32 word cairo paints for the colour at this alpha
// (colour and alpha already valid and clamped).
std::uint32_t premultiplied_pixel(const renderer_core::Color& color, float alpha);

// pixman's src OVER dst on premultiplied words, for one pixel and for a run.
std::uint32_t paint_over(std::uint32_t src, std::uint32_t dst);
void paint_over_run(std::uint32_t* out, int n, std::uint32_t src);

// Paints the polygon's coverage (winding rule) with `pixel` over the band,
// its cells in `cells` (paint_scratch.hpp), or in the calling thread's
// paint scratch.
struct AreaCoverage;
void fill_polygon(const BandPixels& band, const FramePolygon& polygon, std::uint32_t pixel);
void fill_polygon(const BandPixels& band, const FramePolygon& polygon, std::uint32_t pixel, AreaCoverage& cells);

// The outline of the stroke of one closed convex contour: the ring between
// its outer offset (miter joins within `miter_limit`, bevels beyond) and its
// inner offset, `half_width` pixels either side. False when the contour is
// not one simple convex loop or the inner offset would fold (the caller then
// strokes the path another way).
bool convex_stroke_outline(const FramePolygon& contour, double half_width, double miter_limit,
                           FramePolygon& out);

}  // namespace renderer_raster

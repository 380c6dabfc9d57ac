#pragma once
// The painter of a recorded frame's bands, and the facts of a paint that its
// recording finds once for every band.

#include <cstdint>
#include <functional>
#include <vector>

#include "renderer_draw/cairo_handles.hpp"
#include "renderer_draw/cairo_path.hpp"
#include "renderer_draw/canvas.hpp"
#include "area_fill.hpp"
#include "image_offscreen.hpp"

namespace renderer_raster {

struct CoveragePaint;

using renderer_draw::Affine;
using renderer_draw::cairo_max_side;
using renderer_draw::Canvas;
using renderer_draw::CanvasRules;
using renderer_draw::CairoContext;
using renderer_draw::CairoPattern;
using renderer_draw::CairoSurface;
using renderer_draw::ImageBox;
using renderer_draw::Path;
using renderer_draw::PixelView;
using renderer_draw::RasterView;
using renderer_draw::TransformStack;

// The colour a frame paints for `c`: an invalid colour (a channel outside
// 0..1, or not a number) paints opaque black.
inline renderer_core::Color painted_color(const renderer_core::Color& c) {
    auto ok = [](float v) { return v >= 0.0f && v <= 1.0f; };  // false for not-a-number
    return ok(c.r) && ok(c.g) && ok(c.b) && ok(c.a) ? c : renderer_core::Color{0, 0, 0, 1};
}

// The rules of raster frames.
const CanvasRules& raster_rules();

// A paint by exact area coverage (area_fill.hpp), built once for every band
// of a frame: its outline in frame pixels, the reach of its path and how far
// beyond that reach it paints.
struct AreaPaint {
    FramePolygon outline;
    FrameBounds reach;
    double margin = 0;
};

// The area paint of a fill, or of a stroke of `width`, of `path` under `t`
// (its units to frame pixels), outside clip groups; false where that form
// does not serve and the paint takes another route.
bool build_area_fill(const Path& path, const Affine& t, AreaPaint& out);
// The first step of build_area_fill: whether the fill takes that form, and
// its reach and margin, its outline not yet built.
bool area_fill_form(const Path& path, const cairo_matrix_t& m, AreaPaint& out);
bool build_area_stroke(const Path& path, const Affine& t, float width, AreaPaint& out);

// What decides the route of a fill or stroke of `path` under `t` (its units
// to frame pixels) that does not depend on the band: found once per paint of
// a recorded frame.
struct PathFacts {
    FrameBounds reach;          // of the path (path_reach)
    double pen = 0;             // of a stroke: how far beyond the path it paints
    bool takes_edges = false;   // cairo_takes_edges, widened by `pen`
    bool passes_curvature = false;  // of a stroke whose edges cairo takes
};
PathFacts fill_facts(const Path& path, const Affine& t);
// False for a width that draws no stroke.
bool stroke_facts(const Path& path, const Affine& t, float width, PathFacts& out);

// The pixels of the clip rectangle (left, top)-(right, bottom) under `t`
// (its units to frame pixels), moved by (dx, dy): the whole pixels around
// its corners, not yet cut to any surface.
renderer_draw::DeviceBox clip_pixels(const Affine& t, float left, float top, float right, float bottom, double dx = 0,
                                     double dy = 0);

// What a band of a recorded frame is painted with (replay feeds it): one
// cairo context on one band of the frame (its tile's surface, clipped to
// the band's rows), or on an offscreen of the tile's size inside a clip
// group. Every paint hands cairo the full transform it was placed under, so
// no cairo state leaks from one paint to the next.
class BandPainter {
public:
    // (dx, dy) moves frame pixels to the tile's device pixels; the tile is
    // width × height device pixels. Of the tile it writes only the rows
    // [rows_begin, rows_end), a band that the context's clip holds too.
    BandPainter(cairo_t* cr, double dx, double dy, int width, int height, int rows_begin, int rows_end);
    ~BandPainter();
    BandPainter(const BandPainter&) = delete;
    BandPainter& operator=(const BandPainter&) = delete;

    // Paints what follows under `t` (composed already: its units to frame pixels).
    void place(const Affine& t) { transform_ = t; }
    // Clips what follows, until pop_clip, to the rectangle (placed units);
    // false, pushing nothing, when nothing of it can show in the band.
    bool push_clip(float left, float top, float right, float bottom);
    void pop_clip();
    // A fill or stroke, by its area paint when it has one (outside clip
    // groups only); `facts` are the path's, found when it was recorded.
    void fill(const Path& path, const AreaPaint* area, const renderer_core::Color& color, float alpha,
              const PathFacts& facts);
    void stroke(const Path& path, const AreaPaint* area, const renderer_core::Color& color, float alpha, float width,
                const PathFacts& facts);
    // A glyph: its outline built here from its shared shape (glyph_path),
    // filled with `fill` and stroked with `stroke` where given, each as a
    // recorded fill or stroke of that path (`in_clip`: inside a clip group,
    // where no paint has an area form) would be.
    void glyph(const renderer_core::GlyphOutline& glyph, float block_offset, bool in_clip,
               const renderer_core::Color* fill, const renderer_core::Color* stroke, float alpha, float width);
    // An image: at full opacity straight onto the band, else through
    // `prepared` (the frame's offscreen of it), or without one through an
    // offscreen of the band's part of it.
    void image(const OffscreenSource& source, const ImageOffscreen* prepared);

private:
    struct Clip {
        float left, top, right, bottom;
        Affine transform;
        double x0, y0, x1, y1;  // the group's box, tile device pixels
        cairo_t* parent;        // where the group is painted when it ends
        CairoSurface surface;
        CairoContext context;
    };
    const Affine& current() const { return transform_; }
    void set_matrix(const Affine& t);
    // The path as the current cairo path, under the current transform.
    void set_path(const Path& path);
    CoveragePaint coverage_paint(const renderer_core::Color& c, float alpha) const;
    // The band's own pixels, for paints that write them directly.
    BandPixels band_pixels() const;
    // The box far outlines are cut to: the same for every band of the tile.
    renderer_draw::DeviceBox outline_cut_box() const;
    // Paints by exact area coverage (area_fill.hpp), into the band's pixels.
    void paint_area(const AreaPaint& area, const renderer_core::Color& c, float alpha);
    bool paint_by_area(const FramePolygon& outline, const renderer_core::Color& c, float alpha);
    // Fills an outline in frame pixels (non-zero rule) through cairo.
    void paint_outline(const FramePolygon& outline, const renderer_core::Color& c, float alpha);
    cairo_t* cr_;
    double dx_, dy_;
    int width_, height_;
    int rows_begin_, rows_end_;
    Affine transform_;
    std::vector<Clip> clips_;
};

// Fills the image's rectangle (0, 0)-(width, height) of cr's user space with
// its pixels, bilinear, edges padded, tile by tile; where the image is
// upright its tiles meet without a seam.
void fill_with_image(cairo_t* cr, const renderer_core::RasterImage& image);

// Adds the rectangle (x, y, w, h) of cr's user space to its path; where it
// reaches beyond what cairo's fixed point holds, only its part near cr's
// clip, in device space. cr's matrix is as it was.
void add_rectangle(cairo_t* cr, double x, double y, double w, double h);

}  // namespace renderer_raster

#pragma once
// The drawing surface that the scene walker paints on. The raster renderer
// (cairo image surfaces) and the PDF renderer (cairo PDF surfaces) each
// implement it; everything they share - z order, group transforms, clip
// rectangles, shape paths, image placement and layers, text blocks and
// colours - lives in the walker, and only what differs lives here.
//
// Coordinates handed to a canvas are in the units of the current transform:
// the walker pushes each node's local transform before drawing it. The raster
// back end composes the stack itself and hands cairo the whole transform with
// every paint; a PDF back end can map push/pop to cairo_save, cairo_transform
// and cairo_restore. Both must refuse transforms that are not drawable, or a
// cairo context would enter its sticky error state.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "renderer_core/image_cache.hpp"
#include "renderer_core/render_path.hpp"
#include "renderer_core/scene.hpp"
#include "renderer_core/text_layout.hpp"

namespace renderer_draw {

// 2D affine transform mapping (x, y) to (a·x + c·y + e, b·x + d·y + f), in f32.
struct Affine {
    float a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;

    static Affine translate(float tx, float ty) { return {1, 0, 0, 1, tx, ty}; }
    static Affine scale(float sx, float sy) { return {sx, 0, 0, sy, 0, 0}; }
    static Affine rotate(float radians);

    // this · l: l applies first.
    Affine operator*(const Affine& l) const {
        return {a * l.a + c * l.b, b * l.a + d * l.b, a * l.c + c * l.d,
                b * l.c + d * l.d, a * l.e + c * l.f + e, b * l.e + d * l.f + f};
    }
    // Finite and far enough from singular that inverting it stays finite.
    bool is_drawable() const;
    friend bool operator==(const Affine&, const Affine&) = default;
};

// A path after the path-builder rules: every contour starts with a MoveTo,
// no Close follows a Close, all points finite, at least two commands.
using Path = std::vector<renderer_core::RenderPathCommand>;

// One block of premultiplied pixels in cairo's ARGB32 layout (the stored
// pixels of a renderer_core::RasterTile), row-major, stride 4 × width.
struct PixelView {
    const std::uint8_t* data = nullptr;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool opaque = false;  // every alpha is 255
};

// A decoded raster image, in tiles. `owner` keeps it alive for a canvas that
// uses its pixels after the call (a PDF document embeds each tile once and
// draws it in place); it may be empty.
struct RasterView {
    const renderer_core::RasterImage* image = nullptr;
    std::shared_ptr<const void> owner = {};
};

// The stored pixels of a tile.
inline PixelView tile_pixels(const renderer_core::RasterTile& tile) {
    return {tile.pixels.data(), tile.stored_width, tile.stored_height, tile.opaque};
}

// Where an image lies in the node's own units.
struct ImageBox {
    float scale_x = 1, scale_y = 1;    // node units per image pixel (or SVG user unit)
    float offset_x = 0, offset_y = 0;  // the image's top-left corner inside the node box
    float width = 0, height = 0;       // the node box
};

enum class EllipseForm {
    ConicArcs,   // (w, h/2) → (w/2, h) → (0, h/2) → (w/2, 0), quarter arcs of weight √2/2
    CubicArcs,   // (w, h/2) → (w/2, 0) → (0, h/2) → (w/2, h), cubics with k = 0.5522848
};

// The points where the two back ends treat the same scene differently.
struct CanvasRules {
    EllipseForm ellipse_form = EllipseForm::ConicArcs;
    bool ellipse_checks_size = true;           // else negative sizes draw mirrored
    bool invalid_clip_draws_unclipped = false; // else the group draws nothing
    double miter_limit = 4.0;                  // of the stroke joins, in half widths
};

// The composed transforms of the nodes being drawn, for back ends that hand
// cairo the whole transform with every paint.
class TransformStack {
public:
    explicit TransformStack(const Affine& base = {}) {
        stack_.reserve(16);
        stack_.push_back(base);
    }
    // Composes `local` onto the current transform (local applies first);
    // false, pushing nothing, when the result cannot be drawn with.
    bool push(const Affine& local) {
        const Affine t = stack_.back() * local;
        if (!t.is_drawable()) return false;
        stack_.push_back(t);
        return true;
    }
    void pop() { stack_.pop_back(); }
    const Affine& current() const { return stack_.back(); }
    // Draws what follows under `t`, whatever was pushed before.
    void place(const Affine& t) {
        stack_.resize(1);
        stack_[0] = t;
    }

private:
    std::vector<Affine> stack_;
};

// One glyph of a laid-out text block and its paints: filled, then stroked.
struct GlyphPaint {
    const renderer_core::GlyphOutline* glyph = nullptr;  // its shared shape and where it stands in its block
    float block_offset = 0;  // how far its block lies below the node's origin (current units)
    double left = 0, top = 0, right = 0, bottom = 0;  // the box of its shape's points, unplaced
    std::optional<renderer_core::Color> fill, stroke;
    float alpha = 0;  // as for fill_path
    float stroke_width = 0;
};

class Canvas {
public:
    virtual ~Canvas() = default;

    virtual const CanvasRules& rules() const = 0;

    // Composes `local` onto the current transform (local applies first).
    // Returns false, pushing nothing, when the result cannot be drawn with
    // (not finite or singular): the walker then skips the node.
    virtual bool push_transform(const Affine& local) = 0;
    virtual void pop_transform() = 0;

    // Clips what follows, until pop_clip, to the rectangle (current units).
    // Called only with a valid rectangle. Returns false, pushing nothing, when
    // nothing inside the rectangle can show: the walker then skips the children.
    virtual bool push_clip_rect(float left, float top, float right, float bottom) = 0;
    virtual void pop_clip() = 0;

    // Whether a fill of a path inside the box (left, top)-(right, bottom) of
    // the current units, and its stroke of `stroke_width` when given, could
    // change a pixel this canvas writes; false lets the walker skip building
    // them. The reach of a paint is written once, in paint_reach.hpp.
    virtual bool may_reach(float left, float top, float right, float bottom,
                           std::optional<float> stroke_width) const {
        (void)left, (void)top, (void)right, (void)bottom, (void)stroke_width;
        return true;
    }

    // Paints. `alpha` is the style's (or span's) alpha times the inherited
    // opacity, unclamped; colour validity and alpha rules are the back end's.
    virtual void fill_path(const Path& path, const renderer_core::Color& color, float alpha) = 0;
    virtual void stroke_path(const Path& path, const renderer_core::Color& color, float alpha,
                             float width) = 0;

    // A glyph of `layout` (which keeps its shape alive for a canvas that
    // draws later). By default its placed path (glyph_path) is handed to
    // fill_path and stroke_path.
    virtual void draw_glyph(const std::shared_ptr<const renderer_core::LaidOutText>& layout,
                            const GlyphPaint& glyph);

    // Images. `key` names the pixels (path, or path NUL "ora" NUL layer) for
    // back ends that keep converted images; `opacity` is unclamped. The
    // walker has checked that the image is non-empty and its tiles
    // consistent: each tile's pixels as large as its stored part, which
    // holds its cell and lies inside the image.
    virtual void draw_raster_image(std::string_view key, const RasterView& image, const ImageBox& box,
                                   float opacity) = 0;
    // An SVG document (kind Svg, never null) scaled by the box from its
    // natural size; a canvas that draws later keeps the pointer.
    virtual void draw_svg_image(const renderer_core::ImageResourcePtr& svg, const ImageBox& box,
                                float opacity) = 0;
};

}  // namespace renderer_draw

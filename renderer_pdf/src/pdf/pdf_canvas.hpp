#pragma once
// The PDF back end of the scene walker: one cairo context on a cairo PDF
// surface, one page at a time. Every drawing sets cairo's matrix from the
// composed transform, so nothing of one node's state reaches the next.

#include <optional>
#include <unordered_set>
#include <vector>

#include <cairo.h>

#include "pdf_image_cache.hpp"
#include "renderer_draw/canvas.hpp"

namespace renderer_pdf {

class PdfCanvas final : public renderer_draw::Canvas {
public:
    // `cr` draws on the page in page space: origin top-left, y down, points.
    // One canvas per page.
    PdfCanvas(cairo_t* cr, PdfImageCache& images);

    const renderer_draw::CanvasRules& rules() const override;
    bool push_transform(const renderer_draw::Affine& local) override { return transforms_.push(local); }
    void pop_transform() override { transforms_.pop(); }
    bool push_clip_rect(float left, float top, float right, float bottom) override;
    void pop_clip() override;
    void fill_path(const renderer_draw::Path& path, const renderer_core::Color& color, float alpha) override;
    void stroke_path(const renderer_draw::Path& path, const renderer_core::Color& color, float alpha,
                     float width) override;
    void draw_raster_image(std::string_view key, const renderer_draw::RasterView& image,
                           const renderer_draw::ImageBox& box, float opacity) override;
    void draw_svg_image(const renderer_core::ImageResourcePtr& svg, const renderer_draw::ImageBox& box,
                        float opacity) override;

private:
    const renderer_draw::Affine& current() const { return transforms_.current(); }
    void set_matrix(const renderer_draw::Affine& t);
    // Sets the current path (device space is kept within cairo's range) for
    // a fill, or for a stroke of `stroke_width` (user units): 0 for the path
    // as it is, else the half side of the box around the device origin it
    // was cut to; nothing when there is nothing left to draw.
    std::optional<double> set_path(const renderer_draw::Path& path, std::optional<double> stroke_width);
    // Draws an image of several tiles with a translucent seam from its
    // faded tiles.
    void draw_faded_tiles(const renderer_core::RasterImage& image, PdfImageCache::Entry& entry,
                          const cairo_matrix_t& m, float opacity);

    cairo_t* cr_;
    PdfImageCache& images_;
    // Images already drawn straight onto this page. cairo lists an image in
    // the page's resources once per drawing, which repeats a dictionary key;
    // later drawings go through a group of their own, with its own resources.
    std::unordered_set<cairo_surface_t*> drawn_on_page_;
    renderer_draw::TransformStack transforms_;
};

// Fills the page (0, 0)–(w, h) with the background colour.
void draw_background(cairo_t* cr, float w, float h, const renderer_core::Color& color);

}  // namespace renderer_pdf

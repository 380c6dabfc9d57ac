#include "pdf_canvas.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "device_range.hpp"
#include "pdf_paint.hpp"
#include "renderer_core/image_cache.hpp"
#include "renderer_draw/svg_draw.hpp"
#include "renderer_draw/cairo_path.hpp"
#include "support/log.hpp"

namespace renderer_pdf {

using renderer_core::Color;
using renderer_draw::Affine;
using renderer_draw::DeviceBox;
using renderer_draw::ImageBox;
using renderer_draw::Path;
using renderer_draw::RasterView;

namespace {

constexpr double kMiterLimit = 10.0;
// cairo draws no stroke of width 0, but writes this width as "0 w": PDF's
// thinnest line, one device pixel wide in every viewer.
constexpr double kHairlineWidth = 1e-20;

// cairo takes a matrix that is finite and invertible; anything else puts the
// context into its sticky error state and spoils the whole document.
bool is_usable(const cairo_matrix_t& m) {
    for (double v : {m.xx, m.yx, m.xy, m.yy, m.x0, m.y0}) {
        if (!std::isfinite(v)) return false;
    }
    const double det = m.xx * m.yy - m.yx * m.xy;
    return std::isfinite(det) && det != 0 && std::isfinite(1.0 / det);
}

void set_paint(cairo_t* cr, const Color& color, float alpha) {
    cairo_set_source_rgba(cr, channel_byte(color.r) / 255.0, channel_byte(color.g) / 255.0,
                          channel_byte(color.b) / 255.0, paint_opacity(color.a * alpha));
}

// Draws with `draw`, inside an opacity group when the opacity asks for one
// (or when `own_group` does).
template <typename Draw>
void with_opacity(cairo_t* cr, float opacity, bool own_group, Draw&& draw) {
    const bool translucent = needs_opacity_group(opacity);
    if (!translucent && !own_group) {
        draw();
        return;
    }
    cairo_push_group(cr);
    draw();
    cairo_pop_group_to_source(cr);
    if (translucent) {
        cairo_paint_with_alpha(cr, paint_opacity(opacity));
    } else {
        cairo_paint(cr);
    }
}

// The largest margin of a seam strip: a strip then still fits one cairo
// surface.
constexpr std::uint32_t kMaxSeamMargin = 4096;

// Image pixels a seam strip reaches to each side of the seam, for image
// pixels `points_per_pixel` points long: 4 points (a device pixel at 18
// dpi), in powers of two so that few sizes are embedded, and at most
// kMaxSeamMargin.
std::uint32_t seam_margin(double points_per_pixel) {
    constexpr double cover = 4;
    const double wanted = points_per_pixel > 0 ? std::ceil(cover / points_per_pixel) : kMaxSeamMargin;
    std::uint32_t margin = 2;
    while (margin < wanted && margin < kMaxSeamMargin) margin *= 2;
    return std::min(margin, kMaxSeamMargin);
}

// The box cut to `o` with a point to spare, so its edges inside `o` stay
// where they are.
DeviceBox cut_to(const DeviceBox& b, const DeviceBox& o) {
    return {std::max(b.x0, o.x0 - 1), std::max(b.y0, o.y0 - 1), std::min(b.x1, o.x1 + 1), std::min(b.y1, o.y1 + 1)};
}

}  // namespace

PdfCanvas::PdfCanvas(cairo_t* cr, PdfImageCache& images) : cr_(cr), images_(images) {
    cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_WINDING);
    cairo_set_line_cap(cr_, CAIRO_LINE_CAP_BUTT);
    cairo_set_line_join(cr_, CAIRO_LINE_JOIN_MITER);
    cairo_set_miter_limit(cr_, kMiterLimit);
}

const renderer_draw::CanvasRules& PdfCanvas::rules() const {
    static const renderer_draw::CanvasRules pdf_rules{renderer_draw::EllipseForm::CubicArcs, false, true, kMiterLimit};
    return pdf_rules;
}

void PdfCanvas::set_matrix(const Affine& t) {
    const cairo_matrix_t m = renderer_draw::to_cairo_matrix(t);
    cairo_set_matrix(cr_, &m);
}

std::optional<double> PdfCanvas::set_path(const Path& path, std::optional<double> stroke_width) {
    const cairo_matrix_t m = renderer_draw::to_cairo_matrix(current());
    cairo_new_path(cr_);
    const DeviceBox clip = renderer_draw::device_clip(cr_);
    if (within_box(path, m, writable_box(clip))) {
        cairo_set_matrix(cr_, &m);
        renderer_draw::append_path(cr_, path);
        return 0.0;
    }
    // Far beyond the page: lines are cut near it; curves are flattened
    // first, finely where they or their stroke can reach the visible part
    // of the page. The pen's reach on the device: its half width stretched
    // at most by the matrix's norm, a miter join as far as the limit; and a
    // device pixel of a coarse view.
    const double norm = std::sqrt(m.xx * m.xx + m.yx * m.yx + m.xy * m.xy + m.yy * m.yy);
    const double margin = (stroke_width ? *stroke_width / 2 * norm * kMiterLimit : 0) + 2;
    if (!std::isfinite(margin)) return std::nullopt;
    std::optional<std::vector<Contour>> contours = device_contours(path, m);
    if (!contours) {
        const DeviceBox near{clip.x0 - margin, clip.y0 - margin, clip.x1 + margin, clip.y1 + margin};
        contours = flattened_contours(path, m, near);
        if (!contours) return std::nullopt;
    }
    // Cut where the shape, or a stroke's pen, still cannot reach the visible
    // part, so that what readers (and cairo, around a stroke's cut) make of
    // it stays in their range.
    const double reach = std::max({std::abs(clip.x0), std::abs(clip.x1), std::abs(clip.y0), std::abs(clip.y1)});
    const double limit = std::min(kDeviceLimit, reach + margin);
    const std::vector<Contour> cut = stroke_width ? clip_for_stroke(*contours, limit) : clip_for_fill(*contours, limit);
    if (cut.empty()) return std::nullopt;
    cairo_identity_matrix(cr_);
    append_device_contours(cr_, cut);
    // The path stays in device space; the stroke pen follows the matrix.
    cairo_set_matrix(cr_, &m);
    return limit;
}

bool PdfCanvas::push_clip_rect(float left, float top, float right, float bottom) {
    cairo_save(cr_);
    const Path rect{renderer_core::MoveTo{left, top}, renderer_core::LineTo{right, top},
                    renderer_core::LineTo{right, bottom}, renderer_core::LineTo{left, bottom},
                    renderer_core::Close{}};
    if (!set_path(rect, std::nullopt)) cairo_new_path(cr_);  // nothing of it within reach: clip everything
    cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_WINDING);
    cairo_clip(cr_);
    return true;
}

void PdfCanvas::pop_clip() { cairo_restore(cr_); }

void PdfCanvas::fill_path(const Path& path, const Color& color, float alpha) {
    if (!set_path(path, std::nullopt)) return;
    set_paint(cr_, color, alpha);
    cairo_fill(cr_);
}

void PdfCanvas::stroke_path(const Path& path, const Color& color, float alpha, float width) {
    // A negative or non-finite width would reach the document as an invalid
    // line width; only the stroke is dropped.
    if (!(width >= 0.0f) || !std::isfinite(width)) return;
    const double line_width = width == 0.0f ? kHairlineWidth : double(width);
    const std::optional<double> extent = set_path(path, line_width);
    if (!extent) return;
    cairo_set_line_width(cr_, line_width);
    cairo_set_miter_limit(cr_, kMiterLimit);
    set_paint(cr_, color, alpha);
    // cairo takes a stroke with mitred joins to reach √2 × the miter limit
    // × its width past its path, and leaves out one of a cut path whose
    // reach so taken passes its range. A pen that wide bevels its joins
    // instead: the two differ only where the path turns sharply within the
    // pen's reach of the page (the joins of a flattened curve turn little).
    const cairo_matrix_t m = renderer_draw::to_cairo_matrix(current());
    const double stretch = std::max(std::hypot(m.xx, m.xy), std::hypot(m.yy, m.yx));
    const bool bevel = *extent > 0 && *extent + std::sqrt(2.0) * kMiterLimit * line_width * stretch >= kDeviceLimit;
    if (bevel) cairo_set_line_join(cr_, CAIRO_LINE_JOIN_BEVEL);
    cairo_stroke(cr_);
    if (bevel) cairo_set_line_join(cr_, CAIRO_LINE_JOIN_MITER);
}

void PdfCanvas::draw_raster_image(std::string_view key, const RasterView& view, const ImageBox& box,
                                  float opacity) {
    const renderer_core::RasterImage& image = *view.image;
    const float width = float(image.width) * box.scale_x;
    const float height = float(image.height) * box.scale_y;
    if (!std::isfinite(width) || !std::isfinite(height) || !(width > 0) || !(height > 0)) return;
    cairo_matrix_t m = renderer_draw::to_cairo_matrix(current() * Affine::translate(box.offset_x, box.offset_y));
    cairo_matrix_t stretch;
    cairo_matrix_init_scale(&stretch, double(width) / image.width, double(height) / image.height);
    cairo_matrix_multiply(&m, &stretch, &m);
    if (!is_usable(m)) return;
    PdfImageCache::Entry& entry = images_.get(key, view);
    const PdfImageCache::Tiles& tiles = entry.tiles();
    if (tiles.empty()) return;
    cairo_save(cr_);
    if (tiles.size() == 1) {
        const bool repeated = !drawn_on_page_.insert(tiles[0].surface.get()).second;
        cairo_set_matrix(cr_, &m);
        with_opacity(cr_, opacity, repeated, [&] {
            cairo_set_source_surface(cr_, tiles[0].surface.get(), 0, 0);
            cairo_paint(cr_);
        });
        cairo_restore(cr_);
        return;
    }
    if (entry.translucent_seam(image)) {
        draw_faded_tiles(image, entry, m, opacity);
        cairo_restore(cr_);
        return;
    }
    // Every seam is opaque here. Tile by tile, in order, each under a clip
    // that starts at its cell. A viewer anti-aliases the clip's edge where
    // it falls inside a device pixel; each tile therefore shows its last
    // column (or row), the pixel it keeps of its neighbour, under that
    // neighbour's edge, so the edge lies over the same colour and leaves no
    // seam.
    // That still lets the page show through where a seam falls inside a
    // device pixel that is many image pixels wide (a large image shown
    // small): there copies of the pixels around each opaque seam lie under
    // the tiles, wide enough to cover a device pixel of a page shown at a
    // quarter of its size or more.
    // Tiles wholly outside the page or the clip are left out: far ones would
    // lie beyond the coordinates cairo can hold.
    const DeviceBox visible = renderer_draw::device_clip(cr_);
    const bool upright = m.xy == 0 && m.yx == 0;
    struct Shown {
        std::size_t tile;
        double x, y, w, h;  // the clip, in image pixels
        DeviceBox device;   // the clip on the device, cut to the visible part
    };
    std::vector<Shown> shown;
    bool repeated = false;
    for (std::size_t i = 0; i < tiles.size(); ++i) {
        const renderer_core::RasterTile& t = image.tiles[i];
        const double right = tiles[i].reach_right ? t.stored_right() : t.right();
        const double bottom = tiles[i].reach_down ? t.stored_bottom() : t.bottom();
        const DeviceBox device = renderer_draw::device_box(m, t.x, t.y, right - t.x, bottom - t.y);
        if (!device.meets(visible)) continue;
        shown.push_back({i, double(t.x), double(t.y), right - t.x, bottom - t.y, cut_to(device, visible)});
        if (!drawn_on_page_.insert(tiles[i].surface.get()).second) repeated = true;
    }
    if (shown.empty()) {
        cairo_restore(cr_);
        return;
    }
    std::vector<const PdfImageCache::Strip*> strips;
    for (const PdfImageCache::Strip& strip :
         entry.seam_strips(image, seam_margin(std::hypot(m.xx, m.yx)), seam_margin(std::hypot(m.xy, m.yy)))) {
        const double w = cairo_image_surface_get_width(strip.surface.get());
        const double h = cairo_image_surface_get_height(strip.surface.get());
        if (!renderer_draw::device_box(m, strip.x, strip.y, w, h).meets(visible)) continue;
        strips.push_back(&strip);
        if (!drawn_on_page_.insert(strip.surface.get()).second) repeated = true;
    }
    cairo_set_matrix(cr_, &m);
    with_opacity(cr_, opacity, repeated, [&] {
        for (const PdfImageCache::Strip* strip : strips) {
            cairo_set_source_surface(cr_, strip->surface.get(), strip->x, strip->y);
            cairo_paint(cr_);
        }
        for (const Shown& s : shown) {
            const renderer_core::RasterTile& t = image.tiles[s.tile];
            cairo_save(cr_);
            if (upright) {
                cairo_identity_matrix(cr_);
                cairo_rectangle(cr_, s.device.x0, s.device.y0, s.device.x1 - s.device.x0, s.device.y1 - s.device.y0);
                cairo_set_matrix(cr_, &m);
            } else {
                cairo_rectangle(cr_, s.x, s.y, s.w, s.h);
            }
            cairo_clip(cr_);
            cairo_set_source_surface(cr_, tiles[s.tile].surface.get(), t.stored_x, t.stored_y);
            cairo_paint(cr_);
            cairo_restore(cr_);
        }
    });
    cairo_restore(cr_);
}

void PdfCanvas::draw_faded_tiles(const renderer_core::RasterImage& image, PdfImageCache::Entry& entry,
                                 const cairo_matrix_t& m, float opacity) {
    // A viewer covers a device pixel that the edge of a translucent part
    // crosses partly from each side, and two translucent parts do not add
    // up to the pixel drawn whole: wherever the edge falls, at whatever
    // resolution. Faded tiles have no such edge inside the image; where they
    // meet, each gives its share of the pixels.
    const PdfImageCache::Strips& faded = entry.faded_tiles(image);
    const DeviceBox visible = renderer_draw::device_clip(cr_);
    const bool upright = m.xy == 0 && m.yx == 0;
    struct Shown {
        const PdfImageCache::Strip* tile;
        DeviceBox device;  // cut to the visible part
    };
    std::vector<Shown> shown;
    bool repeated = false;
    for (const PdfImageCache::Strip& f : faded) {
        const double w = cairo_image_surface_get_width(f.surface.get());
        const double h = cairo_image_surface_get_height(f.surface.get());
        const DeviceBox device = renderer_draw::device_box(m, f.x, f.y, w, h);
        if (!device.meets(visible)) continue;
        shown.push_back({&f, cut_to(device, visible)});
        if (!drawn_on_page_.insert(f.surface.get()).second) repeated = true;
    }
    if (shown.empty()) return;
    cairo_set_matrix(cr_, &m);
    with_opacity(cr_, opacity, repeated, [&] {
        for (const Shown& s : shown) {
            cairo_save(cr_);
            // Far parts of an upright tile are cut off on the device, a
            // point outside what can be seen: they would lie beyond the
            // coordinates cairo can hold.
            if (upright) {
                cairo_identity_matrix(cr_);
                cairo_rectangle(cr_, s.device.x0, s.device.y0, s.device.x1 - s.device.x0, s.device.y1 - s.device.y0);
                cairo_clip(cr_);
                cairo_set_matrix(cr_, &m);
            }
            cairo_set_source_surface(cr_, s.tile->surface.get(), s.tile->x, s.tile->y);
            cairo_paint(cr_);
            cairo_restore(cr_);
        }
    });
}

void PdfCanvas::draw_svg_image(const renderer_core::ImageResourcePtr& svg_ptr, const ImageBox& box, float opacity) {
    const renderer_core::ImageResource& svg = *svg_ptr;
    const auto* content = std::get_if<renderer_core::SvgContent>(&svg.content);
    if (content == nullptr || !content->tree) return;
    const float width = svg.size.width * box.scale_x;
    const float height = svg.size.height * box.scale_y;
    if (!std::isfinite(width) || !std::isfinite(height) || !(width > 0) || !(height > 0)) return;
    const cairo_matrix_t m =
        renderer_draw::to_cairo_matrix(current() * Affine::translate(box.offset_x, box.offset_y));
    if (!is_usable(m)) return;
    cairo_save(cr_);
    cairo_set_matrix(cr_, &m);
    support::Result<void> drawn;
    with_opacity(cr_, opacity, false, [&] { drawn = renderer_draw::draw_svg(*content->tree, cr_, width, height); });
    cairo_restore(cr_);
    if (!drawn) QS_LOG(Warn, "renderer_pdf", support::format_message("SVG re-parse for PDF failed: {}", drawn.error()));
}

void draw_background(cairo_t* cr, float w, float h, const Color& color) {
    cairo_identity_matrix(cr);
    cairo_new_path(cr);
    cairo_rectangle(cr, 0, 0, w, h);
    set_paint(cr, color, 1.0f);
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
    // cairo leaves out a paint it takes for invisible (opacity below about
    // 1/256). Under "lighten" it still writes the rectangle, with opacity 0
    // and black in place of the colour; lightening with black changes
    // nothing, so the page looks the same and always has its background.
    const bool invisible = paint_opacity(color.a) < 1.0f / 256;
    if (invisible) cairo_set_operator(cr, CAIRO_OPERATOR_LIGHTEN);
    cairo_fill(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
}

}  // namespace renderer_pdf

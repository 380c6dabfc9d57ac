#include "renderer_draw/svg_draw.hpp"

#include <cmath>

#include <librsvg/rsvg.h>

#include "renderer_core/svg_handle.hpp"

namespace renderer_draw {

support::Result<void> draw_svg(const renderer_core::SvgDocument& doc, cairo_t* cr, double width, double height) {
    if (!std::isfinite(width) || !std::isfinite(height) || !(width > 0) || !(height > 0)) return {};
    auto handle = renderer_core::svg_handle_for_drawing(doc);
    if (!handle) return std::unexpected(std::move(handle.error()));
    const renderer_core::ImageSize natural = renderer_core::svg_natural_size(doc);
    cairo_save(cr);
    cairo_scale(cr, width / natural.width, height / natural.height);
    RsvgRectangle viewport{0, 0, natural.width, natural.height};
    GError* err = nullptr;
    const gboolean ok = rsvg_handle_render_document(*handle, cr, &viewport, &err);
    cairo_restore(cr);
    if (!ok) {
        std::string text = err && err->message ? err->message : "cannot render SVG";
        if (err) g_error_free(err);
        return std::unexpected(std::move(text));
    }
    return {};
}

}  // namespace renderer_draw

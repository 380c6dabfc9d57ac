#include "renderer_draw/svg_draw.hpp"

#include <cmath>
#include <string>

#include <librsvg/rsvg.h>

#include "renderer_core/svg_handle.hpp"

namespace renderer_draw {
namespace {

// A context drawing on cr's current target with cr's clip, or null when the
// target is not an image surface or the clip is not a list of device
// rectangles.
cairo_t* context_beside(cairo_t* cr) {
    if (cairo_surface_get_type(cairo_get_group_target(cr)) != CAIRO_SURFACE_TYPE_IMAGE) return nullptr;
    cairo_save(cr);
    cairo_identity_matrix(cr);
    cairo_rectangle_list_t* clip = cairo_copy_clip_rectangle_list(cr);
    cairo_restore(cr);
    if (clip->status != CAIRO_STATUS_SUCCESS) {
        cairo_rectangle_list_destroy(clip);
        return nullptr;
    }
    cairo_t* own = cairo_create(cairo_get_group_target(cr));
    for (int i = 0; i < clip->num_rectangles; ++i) {
        const cairo_rectangle_t& r = clip->rectangles[i];
        cairo_rectangle(own, r.x, r.y, r.width, r.height);
    }
    cairo_rectangle_list_destroy(clip);
    cairo_clip(own);
    cairo_matrix_t m;
    cairo_get_matrix(cr, &m);
    cairo_set_matrix(own, &m);
    cairo_set_antialias(own, cairo_get_antialias(cr));
    return own;
}

support::Result<void> render_document(RsvgHandle* handle, cairo_t* cr, renderer_core::ImageSize natural,
                                      double width, double height) {
    cairo_scale(cr, width / natural.width, height / natural.height);
    RsvgRectangle viewport{0, 0, natural.width, natural.height};
    GError* err = nullptr;
    if (!rsvg_handle_render_document(handle, cr, &viewport, &err)) {
        std::string text = err && err->message ? err->message : "cannot render SVG";
        if (err) g_error_free(err);
        return std::unexpected(std::move(text));
    }
    if (cairo_status(cr) != CAIRO_STATUS_SUCCESS) return std::unexpected(std::string(cairo_status_to_string(cairo_status(cr))));
    return {};
}

}  // namespace

support::Result<void> draw_svg(const renderer_core::SvgDocument& doc, cairo_t* cr, double width, double height) {
    if (!std::isfinite(width) || !std::isfinite(height) || !(width > 0) || !(height > 0)) return {};
    auto handle = renderer_core::svg_handle_for_drawing(doc);
    if (!handle) return std::unexpected(std::move(handle.error()));
    const renderer_core::ImageSize natural = renderer_core::svg_natural_size(doc);
    // librsvg leaves the group stack of the context it draws on unbalanced
    // when it stops partway (at its reference limit, for one: it pops a
    // group it never pushed). It therefore draws through a context of its
    // own, so cr's groups and saved states stay as the caller left them. On
    // an image surface that context draws in place.
    if (cairo_t* own = context_beside(cr)) {
        auto drawn = render_document(*handle, own, natural, width, height);
        cairo_destroy(own);
        return drawn;
    }
    // Vector targets (PDF) and clips that are not rectangles: drawn into a
    // recording, replayed through cr only when the whole document rendered.
    cairo_surface_t* recording = cairo_recording_surface_create(CAIRO_CONTENT_COLOR_ALPHA, nullptr);
    cairo_t* rec = cairo_create(recording);
    cairo_matrix_t m;
    cairo_get_matrix(cr, &m);
    cairo_set_matrix(rec, &m);
    auto drawn = render_document(*handle, rec, natural, width, height);
    cairo_destroy(rec);
    if (drawn) {
        cairo_save(cr);
        cairo_identity_matrix(cr);
        cairo_set_source_surface(cr, recording, 0, 0);
        cairo_paint(cr);
        cairo_restore(cr);
    }
    cairo_surface_destroy(recording);
    return drawn;
}

}  // namespace renderer_draw

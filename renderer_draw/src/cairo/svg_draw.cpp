#include "renderer_draw/svg_draw.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include <librsvg/rsvg.h>

#include "renderer_core/svg_handle.hpp"

namespace renderer_draw {
namespace {

// Scales librsvg is handed stay within these, so that its reciprocals,
// products and surface sizes of them are finite and above 0.
constexpr double kMinScale = 1e-100;
constexpr double kMaxScale = 1e100;
// Past this many pixels on a side, a document that draws through surfaces
// of librsvg's own is handed only the part that can be seen: a surface of
// the whole would take gigabytes, and past 32,767 cairo refuses it (the
// element is lost).
constexpr double kWholeSide = 8192;
// The part handed over is widened to whole tiles of this many pixels, so
// that the bands of one frame share it, and by this many more where a
// filter may read beyond the pixels it makes (a blur of up to a third of
// that reach draws as in the whole).
constexpr double kPartTile = 256;
constexpr double kFilterReach = 512;

struct Extent {
    double x0, y0, x1, y1;
};

// The device rectangle cr can still draw into.
Extent clip_extent(cairo_t* cr) {
    Extent e{};
    cairo_save(cr);
    cairo_identity_matrix(cr);
    cairo_clip_extents(cr, &e.x0, &e.y0, &e.x1, &e.y1);
    cairo_restore(cr);
    return e;
}

Extent transformed(const cairo_matrix_t& m, const Extent& e) {
    double xs[4] = {e.x0, e.x1, e.x0, e.x1}, ys[4] = {e.y0, e.y0, e.y1, e.y1};
    Extent out{INFINITY, INFINITY, -INFINITY, -INFINITY};
    for (int i = 0; i < 4; ++i) {
        cairo_matrix_transform_point(&m, &xs[i], &ys[i]);
        out = {std::min(out.x0, xs[i]), std::min(out.y0, ys[i]), std::max(out.x1, xs[i]), std::max(out.y1, ys[i])};
    }
    return out;
}

bool within_scale(double s) { return s > kMinScale && s < kMaxScale; }

// A matrix under which librsvg's surfaces are sound: a scale up each axis
// with a translation. (librsvg sizes and places its surfaces by the matrix's
// column sums, which only such a matrix gives as its scale.)
bool upright(const cairo_matrix_t& m) {
    return m.xy == 0 && m.yx == 0 && within_scale(m.xx) && within_scale(m.yy) && std::isfinite(m.x0) &&
           std::isfinite(m.y0);
}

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

support::Result<void> render(RsvgHandle* handle, cairo_t* cr, double width, double height) {
    RsvgRectangle viewport{0, 0, width, height};
    GError* err = nullptr;
    if (!rsvg_handle_render_document(handle, cr, &viewport, &err)) {
        std::string text = err && err->message ? err->message : "cannot render SVG";
        if (err) g_error_free(err);
        return std::unexpected(std::move(text));
    }
    if (cairo_status(cr) != CAIRO_STATUS_SUCCESS) return std::unexpected(std::string(cairo_status_to_string(cairo_status(cr))));
    return {};
}

// The pixel range [first, last) of the document's side of `size` pixels
// from its origin at `origin` that the device range [lo, hi) shows, widened
// by `reach` and to whole tiles: never empty, so that what the document
// draws beyond its box still draws.
std::pair<double, double> seen_range(double origin, double size, double lo, double hi, double reach) {
    const double whole = std::max(1.0, std::ceil(size));
    double first = std::floor((lo - reach - origin) / kPartTile) * kPartTile;
    double last = std::ceil((hi + reach - origin) / kPartTile) * kPartTile;
    if (!std::isfinite(first) || first < 0) first = 0;
    if (!std::isfinite(last) || last > whole) last = whole;
    first = std::min(first, whole - 1);
    last = std::max(last, first + 1);
    return {first, last};
}

// Draws the document with cr's matrix (document units to device), which is
// upright. A document too large to go whole is handed over as the part the
// device extent `seen` shows, at whole pixels from the document's origin, so
// that librsvg's surfaces keep the pixel grid they have for the whole.
support::Result<void> draw_upright(const renderer_core::SvgDocument& doc, RsvgHandle* whole, cairo_t* cr,
                                   renderer_core::ImageSize natural, const Extent& seen) {
    cairo_matrix_t m;
    cairo_get_matrix(cr, &m);
    const double w = natural.width * m.xx, h = natural.height * m.yy;
    if (w <= kWholeSide && h <= kWholeSide) return render(whole, cr, natural.width, natural.height);
    const double reach = renderer_core::svg_filters(doc) ? kFilterReach : 0;
    const auto [x0, x1] = seen_range(m.x0, w, seen.x0, seen.x1, reach);
    const auto [y0, y1] = seen_range(m.y0, h, seen.y0, seen.y1, reach);
    const renderer_core::SvgPart part{x0 / m.xx, y0 / m.yy, (x1 - x0) / m.xx, (y1 - y0) / m.yy};
    auto handle = renderer_core::svg_part_handle_for_drawing(doc, part);
    if (!handle) return std::unexpected(std::move(handle.error()));
    const cairo_matrix_t at{m.xx, 0, 0, m.yy, m.x0 + x0, m.y0 + y0};
    cairo_save(cr);
    cairo_set_matrix(cr, &at);
    auto drawn = render(*handle, cr, part.width, part.height);
    cairo_restore(cr);
    return drawn;
}

// Draws the document with cr's matrix (document units to device space).
// librsvg begins a drawing that goes through surfaces of its own only under
// an upright matrix; under any other it draws into a recording at the
// upright scale of the matrix's columns, replayed through the rest.
support::Result<void> draw_document(const renderer_core::SvgDocument& doc, RsvgHandle* whole, cairo_t* cr,
                                    renderer_core::ImageSize natural, const Extent& seen) {
    if (!renderer_core::svg_draws_through_groups(doc)) return render(whole, cr, natural.width, natural.height);
    cairo_matrix_t m;
    cairo_get_matrix(cr, &m);
    if (upright(m)) return draw_upright(doc, whole, cr, natural, seen);
    const double kx = std::hypot(m.xx, m.yx), ky = std::hypot(m.xy, m.yy);
    if (!within_scale(kx) || !within_scale(ky) || !std::isfinite(m.x0) || !std::isfinite(m.y0)) return {};
    const cairo_matrix_t inverse_scale{1 / kx, 0, 0, 1 / ky, 0, 0};
    cairo_matrix_t rest;
    cairo_matrix_multiply(&rest, &inverse_scale, &m);
    cairo_matrix_t back = rest;
    if (cairo_matrix_invert(&back) != CAIRO_STATUS_SUCCESS) return {};

    cairo_surface_t* recording = cairo_recording_surface_create(CAIRO_CONTENT_COLOR_ALPHA, nullptr);
    cairo_t* rec = cairo_create(recording);
    cairo_scale(rec, kx, ky);
    cairo_set_antialias(rec, cairo_get_antialias(cr));
    auto drawn = draw_upright(doc, whole, rec, natural, transformed(back, seen));
    cairo_destroy(rec);
    cairo_save(cr);
    cairo_set_matrix(cr, &rest);
    cairo_set_source_surface(cr, recording, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
    cairo_surface_destroy(recording);
    return drawn;
}

}  // namespace

support::Result<void> draw_svg(const renderer_core::SvgDocument& doc, cairo_t* cr, double width, double height) {
    if (!std::isfinite(width) || !std::isfinite(height) || !(width > 0) || !(height > 0)) return {};
    auto handle = renderer_core::svg_handle_for_drawing(doc);
    if (!handle) return std::unexpected(std::move(handle.error()));
    const renderer_core::ImageSize natural = renderer_core::svg_natural_size(doc);
    const Extent seen = clip_extent(cr);
    // librsvg leaves the group stack of the context it draws on unbalanced
    // when it stops partway (at its reference limit, for one: it pops a
    // group it never pushed). It therefore draws through a context of its
    // own, so cr's groups and saved states stay as the caller left them. On
    // an image surface that context draws in place.
    if (cairo_t* own = context_beside(cr)) {
        cairo_scale(own, width / natural.width, height / natural.height);
        auto drawn = draw_document(doc, *handle, own, natural, seen);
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
    cairo_scale(rec, width / natural.width, height / natural.height);
    auto drawn = draw_document(doc, *handle, rec, natural, seen);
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

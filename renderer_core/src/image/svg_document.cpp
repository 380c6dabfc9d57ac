#include "svg_document.hpp"

#include <algorithm>
#include <cmath>

#include <gio/gio.h>
#include <librsvg/rsvg.h>

#include "svg_draw.hpp"

namespace renderer_core {

namespace {

// CSS pixels: what an SVG length in in, mm or pt is measured against.
constexpr double kSvgDpi = 96.0;

std::string take_error(GError* err, const char* fallback) {
    std::string text = err && err->message ? err->message : fallback;
    if (err) g_error_free(err);
    return text;
}

support::Result<RsvgHandle*> parse_handle(std::span<const std::uint8_t> bytes) {
    // No base file: the document cannot pull in other files.
    GInputStream* stream = g_memory_input_stream_new_from_data(bytes.data(), static_cast<gssize>(bytes.size()), nullptr);
    GError* err = nullptr;
    RsvgHandle* handle = rsvg_handle_new_from_stream_sync(stream, nullptr, RSVG_HANDLE_FLAGS_NONE, nullptr, &err);
    g_object_unref(stream);
    if (!handle) return std::unexpected(take_error(err, "cannot parse SVG"));
    rsvg_handle_set_dpi(handle, kSvgDpi);
    return handle;
}

// The document size: width and height in pixels, or the viewBox size when
// they are relative or absent. Nothing when neither gives a usable size.
std::optional<ImageSize> document_size(RsvgHandle* handle) {
    double w = 0, h = 0;
    if (!rsvg_handle_get_intrinsic_size_in_pixels(handle, &w, &h)) {
        gboolean has_width = FALSE, has_height = FALSE, has_viewbox = FALSE;
        RsvgLength width{}, height{};
        RsvgRectangle viewbox{};
        rsvg_handle_get_intrinsic_dimensions(handle, &has_width, &width, &has_height, &height, &has_viewbox, &viewbox);
        if (!has_viewbox) return std::nullopt;
        w = viewbox.width;
        h = viewbox.height;
    }
    auto fw = static_cast<float>(w), fh = static_cast<float>(h);
    if (!std::isfinite(fw) || !std::isfinite(fh) || !(fw > 0) || !(fh > 0)) return std::nullopt;
    return ImageSize{fw, fh};
}

}  // namespace

SvgDocument::SvgDocument(SvgSource source, std::optional<SvgLayerMap> layers, FontDatabaseHandle fonts,
                         ImageSize size, RsvgHandle* first)
    : source_(std::move(source)), layers_(std::move(layers)), fonts_(std::move(fonts)), size_(size) {
    handles_.push_back({std::this_thread::get_id(), first});
}

SvgDocument::~SvgDocument() {
    for (const ThreadHandle& h : handles_) g_object_unref(h.handle);
}

support::Result<std::shared_ptr<const SvgDocument>> SvgDocument::parse(SvgSource source,
                                                                       std::optional<SvgLayerMap> layers) {
    Resources::get();
    FontDatabaseHandle fonts = current_font_database();
    auto handle = parse_handle(*source);
    if (!handle) return std::unexpected(std::move(handle.error()));
    std::optional<ImageSize> size = document_size(*handle);
    if (!size) {
        g_object_unref(*handle);
        return std::unexpected(std::string("SVG has no usable size"));
    }
    return std::shared_ptr<const SvgDocument>(new SvgDocument(std::move(source), std::move(layers), std::move(fonts), *size, *handle));
}

support::Result<RsvgHandle*> SvgDocument::handle_for_this_thread() const {
    const std::thread::id me = std::this_thread::get_id();
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(handles_.begin(), handles_.end(), [&](const ThreadHandle& h) { return h.thread == me; });
        if (it != handles_.end()) return it->handle;
    }
    // Parsed outside the lock; only this thread can add an entry for itself.
    auto handle = parse_handle(*source_);
    if (!handle) return handle;
    std::lock_guard lock(mutex_);
    handles_.push_back({me, *handle});
    return *handle;
}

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

support::Result<void> render_document(RsvgHandle* handle, cairo_t* cr, ImageSize natural, double width,
                                      double height) {
    cairo_scale(cr, width / natural.width, height / natural.height);
    RsvgRectangle viewport{0, 0, natural.width, natural.height};
    GError* err = nullptr;
    if (!rsvg_handle_render_document(handle, cr, &viewport, &err)) return std::unexpected(take_error(err, "cannot render SVG"));
    if (cairo_status(cr) != CAIRO_STATUS_SUCCESS) return std::unexpected(std::string(cairo_status_to_string(cairo_status(cr))));
    return {};
}

}  // namespace

support::Result<void> draw_svg(const SvgDocument& doc, cairo_t* cr, double width, double height) {
    if (!std::isfinite(width) || !std::isfinite(height) || !(width > 0) || !(height > 0)) return {};
    auto handle = doc.handle_for_this_thread();
    if (!handle) return std::unexpected(std::move(handle.error()));
    use_font_database_for_svg(doc.font_database());
    // librsvg leaves the group stack of the context it draws on unbalanced
    // when it stops partway (at its reference limit, for one: it pops a
    // group it never pushed). It therefore draws through a context of its
    // own, so cr's groups and saved states stay as the caller left them. On
    // an image surface that context draws in place.
    if (cairo_t* own = context_beside(cr)) {
        auto drawn = render_document(*handle, own, doc.size(), width, height);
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
    auto drawn = render_document(*handle, rec, doc.size(), width, height);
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

}  // namespace renderer_core

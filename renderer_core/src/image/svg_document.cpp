/*
 * Parses SVG sources with librsvg into a shared SvgDocument that keeps a librsvg handle for each
 * thread that draws it. A handle is used only by the thread that made it. The handles_ and parts_
 * lists are guarded by mutex_, and every handle in them is released in the destructor. parse makes
 * the first handle on the calling thread, and other threads parse their own on first use. The free
 * functions at the end fetch a thread's handle and switch to the document's font database before
 * drawing.
 */
#include "svg_document.hpp"

#include <algorithm>
#include <cmath>

#include <gio/gio.h>
#include <librsvg/rsvg.h>

#include "renderer_core/svg_handle.hpp"

namespace renderer_core {

namespace {

// CSS pixels: what an SVG length in in, mm or pt is measured against.
constexpr double kSvgDpi = 96.0;

// Frees err whatever it holds and returns its message, or fallback when there is none.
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
    // The parse is synchronous, so the stream is not needed once it returns.
    g_object_unref(stream);
    if (!handle) return std::unexpected(take_error(err, "cannot parse SVG"));
    // Set after parsing; it changes how sizes in absolute units convert to pixels, which
    // document_size reads next.
    rsvg_handle_set_dpi(handle, kSvgDpi);
    return handle;
}

// The document size: width and height in pixels, or the viewBox size when
// they are relative or absent. Nothing when neither gives a usable size.
std::optional<ImageSize> document_size(RsvgHandle* handle) {
    double w = 0, h = 0;
    // Fails when width or height cannot be resolved to pixels, for instance percentages. The
    // viewBox size is then used instead.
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
    // The cast to float can turn a huge finite double into infinity, so finiteness is checked
    // after it. !(fw > 0) also rejects NaN.
    if (!std::isfinite(fw) || !std::isfinite(fh) || !(fw > 0) || !(fh > 0)) return std::nullopt;
    return ImageSize{fw, fh};
}

}  // namespace

SvgDocument::SvgDocument(SvgSource source, std::optional<SvgLayerMap> layers, FontDatabaseHandle fonts,
                         ImageSize size, RsvgHandle* first)
    : source_(std::move(source)), layers_(std::move(layers)), fonts_(std::move(fonts)), size_(size),
      surfaces_(image_detail::svg_surface_use(*source_)) {
    // The handle from parse belongs to the thread that called it.
    handles_.push_back({std::this_thread::get_id(), first});
}

SvgDocument::~SvgDocument() {
    // Handles returned to any thread become invalid here.
    for (const ThreadHandle& h : handles_) g_object_unref(h.handle);
    for (const ThreadPart& p : parts_) g_object_unref(p.handle);
}

support::Result<std::shared_ptr<const SvgDocument>> SvgDocument::parse(SvgSource source,
                                                                       std::optional<SvgLayerMap> layers) {
    // Throws before Resources::init(), as the header states.
    Resources::get();
    FontDatabaseHandle fonts = current_font_database();
    auto handle = parse_handle(*source);
    if (!handle) return std::unexpected(std::move(handle.error()));
    std::optional<ImageSize> size = document_size(*handle);
    if (!size) {
        // No document owns this handle yet, so it is released here.
        g_object_unref(*handle);
        return std::unexpected(std::string("SVG has no usable size"));
    }
    // The constructor is private, so std::make_shared cannot reach it.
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
    // On failure nothing is recorded, so the next call parses again.
    if (!handle) return handle;
    std::lock_guard lock(mutex_);
    handles_.push_back({me, *handle});
    return *handle;
}

support::Result<RsvgHandle*> SvgDocument::part_handle_for_this_thread(const SvgPart& part) const {
    const std::thread::id me = std::this_thread::get_id();
    auto mine = [&](const ThreadPart& p) { return p.thread == me; };
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(parts_.begin(), parts_.end(), mine);
        // Each thread keeps one part handle. It is reused only for the same part; asking for
        // another part rebuilds it.
        if (it != parts_.end() && it->part == part) return it->handle;
    }
    std::optional<std::vector<std::uint8_t>> bytes = image_detail::svg_part_source(*source_, size_, part);
    if (!bytes) return std::unexpected(std::string("cannot read SVG"));
    auto handle = parse_handle(*bytes);
    if (!handle) return handle;
    RsvgHandle* dropped = nullptr;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(parts_.begin(), parts_.end(), mine);
        if (it == parts_.end()) {
            parts_.push_back({me, part, *handle});
        } else {
            // Replacing the entry releases the handle of the previous part. A pointer this thread
            // got for that part is invalid once this call returns.
            dropped = it->handle;
            *it = {me, part, *handle};
        }
    }
    // Released outside the lock; only this thread could still be using that handle.
    if (dropped) g_object_unref(dropped);
    return *handle;
}

support::Result<RsvgHandle*> svg_handle_for_drawing(const SvgDocument& doc) {
    auto handle = doc.handle_for_this_thread();
    // The font database is switched only when there is a handle to draw with.
    if (handle) use_font_database_for_svg(doc.font_database());
    return handle;
}

ImageSize svg_natural_size(const SvgDocument& doc) { return doc.size(); }

bool svg_draws_through_groups(const SvgDocument& doc) { return doc.draws_through_groups(); }

bool svg_filters(const SvgDocument& doc) { return doc.filters(); }

support::Result<RsvgHandle*> svg_part_handle_for_drawing(const SvgDocument& doc, const SvgPart& part) {
    auto handle = doc.part_handle_for_this_thread(part);
    if (handle) use_font_database_for_svg(doc.font_database());
    return handle;
}

}  // namespace renderer_core

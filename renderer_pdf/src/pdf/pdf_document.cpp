// render_pdf: pages, backgrounds and the document's bytes.

#include "pdf_document.hpp"

#include <cmath>
#include <limits>
#include <new>

#include <cairo-pdf.h>
#include <fmt/format.h>

#include "renderer_draw/cairo_handles.hpp"
#include "device_range.hpp"
#include "pdf_canvas.hpp"
#include "pdf_image_cache.hpp"
#include "renderer_pdf/render_pdf.hpp"
#include "renderer_draw/scene_walker.hpp"

namespace renderer_pdf {

using renderer_draw::CairoContext;
using renderer_draw::CairoPattern;
using renderer_draw::CairoSurface;

namespace {

using renderer_core::Scene;

// The writer's page size when no page was started.
constexpr double kDefaultPageWidth = 595, kDefaultPageHeight = 842;

// Reaches write_to_sink through cairo's untyped closure pointer; it is declared before the
// surface, so it is still alive for every write the surface makes, including those made while
// finishing.
struct Stream {
    const PdfSink* sink;
    // cairo does not report a failure of the document's last bytes; the
    // stream remembers every failure itself.
    bool failed = false;
};

// Once a write has failed, later writes skip the sink and fail too. A sink that returns false, or
// throws std::bad_alloc, marks the stream failed.
cairo_status_t write_to_sink(void* closure, const unsigned char* data, unsigned int length) {
    auto* stream = static_cast<Stream*>(closure);
    try {
        if (!stream->failed && (*stream->sink)(std::span<const unsigned char>(data, length))) {
            return CAIRO_STATUS_SUCCESS;
        }
    } catch (const std::bad_alloc&) {
    }
    stream->failed = true;
    return CAIRO_STATUS_WRITE_ERROR;
}

struct Page {
    float width, height;
};

}  // namespace

// NaN fails the first comparison; zero, negative sides and sides that reach float's maximum are
// refused after conversion. For example, 1e39 gives nothing, and -5 passes the range test but
// fails v > 0.
std::optional<float> page_side(double side) {
    constexpr double max_f32 = std::numeric_limits<float>::max();
    // Beyond the f32 range the side would round to infinity.
    if (!(std::abs(side) <= max_f32)) return std::nullopt;
    const float v = static_cast<float>(side);
    if (!std::isfinite(v) || !(v > 0.0f) || !(v < std::numeric_limits<float>::max())) return std::nullopt;
    return v;
}

std::unexpected<std::string> map_pdf_error(cairo_status_t status) {
    return std::unexpected(fmt::format("PDF serialization error: {}", cairo_status_to_string(status)));
}

// Every page is checked before the surface is created, so a bad size in any scene refuses the
// whole document and draws nothing.
support::Result<void> write_pdf(std::span<const Scene* const> scenes, const PdfSink& sink) {
    std::vector<Page> pages;
    pages.reserve(scenes.size());
    for (const Scene* scene : scenes) {
        const std::optional<float> w = page_side(scene->width), h = page_side(scene->height);
        if (!w || !h) return std::unexpected(std::string("invalid scene dimensions"));
        pages.push_back({*w, *h});
    }
    for (const Page& page : pages) {
        if (page.width > kMaxPageSide || page.height > kMaxPageSide) {
            return std::unexpected(fmt::format("PDF serialization error: page size {} x {} is beyond the "
                                               "writer's limit of {} points",
                                               page.width, page.height, kMaxPageSide));
        }
    }

    // Declared before the surface: the images outlive the document that uses them.
    PdfImageCache images;
    Stream stream{&sink};
    // The surface is created at the first page's size; the loop sets each page's size again before
    // drawing on it.
    const double first_w = pages.empty() ? kDefaultPageWidth : pages[0].width;
    const double first_h = pages.empty() ? kDefaultPageHeight : pages[0].height;
    CairoSurface surface(cairo_pdf_surface_create_for_stream(write_to_sink, &stream, first_w, first_h));
    cairo_status_t status = cairo_surface_status(surface.get());
    if (status == CAIRO_STATUS_SUCCESS) {
        CairoContext cr(cairo_create(surface.get()));
        // cairo's errors are sticky, so the loop stops at the first page that leaves the context
        // in error.
        for (std::size_t i = 0; i < pages.size() && cairo_status(cr.get()) == CAIRO_STATUS_SUCCESS; ++i) {
            cairo_pdf_surface_set_size(surface.get(), pages[i].width, pages[i].height);
            draw_background(cr.get(), pages[i].width, pages[i].height, scenes[i]->fill_color);
            // A new canvas per page starts drawn_on_page_ empty, while the image cache is shared
            // by every page.
            PdfCanvas canvas(cr.get(), images);
            renderer_draw::draw_nodes(canvas, scenes[i]->children, 1.0f);
            cairo_show_page(cr.get());
        }
        status = cairo_status(cr.get());
    }
    // Finishing writes the rest of the document (and, with no page, one blank page).
    cairo_surface_finish(surface.get());
    // A drawing error found earlier is kept in preference to one raised by finishing.
    if (status == CAIRO_STATUS_SUCCESS) status = cairo_surface_status(surface.get());
    surface.reset();
    // A failed write that cairo did not report, such as one among the document's last bytes, still
    // fails the call.
    if (status == CAIRO_STATUS_SUCCESS && stream.failed) status = CAIRO_STATUS_WRITE_ERROR;
    if (status != CAIRO_STATUS_SUCCESS) return map_pdf_error(status);
    return {};
}

namespace {

// This sink never refuses, so a failure here comes from cairo or from std::bad_alloc while
// appending.
support::Result<std::vector<std::uint8_t>> render_to_bytes(std::span<const Scene* const> scenes) {
    std::vector<std::uint8_t> bytes;
    auto written = write_pdf(scenes, [&](std::span<const unsigned char> data) {
        bytes.insert(bytes.end(), data.begin(), data.end());
        return true;
    });
    if (!written) return std::unexpected(std::move(written.error()));
    return bytes;
}

}  // namespace

// Scene i becomes page i; both overloads keep the order of the span.
support::Result<std::vector<std::uint8_t>> render_pdf(std::span<const std::shared_ptr<const Scene>> scenes) {
    std::vector<const Scene*> list;
    list.reserve(scenes.size());
    for (const auto& scene : scenes) list.push_back(scene.get());
    return render_to_bytes(list);
}

support::Result<std::vector<std::uint8_t>> render_pdf(std::span<const Scene> scenes) {
    std::vector<const Scene*> list;
    list.reserve(scenes.size());
    for (const Scene& scene : scenes) list.push_back(&scene);
    return render_to_bytes(list);
}

}  // namespace renderer_pdf

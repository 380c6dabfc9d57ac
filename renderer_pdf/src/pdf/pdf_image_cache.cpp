#include "pdf_image_cache.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

namespace renderer_pdf {

namespace {

static_assert(std::endian::native == std::endian::little, "cairo ARGB32 words are written as B, G, R, A bytes");

}  // namespace

CairoSurface surface_from_premultiplied(const renderer_draw::PixelView& pixels) {
    if (pixels.data == nullptr || pixels.width == 0 || pixels.height == 0 || pixels.width > std::uint32_t(renderer_draw::cairo_max_side) ||
        pixels.height > std::uint32_t(renderer_draw::cairo_max_side)) {
        return nullptr;
    }
    CairoSurface surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(pixels.width), int(pixels.height)));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
    cairo_surface_flush(surface.get());
    unsigned char* dst = cairo_image_surface_get_data(surface.get());
    const std::size_t stride = std::size_t(cairo_image_surface_get_stride(surface.get()));
    const std::uint8_t* src = pixels.data;
    for (std::uint32_t y = 0; y < pixels.height; ++y) {
        unsigned char* row = dst + std::size_t(y) * stride;
        for (std::uint32_t x = 0; x < pixels.width; ++x, src += 4) {
            const std::uint8_t a = src[3];
            row[4 * std::size_t(x)] = std::min(src[0], a);
            row[4 * std::size_t(x) + 1] = std::min(src[1], a);
            row[4 * std::size_t(x) + 2] = std::min(src[2], a);
            row[4 * std::size_t(x) + 3] = a;
        }
    }
    cairo_surface_mark_dirty(surface.get());
    return surface;
}

cairo_surface_t* PdfImageCache::get(std::string_view key, const renderer_draw::PixelView& pixels) {
    if (pixels.owner && pixels.data) {
        if (auto it = in_place_.find(pixels.data); it != in_place_.end()) return it->second.surface.get();
        CairoSurface surface;
        if (pixels.width > 0 && pixels.height > 0 && pixels.width <= std::uint32_t(renderer_draw::cairo_max_side) &&
            pixels.height <= std::uint32_t(renderer_draw::cairo_max_side)) {
            // The image cache decodes to consistent premultiplied pixels.
            surface.reset(cairo_image_surface_create_for_data(const_cast<unsigned char*>(pixels.data),
                                                              CAIRO_FORMAT_ARGB32, int(pixels.width),
                                                              int(pixels.height), int(pixels.width) * 4));
            if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) surface.reset();
        }
        auto [it, inserted] = in_place_.emplace(pixels.data, InPlace{pixels.owner, std::move(surface)});
        return it->second.surface.get();
    }
    if (auto it = images_.find(key); it != images_.end()) return it->second.get();
    auto [it, inserted] = images_.emplace(std::string(key), surface_from_premultiplied(pixels));
    return it->second.get();
}

}  // namespace renderer_pdf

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
            const std::uint32_t a = src[3];
            const std::uint32_t r = std::min<std::uint32_t>(src[0], a);
            const std::uint32_t g = std::min<std::uint32_t>(src[1], a);
            const std::uint32_t b = std::min<std::uint32_t>(src[2], a);
            const std::uint32_t argb = a << 24 | r << 16 | g << 8 | b;
            std::memcpy(row + 4 * std::size_t(x), &argb, 4);
        }
    }
    cairo_surface_mark_dirty(surface.get());
    return surface;
}

cairo_surface_t* PdfImageCache::get(std::string_view key, const renderer_draw::PixelView& pixels) {
    if (auto it = images_.find(key); it != images_.end()) return it->second.get();
    auto [it, inserted] = images_.emplace(std::string(key), surface_from_premultiplied(pixels));
    return it->second.get();
}

}  // namespace renderer_pdf

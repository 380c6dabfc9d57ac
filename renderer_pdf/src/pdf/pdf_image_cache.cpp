#include "pdf_image_cache.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "renderer_draw/pixel_surface.hpp"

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

namespace {

// Whether every pixel of the tile's stored column `x` (or row `y`) is opaque.
bool opaque_column(const renderer_core::RasterTile& t, std::uint32_t x) {
    for (std::uint32_t y = 0; y < t.stored_height; ++y) {
        if (t.pixels[(std::size_t(y) * t.stored_width + x) * 4 + 3] != 255) return false;
    }
    return true;
}

bool opaque_row(const renderer_core::RasterTile& t, std::uint32_t y) {
    for (std::uint32_t x = 0; x < t.stored_width; ++x) {
        if (t.pixels[(std::size_t(y) * t.stored_width + x) * 4 + 3] != 255) return false;
    }
    return true;
}

template <typename Make>
PdfImageCache::Tiles tile_surfaces(const renderer_core::RasterImage& image, Make&& make) {
    PdfImageCache::Tiles tiles;
    tiles.reserve(image.tiles.size());
    for (const renderer_core::RasterTile& t : image.tiles) {
        PdfImageCache::Tile tile{make(renderer_draw::tile_pixels(t))};
        if (!tile.surface) return {};
        if (image.tiles.size() > 1) {
            const bool has_right = t.stored_x + t.stored_width > t.x + t.width;
            const bool has_below = t.stored_y + t.stored_height > t.y + t.height;
            tile.reach_right = has_right && opaque_column(t, t.stored_width - 1);
            tile.reach_down = has_below && opaque_row(t, t.stored_height - 1);
        }
        tiles.push_back(std::move(tile));
    }
    return tiles;
}

}  // namespace

namespace {

// Pixels [x, x + w) × [y, y + h) of the image, gathered from its tiles.
std::vector<std::uint8_t> copy_region(const renderer_core::RasterImage& image, std::uint32_t x, std::uint32_t y,
                                      std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> out(std::size_t(w) * h * 4);
    for (const renderer_core::RasterTile& t : image.tiles) {
        const std::uint32_t x0 = std::max(x, t.x), x1 = std::min(x + w, t.x + t.width);
        const std::uint32_t y0 = std::max(y, t.y), y1 = std::min(y + h, t.y + t.height);
        if (x0 >= x1 || y0 >= y1) continue;
        for (std::uint32_t row = y0; row < y1; ++row) {
            const std::uint8_t* src =
                t.pixels.data() + (std::size_t(row - t.stored_y) * t.stored_width + (x0 - t.stored_x)) * 4;
            std::memcpy(out.data() + (std::size_t(row - y) * w + (x0 - x)) * 4, src, std::size_t(x1 - x0) * 4);
        }
    }
    return out;
}

bool all_opaque(const std::vector<std::uint8_t>& pixels) {
    for (std::size_t i = 3; i < pixels.size(); i += 4)
        if (pixels[i] != 255) return false;
    return true;
}

PdfImageCache::Strips make_strips(const renderer_core::RasterImage& image, std::uint32_t mx, std::uint32_t my) {
    PdfImageCache::Strips strips;
    auto add = [&](std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1) {
        x0 = std::max<std::int64_t>(x0, 0), y0 = std::max<std::int64_t>(y0, 0);
        x1 = std::min<std::int64_t>(x1, image.width), y1 = std::min<std::int64_t>(y1, image.height);
        const auto w = std::uint32_t(x1 - x0), h = std::uint32_t(y1 - y0);
        std::vector<std::uint8_t> pixels = copy_region(image, std::uint32_t(x0), std::uint32_t(y0), w, h);
        if (!all_opaque(pixels)) return;
        CairoSurface surface = surface_from_premultiplied({pixels.data(), w, h});
        if (surface) strips.push_back({std::move(surface), std::uint32_t(x0), std::uint32_t(y0)});
    };
    for (const renderer_core::RasterTile& t : image.tiles) {
        // The seams on the tile's right and lower edges.
        if (t.x + t.width < image.width)
            add(std::int64_t(t.x) + t.width - mx, std::int64_t(t.y) - my, std::int64_t(t.x) + t.width + mx,
                std::int64_t(t.y) + t.height + my);
        if (t.y + t.height < image.height)
            add(std::int64_t(t.x) - mx, std::int64_t(t.y) + t.height - my, std::int64_t(t.x) + t.width + mx,
                std::int64_t(t.y) + t.height + my);
    }
    return strips;
}

}  // namespace

const PdfImageCache::Strips& PdfImageCache::seam_strips(std::string_view key, const renderer_draw::RasterView& image,
                                                        std::uint32_t margin_x, std::uint32_t margin_y) {
    auto id = image.owner ? std::tuple(std::string(), static_cast<const void*>(image.image), margin_x, margin_y)
                          : std::tuple(std::string(key), static_cast<const void*>(nullptr), margin_x, margin_y);
    if (auto it = strips_.find(id); it != strips_.end()) return it->second;
    return strips_.emplace(std::move(id), make_strips(*image.image, margin_x, margin_y)).first->second;
}

const PdfImageCache::Tiles& PdfImageCache::get(std::string_view key, const renderer_draw::RasterView& image) {
    if (image.owner) {
        if (auto it = in_place_.find(image.image); it != in_place_.end()) return it->second.tiles;
        auto [it, inserted] =
            in_place_.emplace(image.image,
                              InPlace{image.owner, tile_surfaces(*image.image, renderer_draw::surface_over_pixels)});
        return it->second.tiles;
    }
    if (auto it = images_.find(key); it != images_.end()) return it->second;
    auto [it, inserted] = images_.emplace(std::string(key), tile_surfaces(*image.image, surface_from_premultiplied));
    return it->second;
}

}  // namespace renderer_pdf

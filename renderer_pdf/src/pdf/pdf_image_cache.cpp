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

// Whether every pixel of the tile's stored column `x` (or row `y`), in image
// pixels, is opaque.
bool opaque_column(const renderer_core::RasterTile& t, std::uint32_t x) {
    for (std::uint32_t y = t.stored_y; y < t.stored_bottom(); ++y) {
        if (t.stored(x, y)[3] != 255) return false;
    }
    return true;
}

bool opaque_row(const renderer_core::RasterTile& t, std::uint32_t y) {
    const std::uint8_t* row = t.stored(t.stored_x, y);
    for (std::uint32_t x = 0; x < t.stored_width; ++x) {
        if (row[std::size_t(x) * 4 + 3] != 255) return false;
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
            tile.reach_right = t.reaches_right() && opaque_column(t, t.stored_right() - 1);
            tile.reach_down = t.reaches_down() && opaque_row(t, t.stored_bottom() - 1);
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
    image.copy_region(x, y, w, h, out.data());
    return out;
}

bool all_opaque(const std::vector<std::uint8_t>& pixels) {
    for (std::size_t i = 3; i < pixels.size(); i += 4)
        if (pixels[i] != 255) return false;
    return true;
}

PdfImageCache::Strips make_strips(const renderer_core::RasterImage& image, std::uint32_t mx, std::uint32_t my,
                                  bool translucent_too) {
    PdfImageCache::Strips strips;
    auto add = [&](std::size_t tile, bool below, std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1) {
        x0 = std::max<std::int64_t>(x0, 0), y0 = std::max<std::int64_t>(y0, 0);
        x1 = std::min<std::int64_t>(x1, image.width), y1 = std::min<std::int64_t>(y1, image.height);
        const auto w = std::uint32_t(x1 - x0), h = std::uint32_t(y1 - y0);
        std::vector<std::uint8_t> pixels = copy_region(image, std::uint32_t(x0), std::uint32_t(y0), w, h);
        if (!translucent_too && !all_opaque(pixels)) return;
        CairoSurface surface = surface_from_premultiplied({pixels.data(), w, h});
        if (surface) strips.push_back({std::move(surface), std::uint32_t(x0), std::uint32_t(y0), tile, below});
    };
    for (std::size_t i = 0; i < image.tiles.size(); ++i) {
        const renderer_core::RasterTile& t = image.tiles[i];
        // The seams on the tile's right and lower edges.
        if (t.right() < image.width)
            add(i, false, std::int64_t(t.right()) - mx, std::int64_t(t.y) - my, std::int64_t(t.right()) + mx,
                std::int64_t(t.bottom()) + my);
        if (t.bottom() < image.height)
            add(i, true, std::int64_t(t.x) - mx, std::int64_t(t.bottom()) - my, std::int64_t(t.right()) + mx,
                std::int64_t(t.bottom()) + my);
    }
    return strips;
}

}  // namespace

const PdfImageCache::Strips& PdfImageCache::Entry::seam_strips(const renderer_core::RasterImage& image,
                                                               std::uint32_t margin_x, std::uint32_t margin_y,
                                                               bool translucent_too) {
    const std::tuple id{margin_x, margin_y, translucent_too};
    if (auto it = strips_.find(id); it != strips_.end()) return it->second;
    return strips_.emplace(id, make_strips(image, margin_x, margin_y, translucent_too)).first->second;
}

PdfImageCache::Entry& PdfImageCache::get(std::string_view key, const renderer_draw::RasterView& image) {
    if (image.owner) {
        auto [it, inserted] = in_place_.try_emplace(image.image);
        if (inserted) {
            it->second.owner_ = image.owner;
            // With their alpha, as every image of a page is embedded.
            it->second.tiles_ = tile_surfaces(*image.image, [](renderer_draw::PixelView pixels) {
                pixels.opaque = false;
                return renderer_draw::surface_over_pixels(pixels);
            });
        }
        return it->second;
    }
    if (auto it = images_.find(key); it != images_.end()) return it->second;
    Entry& entry = images_.try_emplace(std::string(key)).first->second;
    entry.tiles_ = tile_surfaces(*image.image, surface_from_premultiplied);
    return entry;
}

}  // namespace renderer_pdf

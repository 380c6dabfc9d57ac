#include "pdf_image_cache.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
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

PdfImageCache::Strips make_strips(const renderer_core::RasterImage& image, std::uint32_t mx, std::uint32_t my) {
    PdfImageCache::Strips strips;
    auto add = [&](std::size_t tile, bool below, std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1) {
        x0 = std::max<std::int64_t>(x0, 0), y0 = std::max<std::int64_t>(y0, 0);
        x1 = std::min<std::int64_t>(x1, image.width), y1 = std::min<std::int64_t>(y1, image.height);
        const auto w = std::uint32_t(x1 - x0), h = std::uint32_t(y1 - y0);
        std::vector<std::uint8_t> pixels = copy_region(image, std::uint32_t(x0), std::uint32_t(y0), w, h);
        if (!all_opaque(pixels)) return;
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

// How far a faded tile reaches past its cell into a neighbour: the cell and
// a reach to each side still fit one cairo surface. A fade runs over both
// reaches of its seam, so that it spans device pixels even where the image
// is shown far smaller than one point a pixel.
constexpr std::uint32_t kFadeReach = 8191;
// A tile's share of a pixel, in steps.
constexpr int kShareSteps = 1024;

// Where two tiles along one side of the image meet, and how far their fade
// runs before and after the seam.
struct Fade {
    std::uint32_t seam, before, after;
};

std::vector<Fade> fades_along(std::uint32_t side) {
    const std::uint32_t count = (side - 1) / renderer_core::kRasterTileSide + 1;
    // What a cell gives one of its seams: all of it at the image's edge,
    // where it has only one, else half.
    auto room = [&](std::uint32_t cell) {
        const std::uint32_t from = cell * renderer_core::kRasterTileSide;
        const std::uint32_t to = std::min(side, from + renderer_core::kRasterTileSide);
        return cell == 0 || cell + 1 == count ? to - from : (to - from) / 2;
    };
    std::vector<Fade> fades;
    for (std::uint32_t k = 1; k < count; ++k)
        fades.push_back({k * renderer_core::kRasterTileSide, std::min(kFadeReach, room(k - 1)),
                         std::min(kFadeReach, room(k))});
    return fades;
}

// The share the tile of cell `cell` along a side has of the pixels at `x`,
// within its reach.
int share(const std::vector<Fade>& fades, std::size_t cell, std::uint32_t x) {
    // The share of the tile after the seam.
    auto after = [x](const Fade& f) {
        const double w = (double(x) - (double(f.seam) - f.before) + 0.5) / double(f.before + f.after);
        return int(std::lround(w * kShareSteps));
    };
    if (cell > 0 && x < fades[cell - 1].seam + fades[cell - 1].after) return after(fades[cell - 1]);
    if (cell < fades.size() && x >= fades[cell].seam - fades[cell].before) return kShareSteps - after(fades[cell]);
    return kShareSteps;
}

// What a pixel of opacity a (of 255) is multiplied by in a tile that has
// share s of it: (1 - (1 - a)^s) / a. Where tiles overlap, the opacities
// they leave through multiply to 1 - a, so drawn over one another in any
// order they give back the pixel, its colour with it. An opaque pixel stays
// opaque in every tile that has a share of it, as one opaque tile over
// another shows no seam.
const std::vector<float>& share_factors() {
    static const std::vector<float> table = [] {
        std::vector<float> t(std::size_t(256) * (kShareSteps + 1), 0.0f);
        for (int a = 1; a < 256; ++a) {
            for (int s = 1; s <= kShareSteps; ++s) {
                const double alpha = a / 255.0;
                t[std::size_t(a) * (kShareSteps + 1) + std::size_t(s)] =
                    a == 255 ? 1.0f : float((1 - std::pow(1 - alpha, double(s) / kShareSteps)) / alpha);
            }
        }
        return t;
    }();
    return table;
}

PdfImageCache::Strips make_faded_tiles(const renderer_core::RasterImage& image) {
    const std::vector<Fade> across = fades_along(image.width), down = fades_along(image.height);
    const std::vector<float>& factors = share_factors();
    const std::size_t columns = image.tile_columns();
    PdfImageCache::Strips faded;
    for (std::size_t i = 0; i < image.tiles.size(); ++i) {
        const renderer_core::RasterTile& t = image.tiles[i];
        const std::size_t c = i % columns, r = i / columns;
        const std::uint32_t x0 = c > 0 ? across[c - 1].seam - across[c - 1].before : t.x;
        const std::uint32_t x1 = c < across.size() ? across[c].seam + across[c].after : t.right();
        const std::uint32_t y0 = r > 0 ? down[r - 1].seam - down[r - 1].before : t.y;
        const std::uint32_t y1 = r < down.size() ? down[r].seam + down[r].after : t.bottom();
        const std::uint32_t w = x1 - x0, h = y1 - y0;
        if (w > std::uint32_t(renderer_draw::cairo_max_side) || h > std::uint32_t(renderer_draw::cairo_max_side))
            return {};
        CairoSurface surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(w), int(h)));
        if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return {};
        cairo_surface_flush(surface.get());
        unsigned char* dst = cairo_image_surface_get_data(surface.get());
        const std::size_t stride = std::size_t(cairo_image_surface_get_stride(surface.get()));
        std::vector<int> shares_x(w);
        for (std::uint32_t x = 0; x < w; ++x) shares_x[x] = share(across, c, x0 + x);
        for (std::uint32_t y = 0; y < h; ++y) {
            unsigned char* row = dst + std::size_t(y) * stride;
            image.copy_region(x0, y0 + y, w, 1, row);
            const int share_y = share(down, r, y0 + y);
            for (std::uint32_t x = 0; x < w; ++x) {
                unsigned char* p = row + 4 * std::size_t(x);
                const int s = (shares_x[x] * share_y + kShareSteps / 2) / kShareSteps;
                const unsigned a = p[3];
                if (s == kShareSteps || a == 0) {
                    for (int k = 0; k < 3; ++k) p[k] = std::min<unsigned>(p[k], a);
                    continue;
                }
                const float f = factors[std::size_t(a) * (kShareSteps + 1) + std::size_t(s)];
                // The colour follows the opacity as rounded, so that the
                // colour a viewer takes from them (over the opacity) stays
                // as near as 8 bits allow to the pixel's own.
                const unsigned shared = unsigned(float(a) * f + 0.5f);
                for (int k = 0; k < 3; ++k)
                    p[k] = std::uint8_t(std::min(shared, (std::min<unsigned>(p[k], a) * shared + a / 2) / a));
                p[3] = std::uint8_t(shared);
            }
        }
        cairo_surface_mark_dirty(surface.get());
        faded.push_back({std::move(surface), x0, y0, i, false});
    }
    return faded;
}

}  // namespace

const PdfImageCache::Strips& PdfImageCache::Entry::seam_strips(const renderer_core::RasterImage& image,
                                                               std::uint32_t margin_x, std::uint32_t margin_y) {
    const std::pair id{margin_x, margin_y};
    if (auto it = strips_.find(id); it != strips_.end()) return it->second;
    return strips_.emplace(id, make_strips(image, margin_x, margin_y)).first->second;
}

bool PdfImageCache::Entry::translucent_seam(const renderer_core::RasterImage& image) const {
    for (std::size_t i = 0; i < tiles_.size() && tiles_.size() > 1; ++i) {
        const renderer_core::RasterTile& t = image.tiles[i];
        if ((t.reaches_right() && !tiles_[i].reach_right) || (t.reaches_down() && !tiles_[i].reach_down)) return true;
    }
    return false;
}

const PdfImageCache::Strips& PdfImageCache::Entry::faded_tiles(const renderer_core::RasterImage& image) {
    if (!faded_) faded_ = make_faded_tiles(image);
    return *faded_;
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

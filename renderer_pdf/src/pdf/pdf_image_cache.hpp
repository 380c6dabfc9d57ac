#pragma once
// The raster images of one PDF document. cairo writes an image XObject once
// per source surface, so keeping one surface per tile and key for the whole
// document embeds each image (and each OpenRaster layer) once, however many
// nodes and pages show it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <unordered_map>
#include <vector>

#include "renderer_draw/cairo_handles.hpp"
#include "renderer_draw/canvas.hpp"

namespace renderer_pdf {

using renderer_draw::CairoContext;
using renderer_draw::CairoPattern;
using renderer_draw::CairoSurface;

class PdfImageCache {
public:
    // One tile of an image on the document.
    struct Tile {
        CairoSurface surface;
        // Its stored last column (row), the first of the neighbour to the
        // right (below), is wholly opaque: drawing it under the neighbour
        // changes no pixel.
        bool reach_right = false, reach_down = false;
    };
    // In the image's tile order.
    using Tiles = std::vector<Tile>;

    // A copy of the image's pixels around one seam of its tiles, drawn under
    // them. Where two tiles meet inside a device pixel, a viewer covers that
    // pixel partly from each and lets what lies beneath show through; over a
    // strip of the same pixels it shows none.
    struct Strip {
        CairoSurface surface;
        std::uint32_t x = 0, y = 0;  // its top-left pixel in the image
        std::size_t tile = 0;        // the tile whose right (or lower) seam it covers
        bool below = false;          // the lower one
    };
    using Strips = std::vector<Strip>;

    // One image on the document: its tiles, and the strips made for it.
    class Entry {
    public:
        // The document's surfaces for the image's tiles; empty when cairo
        // cannot hold one of them.
        const Tiles& tiles() const { return tiles_; }

        // Strips reaching `margin_x` pixels to each side of every seam
        // between tile columns and `margin_y` of every seam between tile
        // rows, over the whole length of the seam and `margin` past it; in
        // tile order, each tile's right seam before its lower one. A seam
        // whose strip would not be wholly opaque has none (drawing
        // translucent pixels twice would show). Made from `image`, the one
        // this entry was made for, on first use of the margins; kept with
        // the entry.
        const Strips& seam_strips(const renderer_core::RasterImage& image, std::uint32_t margin_x,
                                  std::uint32_t margin_y);

        // Whether a seam between two tiles is translucent somewhere, so that
        // the tiles' reach does not cover it.
        bool translucent_seam(const renderer_core::RasterImage& image) const;

        // The image as overlapping tiles whose edges inside the image fade
        // out, for images with a translucent seam: drawn one over the other
        // without clips, they give back every pixel, and no tile has an
        // edge a viewer could anti-alias inside the image, whatever the
        // resolution or the turn. In tile order (Strip::tile); empty when
        // cairo cannot hold one of them. Made on first use from `image`.
        const Strips& faded_tiles(const renderer_core::RasterImage& image);

    private:
        friend class PdfImageCache;
        std::shared_ptr<const void> owner_;  // keeps pixels drawn in place alive
        Tiles tiles_;
        std::map<std::pair<std::uint32_t, std::uint32_t>, Strips> strips_;
        std::optional<Strips> faded_;
    };

    // The document's entry for the image, made on first use (an entry
    // whose tiles are empty is remembered too). Images with an owner are
    // drawn in place, one entry per image (however many keys name it: one
    // file under several paths is embedded once), kept alive with the
    // document. Others are copied, one entry per key; later calls return it
    // without looking at `image`. An entry stays where it is for the
    // document's life.
    Entry& get(std::string_view key, const renderer_draw::RasterView& image);

    std::size_t size() const { return images_.size() + in_place_.size(); }

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, Entry, Hash, std::equal_to<>> images_;
    std::unordered_map<const renderer_core::RasterImage*, Entry> in_place_;
};

// A cairo ARGB32 surface holding the pixels, or null. Colour bytes above
// their alpha are taken as equal to it, so a pixel with alpha 0 is written
// as (0, 0, 0, 0).
CairoSurface surface_from_premultiplied(const renderer_draw::PixelView& pixels);

}  // namespace renderer_pdf

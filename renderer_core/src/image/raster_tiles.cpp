/*
 * Lays a raster image out as a grid of tiles that each store a one-pixel border copied from their
 * neighbours, and moves whole rows into and out of that grid. make_tiled_image builds the tiles in
 * row-major order, which store and copy_region rely on when they index tiles[r * columns + c].
 * ImageRows hands decoders a row to write, either in place in a lone tile or in a row buffer.
 * store then copies that buffer into every tile whose stored rows include it.
 */
#include "raster_tiles.hpp"

#include <algorithm>
#include <cstring>

namespace renderer_core::image_detail {

namespace {

// Tiles needed to cover side pixels, rounded up. side must be above 0, since 0 would wrap the
// subtraction.
std::uint32_t tile_count(std::uint32_t side) { return (side - 1) / kRasterTileSide + 1; }

// The part of one side that tile `i` draws, and the part it stores.
struct Span {
    std::uint32_t start, length, stored_start, stored_length;
};

// With a side of 10 and tiles of 4, tile 1 draws 4..7 and stores 3..8. The last tile, tile 2,
// draws 8..9 and stores 7..9, with no extra pixel past the image edge.
Span tile_span(std::uint32_t i, std::uint32_t side) {
    const std::uint32_t start = i * kRasterTileSide;
    const std::uint32_t end = std::min(side, start + kRasterTileSide);
    const std::uint32_t stored_start = start == 0 ? 0 : start - 1;
    const std::uint32_t stored_end = end == side ? end : end + 1;
    return {start, end - start, stored_start, stored_end - stored_start};
}

}  // namespace

RasterImage make_tiled_image(std::uint32_t width, std::uint32_t height) {
    RasterImage image;
    image.width = width;
    image.height = height;
    const std::uint32_t columns = tile_count(width), rows = tile_count(height);
    image.tiles.reserve(std::size_t(columns) * rows);
    for (std::uint32_t r = 0; r < rows; ++r) {
        const Span v = tile_span(r, height);
        for (std::uint32_t c = 0; c < columns; ++c) {
            const Span h = tile_span(c, width);
            RasterTile tile{h.start, v.start, h.length, v.length, h.stored_start, v.stored_start, h.stored_length,
                            v.stored_length, {}};
            // resize zero-fills the stored pixels, border included.
            tile.pixels.resize(std::size_t(h.stored_length) * v.stored_length * 4);
            image.tiles.push_back(std::move(tile));
        }
    }
    return image;
}

ImageRows::ImageRows(RasterImage& image) : image_(image), columns_(image.tile_columns()) {
    // An empty buffer marks single-tile mode for row, row_with_pixels and store.
    if (image_.tiles.size() > 1) buffer_.resize(std::size_t(image_.width) * 4);
}

std::uint8_t* ImageRows::row(std::uint32_t y) {
    // A single tile has no border, so rows sit width × 4 bytes apart.
    if (buffer_.empty()) return image_.tiles[0].pixels.data() + std::size_t(y) * image_.width * 4;
    return buffer_.data();
}

std::uint8_t* ImageRows::row_with_pixels(std::uint32_t y) {
    if (buffer_.empty()) return row(y);
    // The tile cells cover the image without overlap, so this refills the whole buffer with what
    // is stored so far.
    image_.copy_region(0, y, image_.width, 1, buffer_.data());
    return buffer_.data();
}

void ImageRows::store(std::uint32_t y) {
    if (buffer_.empty()) return;
    // A row next to a seam between rows of tiles is stored by both.
    const std::uint32_t below = y == 0 ? 0 : (y - 1) / kRasterTileSide;
    const std::uint32_t above = std::min((y + 1) / kRasterTileSide, tile_count(image_.height) - 1);
    for (std::uint32_t r = below; r <= above; ++r) {
        for (std::size_t i = std::size_t(r) * columns_; i < std::size_t(r + 1) * columns_; ++i) {
            RasterTile& t = image_.tiles[i];
            if (!t.stores_row(y)) continue;
            // Copies the tile's stored columns, border included, from the same columns of the
            // full-width buffer.
            std::memcpy(t.stored(t.stored_x, y), buffer_.data() + std::size_t(t.stored_x) * 4,
                        std::size_t(t.stored_width) * 4);
        }
    }
}

}  // namespace renderer_core::image_detail

namespace renderer_core {

void RasterImage::copy_region(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h,
                              std::uint8_t* out) const {
    // Returning here also keeps x + w - 1 and y + h - 1 from wrapping. The region must lie inside
    // the image.
    if (w == 0 || h == 0) return;
    // Only the tiles whose cells the region meets.
    const std::uint32_t columns = tile_columns();
    const std::uint32_t first_column = x / kRasterTileSide, last_column = (x + w - 1) / kRasterTileSide;
    const std::uint32_t first_row = y / kRasterTileSide, last_row = (y + h - 1) / kRasterTileSide;
    for (std::uint32_t r = first_row; r <= last_row; ++r) {
        for (std::uint32_t c = first_column; c <= last_column; ++c) {
            const RasterTile& t = tiles[std::size_t(r) * columns + c];
            const std::uint32_t x0 = std::max(x, t.x), x1 = std::min(x + w, t.right());
            const std::uint32_t y0 = std::max(y, t.y), y1 = std::min(y + h, t.bottom());
            for (std::uint32_t row = y0; row < y1; ++row) {
                // out is packed at w × 4 bytes a row. Each tile supplies only its drawn cell,
                // never its border copies.
                std::memcpy(out + (std::size_t(row - y) * w + (x0 - x)) * 4, t.stored(x0, row),
                            std::size_t(x1 - x0) * 4);
            }
        }
    }
}

// Includes the border copies, so this matches the tiled term of raster_decode_peak_bytes.
std::uint64_t RasterImage::stored_bytes() const {
    std::uint64_t n = 0;
    for (const RasterTile& t : tiles) n += t.pixels.size();
    return n;
}

}  // namespace renderer_core

#pragma once
// Cutting raster images into tiles, and reaching them row by row as the
// decoders write them.

#include <cstdint>
#include <vector>

#include "renderer_core/image_cache.hpp"

namespace renderer_core::image_detail {

// An image of width × height pixels (both above 0) cut into tiles, every
// byte 0.
RasterImage make_tiled_image(std::uint32_t width, std::uint32_t height);

// Whole rows of a tiled image, for decoders that write one row at a time.
// When the image is one tile, the decoder writes into it in place; otherwise
// into a row buffer that store() copies to every tile the row reaches.
class ImageRows {
public:
    explicit ImageRows(RasterImage& image);

    // Row y (width × 4 bytes), to be written whole.
    std::uint8_t* row(std::uint32_t y);
    // Row y holding the pixels stored so far, for decoders that fill a row
    // over several passes.
    std::uint8_t* row_with_pixels(std::uint32_t y);
    // Writes row y, last returned by row() or row_with_pixels(), to the tiles.
    void store(std::uint32_t y);

private:
    RasterImage& image_;
    std::uint32_t columns_;
    std::vector<std::uint8_t> buffer_;
};

}  // namespace renderer_core::image_detail

#pragma once
// The PNG writer behind encode_frame_png, with its compression settings open
// so that they can be measured.

#include <cstdint>
#include <optional>
#include <vector>

#include "png_deflate.hpp"
#include "png_rows.hpp"
#include "renderer_raster/render.hpp"
#include "support/result.hpp"

namespace renderer_raster {

struct PngSettings {
    // One filter for every row; none: each row's own choice.
    std::optional<PngFilter> filter;
    // The row distance is set by the writer.
    DeflateSettings deflate;
};

support::Result<std::vector<std::uint8_t>> encode_png(const FramePixmap& frame, const PngSettings& settings);

// One frame row of bytes in `order` as R, G, B, A in straight alpha
// (c / (a / 255) + 0.5, truncated and clamped): `src` itself when the row
// is opaque R, G, B, A, else `scratch` filled in.
const std::uint8_t* straight_row(const std::uint8_t* src, std::uint8_t* scratch, std::uint32_t width,
                                 PixelOrder order);

}  // namespace renderer_raster

#pragma once
// The PNG writer behind encode_frame_png, with its compression settings open
// so that they can be measured.

#include <cstdint>
#include <vector>

#include "renderer_raster/render.hpp"
#include "support/result.hpp"

namespace renderer_raster {

enum class PngFilter : std::uint8_t { None = 0, Sub = 1, Up = 2, Average = 3, Paeth = 4 };

struct PngSettings {
    int level = 1;  // libdeflate compression level
    PngFilter filter = PngFilter::Up;
};

support::Result<std::vector<std::uint8_t>> encode_png(const FramePixmap& frame, const PngSettings& settings);

// One frame row in straight alpha (c / (a / 255) + 0.5, truncated and
// clamped): `src` itself when the row is opaque, else `scratch` filled in.
const std::uint8_t* straight_row(const std::uint8_t* src, std::uint8_t* scratch, std::uint32_t width);

}  // namespace renderer_raster

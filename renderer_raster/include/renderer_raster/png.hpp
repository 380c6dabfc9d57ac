#pragma once

#include <cstdint>
#include <vector>

#include "renderer_raster/render.hpp"
#include "support/result.hpp"

namespace renderer_raster {

// The frame as an 8-bit RGBA PNG with straight alpha, non-interlaced.
support::Result<std::vector<std::uint8_t>> encode_frame_png(const FramePixmap& frame);

}  // namespace renderer_raster

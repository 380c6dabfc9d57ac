#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "renderer_core/image_cache.hpp"

namespace renderer_core::image_detail {

// Decodes PNG or JPEG data (recognised from the content, whatever the file is
// called) into premultiplied RGBA8. Nothing for other formats, decode errors,
// and images of more than `max_pixels` pixels (checked before any pixel
// buffer is allocated).
std::optional<RasterImage> decode_raster(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels);

// r, g, b become c * a / 255 (integer, fraction dropped); a stays.
void premultiply_rgba(std::span<std::uint8_t> rgba);

}  // namespace renderer_core::image_detail

#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "renderer_core/image_cache.hpp"

namespace renderer_core::image_detail {

// The pixel count a PNG or JPEG declares in the given first bytes of its
// file (PNG header, JPEG frame header); nothing when they do not say.
std::optional<std::uint64_t> declared_raster_pixels(std::span<const std::uint8_t> head);

// The most bytes decoding this PNG or JPEG holds at once, from what its
// first bytes declare (the JPEG decoder holds a whole copy of an image it
// cuts into tiles); nothing when they do not say.
std::optional<std::uint64_t> raster_decode_peak_bytes(std::span<const std::uint8_t> head);

// Decodes PNG or JPEG data (recognised from the content, whatever the file is
// called) into premultiplied tiles in cairo's ARGB32 layout (see RasterImage).
// Nothing for other formats, decode errors, and images of more than
// `max_pixels` pixels (checked before any pixel buffer is allocated).
std::optional<RasterImage> decode_raster(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels);

// The first three bytes of each pixel become c * a / 255 (integer, fraction
// dropped), a being the fourth, which stays.
void premultiply_rgba(std::span<std::uint8_t> rgba);

}  // namespace renderer_core::image_detail

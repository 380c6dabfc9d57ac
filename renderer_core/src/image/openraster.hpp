#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "renderer_core/image_cache.hpp"

namespace renderer_core::image_detail {

// Reads an OpenRaster file: a zip archive whose "stack.xml" lists the layers.
// Nothing when the archive, "stack.xml" or its canvas size (w and h, finite
// and above 0) is unusable. Layers that cannot be read or decoded are left
// out; their names stay in the layer names. Layers decode to at most
// `max_pixels` pixels together.
//
// Refused cheaply, before anything large is inflated: a "stack.xml" declared
// larger than kMaxStackXmlBytes, more than kMaxOpenRasterLayers layers.
// Entries declared larger than the bytes left to read, and images whose
// header declares more pixels than `max_pixels`, are left unread.
std::optional<ImageResource> read_openraster(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels);

}  // namespace renderer_core::image_detail

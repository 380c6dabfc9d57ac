#pragma once
// Caps on what one image load may read and decode. Over a cap the load gives
// nothing, like any decode failure, so a hostile or broken file cannot exhaust
// memory.

#include <cstddef>
#include <cstdint>

#include "support/file_read.hpp"

namespace renderer_core::image_detail {

// Bytes of one image file, and of one entry read from an OpenRaster archive.
inline constexpr std::uint64_t kMaxFileBytes = support::kImageFileLimit.max_bytes;
// Bytes handed to a head check: enough for any format's signature and
// declared dimensions.
inline constexpr std::size_t kHeadBytes = support::kReadHeadBytes;
// Pixels decoded for one image load (all layers of an OpenRaster file together):
// 2^27 pixels, 512 MiB of RGBA8.
inline constexpr std::uint64_t kMaxDecodedPixels = 1ull << 27;

// The layer list of an OpenRaster file, and how many layers it may have.
inline constexpr std::uint64_t kMaxStackXmlBytes = 16ull << 20;
inline constexpr std::size_t kMaxOpenRasterLayers = 4096;

// Attributes of one SVG element, and attribute pairs of one document (the
// count of each element squared, summed): libxml2, which librsvg reads
// through, compares the attributes of an element pairwise.
inline constexpr std::size_t kMaxSvgAttributes = 4096;
inline constexpr std::uint64_t kMaxSvgAttributePairs = std::uint64_t{1} << 26;
// Text an SVG's entity references may expand to: this many times the
// document's size, at least the floor, never more than an image file.
inline constexpr std::uint64_t kSvgEntityExpansion = 16;
inline constexpr std::uint64_t kMinSvgEntityBytes = std::uint64_t{1} << 20;

}  // namespace renderer_core::image_detail

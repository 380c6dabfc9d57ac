#pragma once
// The sizes a raster frame keeps within, and the rows of its bands.

#include <cstdint>

namespace renderer_raster {

inline constexpr std::uint32_t max_frame_width = 536'870'911;
// Frames (and offscreens) above this many pixels (1 GiB of RGBA) are refused
// rather than left to exhaust memory.
inline constexpr std::uint64_t max_frame_pixels = std::uint64_t{1} << 28;

// A frame is drawn as horizontal bands of kBandRows rows (fewer in the last
// band of a tile; a few times more across an opaque SVG document, which
// librsvg walks whole for every band): each band alone, clipped to its
// rows, on whichever thread takes it. The bands are a function of the
// frame's size and its scene alone, so a frame's bytes are the same on one
// thread as on many, however busy they are.
inline constexpr std::uint32_t kBandRows = 64;

}  // namespace renderer_raster

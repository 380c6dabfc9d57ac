#pragma once

#include <cstdint>
#include <vector>

#include "renderer_raster/render.hpp"
#include "support/result.hpp"

namespace renderer_raster {

// The frame as an 8-bit RGBA PNG with straight alpha, non-interlaced.
support::Result<std::vector<std::uint8_t>> encode_frame_png(const FramePixmap& frame);

// encode_frame_png with the rows compressed in `parts` bands through
// `run_parts`, each band's deflate blocks apart and ending on a byte
// boundary, joined into the one zlib stream: the same pixels, a file a
// little larger (matches never reach back into the band above).
support::Result<std::vector<std::uint8_t>> encode_frame_png_in_parts(const FramePixmap& frame, std::size_t parts,
                                                                     const support::PartRunner& run_parts);

}  // namespace renderer_raster

#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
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

// The parts a frame of `rows` rows is encoded in: one per 64 rows, 1 to 16.
std::size_t png_parts(std::uint32_t rows);

// Where a frame is drawn: at `scale` pixels per unit, or the scene fitted
// into `letterbox` (width, height) on black.
struct FrameTarget {
    float scale = 1.0f;
    struct Size {
        std::uint32_t width, height;
    };
    std::optional<Size> letterbox;
};

// The one way from a scene to a frame's PNG, for every route that writes or
// serves one: the frame drawn in its bands and encoded in png_parts of its
// rows, both through `run_parts` (none: on the calling thread), its pixel
// memory recycled. The bytes are the same whichever threads take the parts.
// Every failure is raised as RenderError: what render_scene raises, and the
// encoder's (a frame that has been drawn fails to encode only for memory).
std::vector<std::uint8_t> render_frame_png(const renderer_core::Scene& scene, const FrameTarget& target,
                                           const support::PartRunner& run_parts = {});

}  // namespace renderer_raster

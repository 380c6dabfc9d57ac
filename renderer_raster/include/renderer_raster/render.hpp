#pragma once
// The raster frame renderer: a Scene to premultiplied RGBA8 pixels.
// Failures are raised as RenderError; they end the render job that runs.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "renderer_core/scene.hpp"
#include "renderer_raster/frame_caps.hpp"
#include "renderer_raster/render_error.hpp"
#include "support/parallel.hpp"

namespace renderer_raster {

// The byte order of a frame's pixels. Frames are R, G, B, A; a frame drawn
// only to be encoded may keep the drawing's own B, G, R, A, which
// encode_frame_png reads as it is, sparing a pass over the whole frame.
enum class PixelOrder : std::uint8_t { Rgba, Bgra };

// Rows top to bottom, pixels left to right, bytes in `order` (R, G, B, A
// unless asked otherwise) with premultiplied alpha; 4 × width bytes per row.
struct FramePixmap {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;
    PixelOrder order = PixelOrder::Rgba;
};

// The scene at `scale` pixels per unit, its bytes in `order`, its bands
// drawn through `run_parts` (none: on the calling thread). Raises "invalid
// scene dimensions".
FramePixmap render_scene(const renderer_core::Scene& scene, float scale, PixelOrder order = PixelOrder::Rgba,
                         const support::PartRunner& run_parts = {});

// Hands a frame's pixel memory back for the frames drawn after it in this
// process (a few buffers, within the one bound of the raster memory kept
// over the process, 128 MiB of every kind together): frames drawn one after
// another then reuse memory instead of faulting in fresh pages each time.
// `frame` is left empty.
void recycle_frame(FramePixmap&& frame);

// Lets go of all raster memory kept between frames (frame buffers,
// offscreens, translucent images already drawn, recordings, scratch) and of
// the allocator's free memory, when no frames follow for a while: at the end
// of a job, on a pause.
void release_recycled_frames();

// Bounds the raster memory kept between frames to `bytes` (at most the
// usual 128 MiB) from now on, letting go of what is kept at once when that
// is more: while a process holds much memory of its own for a while (the
// server's long lists), what drawing keeps gives way to it.
void bound_kept_raster_memory(std::size_t bytes);

// The scene scaled to fit width × height, centred on opaque black.
// Raises "invalid target resolution" (and what render_scene raises).
FramePixmap render_scene_letterboxed(const renderer_core::Scene& scene, std::uint32_t width, std::uint32_t height,
                                     PixelOrder order = PixelOrder::Rgba, const support::PartRunner& run_parts = {});

// render_scene_letterboxed, written as 0x00RRGGBB words into the first
// min(width × height, buffer size) entries of `buffer`. A frame that fits is
// drawn in its place in the buffer, band by band, with no frame of its own.
void render_into_buffer(const renderer_core::Scene& scene, std::uint32_t width, std::uint32_t height,
                        std::span<std::uint32_t> buffer, const support::PartRunner& run_parts = {});

}  // namespace renderer_raster

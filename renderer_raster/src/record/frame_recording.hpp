#pragma once
// A frame walked once: the scene walker's paints in order, each under its
// composed transform and with the frame pixels it can reach, its paths and
// glyph outlines built and its images resolved (the recording holds them for
// the frame). Each band then replays only the paints that reach its rows, so
// a band costs its pixels rather than the scene.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "renderer_core/image_cache.hpp"
#include "renderer_core/scene.hpp"
#include "renderer_draw/canvas.hpp"
#include "renderer_draw/cairo_path.hpp"
#include "renderer_raster/render.hpp"
#include "paint/image_offscreen.hpp"
#include "paint/raster_canvas.hpp"
#include "support/parallel.hpp"

namespace renderer_raster {

// Whether the recording leaves out what cannot reach the frame and bands
// what cannot reach their rows. Off draws every paint into every band, for
// tests that show that culling changes no byte.
enum class Culling : std::uint8_t { On, Off };

struct RecordedPaint {
    enum class Kind : std::uint8_t { Fill, Stroke, Raster, Svg, Clip, ClipEnd };
    Kind kind = Kind::Fill;
    std::uint32_t item = 0;  // into the recording's paths, rasters, svgs or clips
    std::uint32_t end = 0;   // of a clip: the index of its ClipEnd
    std::int32_t area = -1;  // of a fill or stroke painted by area coverage: into `areas`
    renderer_draw::DeviceBox reach;  // frame pixels it may change (a clip: it may hold)
    renderer_draw::Affine transform;
    renderer_core::Color color{};
    float alpha = 0, width = 0;
    PathFacts facts;  // of a fill or stroke without an area paint
};

// An image below full opacity is rendered once for the frame, before its
// bands (prepare_offscreens): `offscreen` then holds it; none where it is
// drawn as it is, or band by band.
struct RecordedRaster {
    renderer_draw::RasterView view;  // its owner keeps the pixels for the frame
    renderer_draw::ImageBox box;
    float opacity;
    std::shared_ptr<const ImageOffscreen> offscreen = {};
};

struct RecordedSvg {
    renderer_core::ImageResourcePtr svg;  // its document is parsed
    renderer_draw::ImageBox box;
    float opacity;
    std::shared_ptr<const ImageOffscreen> offscreen = {};
};

OffscreenSource source_of(const RecordedRaster& r);
OffscreenSource source_of(const RecordedSvg& s);

struct RecordedClip {
    float left, top, right, bottom;
};

struct FrameRecording {
    std::vector<RecordedPaint> paints;
    // The first paths_used paths and areas_used areas are the frame's; those
    // after them are kept for the next frame to fill again.
    std::vector<renderer_draw::Path> paths;
    std::vector<AreaPaint> areas;
    std::size_t paths_used = 0, areas_used = 0;
    std::vector<RecordedRaster> rasters;
    std::vector<RecordedSvg> svgs;
    std::vector<RecordedClip> clips;
    // The paints each band looks at, in order: those of band b are
    // band_paints[band_begin[b] .. band_begin[b + 1]) (index_bands).
    std::vector<std::uint32_t> band_begin, band_paints;
    struct BandRun {
        std::uint32_t lo, hi;
    };
    std::vector<BandRun> band_runs;  // scratch of index_bands

    // Empties it, letting go of its images, keeping its memory.
    void reset();
    // The bytes its lists hold.
    std::size_t bytes() const;
};

// Walks nodes[order[0]], nodes[order[1]], … (a frame's top-level nodes, or
// a run of them in z order) at `scale` pixels per unit for a frame of
// width × height pixels, into `out` (reset first).
void record_nodes(std::span<const renderer_core::SceneNode> nodes, std::span<const std::size_t> order, float scale,
                  std::uint32_t width, std::uint32_t height, FrameRecording& out, Culling culling = Culling::On);

// Renders the offscreens of the recorded images below full opacity, each
// distinct one once (or takes them from those kept from earlier frames),
// through `run_parts`, for a frame of width × height pixels. What the frame
// would hold beyond kFrameOffscreenBytes is left to be drawn band by band.
// Raises RenderError when an offscreen's memory cannot be had.
void prepare_offscreens(std::span<FrameRecording> chunks, std::uint32_t width, std::uint32_t height,
                        const support::PartRunner& run_parts);

// Recordings kept between frames, so that a frame's paths and outlines fill
// memory the last one used; within the raster memory bound, until
// release_recordings. take_recording raises std::bad_alloc when memory
// cannot be had.
FrameRecording take_recording();
void give_recording(FrameRecording&& recording);
void release_recordings();

// Bins the recorded paints by the frame's bands (frame pixels, in the
// order they are drawn) once, so that a band looks only at the paints that
// may reach it.
void index_bands(FrameRecording& recording, std::span<const renderer_draw::DeviceBox> bands);

// Paints the recorded paints that reach band number `band_index` of those
// index_bands was given (`band`, frame pixels).
void replay(const FrameRecording& recording, BandPainter& painter, std::size_t band_index,
            const renderer_draw::DeviceBox& band);

// render_scene with culling as asked.
FramePixmap render_scene_culled(const renderer_core::Scene& scene, float scale, PixelOrder order,
                                const support::PartRunner& run_parts, Culling culling);

}  // namespace renderer_raster

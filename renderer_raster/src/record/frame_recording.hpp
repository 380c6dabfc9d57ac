#pragma once
// A frame walked once: the scene walker's paints in order, each under its
// composed transform and with the frame pixels it can reach, its paths and
// glyph outlines built and its images resolved (the recording holds them for
// the frame). Each band then replays only the paints that reach its rows, so
// a band costs its pixels rather than the scene.

#include <atomic>
#include <cstddef>
#include <memory>
#include <cstdint>
#include <span>
#include <vector>

#include "renderer_core/image_cache.hpp"
#include "renderer_core/scene.hpp"
#include "renderer_core/text_layout.hpp"
#include "renderer_draw/canvas.hpp"
#include "renderer_draw/cairo_path.hpp"
#include "renderer_raster/render.hpp"
#include "paint/image_offscreen.hpp"
#include "paint/raster_canvas.hpp"
#include "memory/raster_memory.hpp"
#include "support/parallel.hpp"

namespace renderer_raster {

// Whether the recording leaves out what cannot reach the frame and bands
// what cannot reach their rows. Off draws every paint into every band, for
// tests that show that culling changes no byte.
enum class Culling : std::uint8_t { On, Off };

struct RecordedPaint {
    enum class Kind : std::uint8_t { Fill, Stroke, Glyph, Raster, Svg, Clip, ClipEnd };
    Kind kind = Kind::Fill;
    std::uint32_t item = 0;  // into the recording's paths, glyphs, rasters, svgs or clips
    std::uint32_t end = 0;   // of a clip: the index of its ClipEnd
    // Of a fill or stroke: painted by area coverage, into `areas`; else
    // -1 - i, its path's facts into `facts`.
    std::int32_t area = -1;
    renderer_draw::DeviceBox reach;  // frame pixels it may change (a clip: it may hold)
    renderer_draw::Affine transform;
    renderer_core::Color color{};  // of a glyph: its fill's
    float alpha = 0, width = 0;    // of a glyph: its stroke's width
};

// A glyph, as small as it can be told: its outline is built from its shared
// shape by each band it reaches, as it paints (BandPainter::glyph).
struct RecordedGlyph {
    const renderer_core::GlyphOutline* glyph;  // in one of the recording's layouts
    float block_offset;
    bool fill, stroke, in_clip;
    renderer_core::Color stroke_color;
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
    std::vector<PathFacts> facts;
    std::vector<RecordedGlyph> glyphs;
    // The text layouts its glyphs stand in, held for the frame.
    std::vector<std::shared_ptr<const renderer_core::LaidOutText>> layouts;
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

// What the recordings of one frame hold together (their paints, paths,
// outlines, glyphs and band index), counted as they grow against
// kFrameRecordingBytes; the chunks of a frame share one. Whether a frame
// passes the bound depends on its scene alone, never on the threads.
class RecordingBudget {
public:
    explicit RecordingBudget(std::size_t bound = kFrameRecordingBytes) : bound_(bound) {}
    // Counts `n` more bytes; raises RenderError once the frame's recording
    // passes the bound.
    void count(std::size_t n);
    std::size_t bytes() const { return bytes_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::size_t> bytes_{0};
    const std::size_t bound_;
};

// Walks nodes[order[0]], nodes[order[1]], … (a frame's top-level nodes, or
// a run of them in z order) at `scale` pixels per unit for a frame of
// width × height pixels, into `out` (reset first), its bytes counted in
// `budget` (none: a budget of its own).
void record_nodes(std::span<const renderer_core::SceneNode> nodes, std::span<const std::size_t> order, float scale,
                  std::uint32_t width, std::uint32_t height, FrameRecording& out, Culling culling = Culling::On,
                  RecordingBudget* budget = nullptr);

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
// may reach it; the index is counted in `budget`.
void index_bands(FrameRecording& recording, std::span<const renderer_draw::DeviceBox> bands,
                 RecordingBudget& budget);

// Paints the recorded paints that reach band number `band_index` of those
// index_bands was given (`band`, frame pixels).
void replay(const FrameRecording& recording, BandPainter& painter, std::size_t band_index,
            const renderer_draw::DeviceBox& band);

// render_scene with culling as asked.
FramePixmap render_scene_culled(const renderer_core::Scene& scene, float scale, PixelOrder order,
                                const support::PartRunner& run_parts, Culling culling);

}  // namespace renderer_raster

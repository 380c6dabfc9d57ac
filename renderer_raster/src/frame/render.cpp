// render_scene, render_scene_letterboxed and render_into_buffer.

#include "renderer_raster/render.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include <sys/mman.h>

#include "renderer_draw/cairo_handles.hpp"
#include "coverage_paint.hpp"
#include "kept_memory.hpp"
#include "frame_recording.hpp"
#include "offscreen_memory.hpp"
#include "png_rows.hpp"
#include "raster_canvas.hpp"
#include "renderer_draw/numbers.hpp"
#include "renderer_draw/scene_walker.hpp"

namespace renderer_raster {

using renderer_draw::f32;

using renderer_core::Color;
using renderer_core::Scene;

namespace {

static_assert(std::endian::native == std::endian::little, "cairo ARGB32 is read as B, G, R, A bytes");

// Round half away from zero, then saturate to u32 (not-a-number and negatives give 0).
std::uint32_t frame_side(double scene_side, float scale) {
    const float raw = std::round(f32(scene_side) * scale);
    if (!(raw >= 0.0f)) return 0;
    if (raw >= 4294967296.0f) return 4294967295u;
    return std::uint32_t(raw);
}

// Colour to premultiplied bytes R, G, B, A.
std::array<std::uint8_t, 4> color_bytes(Color c) {
    c = painted_color(c);
    if (c.a != 1.0f) {
        c.r *= c.a;
        c.g *= c.a;
        c.b *= c.a;
    }
    auto q = [](float v) { return std::uint8_t(std::clamp(v * 255.0f + 0.5f, 0.0f, 255.0f)); };
    return {q(c.r), q(c.g), q(c.b), q(c.a)};
}

// Asks for transparent huge pages on the whole 2 MiB pages inside [p, p + n):
// a fresh frame buffer then costs a few page faults instead of thousands.
void prefer_huge_pages(void* p, std::size_t n) {
    constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
    const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(p) + huge - 1) & ~(huge - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(p) + n) & ~(huge - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// The error of a frame over the pixel cap, naming the cap.
std::string over_frame_cap(const char* error, std::uint64_t width, std::uint64_t height) {
    static_assert(std::has_single_bit(max_frame_pixels));
    return std::string(error) + ": " + std::to_string(width) + "x" + std::to_string(height) + " is more than the " +
           std::to_string(max_frame_pixels) + " (2^" + std::to_string(std::countr_zero(max_frame_pixels)) +
           ") pixels of a frame";
}

struct BufferBytes {
    std::size_t operator()(const std::vector<std::uint8_t>& b) const { return b.capacity(); }
};

// Pixel memory of frames handed back by recycle_frame: a few buffers, at
// most 64 MiB, unless a caller raises the bounds.
using FrameMemory = KeptMemory<std::vector<std::uint8_t>, BufferBytes>;

FrameMemory& frame_memory() {
    static FrameMemory* memory = new FrameMemory(8, std::size_t{64} << 20);  // used until the process ends
    return *memory;
}

// A frame whose every pixel holds the four bytes of `word` in memory order.
// The bytes are written once, as copies of a small block that stays in
// cache, instead of a zero fill followed by a second pass.
FramePixmap allocate_frame(std::uint32_t width, std::uint32_t height, std::uint32_t word, const char* error) {
    if (std::uint64_t(width) * height > max_frame_pixels) throw RenderError(over_frame_cap(error, width, height));
    FramePixmap frame;
    frame.width = width;
    frame.height = height;
    const std::size_t n = std::size_t(width) * height * 4;
    std::array<std::uint8_t, 4096> block;
    for (std::size_t i = 0; i < block.size(); i += 4) std::memcpy(block.data() + i, &word, 4);
    if (auto kept = frame_memory().take(n)) {
        frame.pixels = std::move(*kept);
        frame.pixels.clear();
    }
    if (frame.pixels.capacity() < n) {
        try {
            frame.pixels.reserve(n);
        } catch (const std::bad_alloc&) {
            throw RenderError(error);
        }
        prefer_huge_pages(frame.pixels.data(), n);
    }
    while (frame.pixels.size() < n) {
        const std::size_t take = std::min(block.size(), n - frame.pixels.size());
        frame.pixels.insert(frame.pixels.end(), block.data(), block.data() + take);
    }
    return frame;
}

void check_cairo(cairo_status_t status) {
    if (status == CAIRO_STATUS_SUCCESS) return;
    if (status == CAIRO_STATUS_NO_MEMORY) throw RenderError("out of memory");
    throw RenderError(std::string("cairo: ") + cairo_status_to_string(status));
}

// One cairo surface's worth of the frame (a tile no larger than a cairo
// surface may be), and the band of its rows that one part draws.
struct Tile {
    std::uint32_t x0, y0;
    int width, height;
    int rows_begin, rows_end;
};

// The frame's tiles, each cut into bands of kBandRows rows: a function of
// the frame's size alone.
std::vector<Tile> bands_of(const FramePixmap& frame) {
    const std::uint32_t tile_w = std::min<std::uint32_t>(frame.width, cairo_max_side);
    const std::uint32_t tile_h = std::min<std::uint32_t>(frame.height, cairo_max_side);
    std::vector<Tile> bands;
    for (std::uint32_t y0 = 0; y0 < frame.height; y0 += tile_h) {
        for (std::uint32_t x0 = 0; x0 < frame.width; x0 += tile_w) {
            const std::uint32_t w = std::min(tile_w, frame.width - x0);
            const std::uint32_t h = std::min(tile_h, frame.height - y0);
            for (std::uint32_t b = 0; b < h; b += kBandRows)
                bands.push_back({x0, y0, int(w), int(h), int(b), int(b + std::min(kBandRows, h - b))});
        }
    }
    return bands;
}

// Draws the recorded paints that reach one band of a tile of the frame
// (holding cairo's ARGB32 words). The band is drawn on a surface of the
// whole tile, clipped to its rows, so that every band sees the tile's
// coordinates.
void draw_band(const FrameRecording& recording, float scale, FramePixmap& frame, const Tile& tile) {
    const int stride = int(frame.width) * 4;
    unsigned char* data = frame.pixels.data() + (std::size_t(tile.y0) * frame.width + tile.x0) * 4;
    CairoSurface surface(cairo_image_surface_create_for_data(data, CAIRO_FORMAT_ARGB32, tile.width, tile.height, stride));
    check_cairo(cairo_surface_status(surface.get()));
    CairoContext cr(cairo_create(surface.get()));
    check_cairo(cairo_status(cr.get()));
    if (tile.rows_begin > 0 || tile.rows_end < tile.height) {
        cairo_rectangle(cr.get(), 0, tile.rows_begin, tile.width, tile.rows_end - tile.rows_begin);
        cairo_clip(cr.get());
    }
    RasterCanvas canvas(cr.get(), Affine::scale(scale, scale), -double(tile.x0), -double(tile.y0), tile.width,
                        tile.height, tile.rows_begin, tile.rows_end);
    const double top = double(tile.y0) + tile.rows_begin, bottom = double(tile.y0) + tile.rows_end;
    replay(recording, canvas, {double(tile.x0), top, double(tile.x0) + tile.width, bottom});
    check_cairo(cairo_status(cr.get()));
    cairo_surface_flush(surface.get());
}

}  // namespace

FramePixmap render_scene(const Scene& scene, float scale, PixelOrder order, const support::PartRunner& run_parts) {
    return render_scene_culled(scene, scale, order, run_parts, Culling::On);
}

FramePixmap render_scene_culled(const Scene& scene, float scale, PixelOrder order, const support::PartRunner& run_parts,
                                Culling culling) {
    std::uint32_t width = frame_side(scene.width, scale);
    std::uint32_t height = frame_side(scene.height, scale);
    if (width > max_frame_width) throw RenderError("invalid scene dimensions");
    width = std::max(width, 1u);
    height = std::max(height, 1u);
    const auto bg = color_bytes(scene.fill_color);
    FramePixmap frame = allocate_frame(width, height,
                                       std::uint32_t(bg[3]) << 24 | std::uint32_t(bg[0]) << 16 |
                                           std::uint32_t(bg[1]) << 8 | std::uint32_t(bg[2]),
                                       "invalid scene dimensions");
    try {
        // The scene is walked once, here, before any band is handed out.
        struct Recording {
            FrameRecording r = take_recording();
            ~Recording() { give_recording(std::move(r)); }
        } kept;
        record_frame(scene, scale, width, height, kept.r, culling);
        const FrameRecording& recording = kept.r;
        const std::vector<Tile> bands = bands_of(frame);
        const auto draw = [&](std::size_t i) { draw_band(recording, scale, frame, bands[i]); };
        if (run_parts && bands.size() > 1) {
            run_parts(bands.size(), draw);
        } else {
            for (std::size_t i = 0; i < bands.size(); ++i) draw(i);
        }
    } catch (const std::bad_alloc&) {
        throw RenderError("out of memory");
    }
    // cairo's native ARGB32 is B, G, R, A in memory.
    if (order == PixelOrder::Rgba) {
        swap_red_blue(frame.pixels.data(), frame.pixels.data(), frame.pixels.size() / 4);
    } else {
        frame.order = PixelOrder::Bgra;
    }
    return frame;
}

void recycle_frame(FramePixmap&& frame) {
    frame_memory().give(std::move(frame.pixels));
    frame = FramePixmap{};
}

void keep_recycled_frames(std::size_t buffers, std::size_t bytes) { frame_memory().raise_bounds(buffers, bytes); }

void release_recycled_frames() {
    frame_memory().clear();
    release_coverage_scratch();
    release_offscreens();
    release_recordings();
}

namespace {

// render_scene_letterboxed with the frame drawn by `render(scale)`.
FramePixmap letterboxed_with(const Scene& scene, std::uint32_t width, std::uint32_t height, PixelOrder order,
                             const std::function<FramePixmap(float)>& render) {
    // A target above the pixel cap can never be produced; fail before drawing.
    if (std::uint64_t(width) * height > max_frame_pixels)
        throw RenderError(over_frame_cap("invalid target resolution", width, height));
    const float rw = float(width) / f32(scene.width);
    const float rh = float(height) / f32(scene.height);
    const float s = std::isnan(rw) ? rh : std::isnan(rh) ? rw : std::min(rw, rh);
    FramePixmap frame = render(s);
    if (frame.width == width && frame.height == height) return frame;
    if (width == 0 || height == 0 || width > max_frame_width) throw RenderError("invalid target resolution");
    FramePixmap out = allocate_frame(width, height, std::bit_cast<std::uint32_t>(std::array<std::uint8_t, 4>{0, 0, 0, 255}),
                                     "invalid target resolution");
    out.order = order;  // the copied pixels keep the drawing's byte order
    // Centred; a frame larger than the target (possible with negative scene
    // sizes) is cut, so only the intersection is copied.
    const std::int64_t off_x = (std::int64_t(width) - frame.width) / 2;
    const std::int64_t off_y = (std::int64_t(height) - frame.height) / 2;
    const std::int64_t x_begin = std::max<std::int64_t>(0, off_x);
    const std::int64_t x_end = std::min<std::int64_t>(width, off_x + frame.width);
    const std::int64_t y_begin = std::max<std::int64_t>(0, off_y);
    const std::int64_t y_end = std::min<std::int64_t>(height, off_y + frame.height);
    for (std::int64_t y = y_begin; y < y_end; ++y) {
        const std::uint8_t* src = frame.pixels.data() + (std::size_t(y - off_y) * frame.width + (x_begin - off_x)) * 4;
        std::uint8_t* dst = out.pixels.data() + (std::size_t(y) * width + x_begin) * 4;
        for (std::int64_t x = x_begin; x < x_end; ++x, src += 4, dst += 4) {
            // Source-over onto opaque black keeps the premultiplied colour and makes it opaque.
            dst[0] = src[0];
            dst[1] = src[1];
            dst[2] = src[2];
            dst[3] = 255;
        }
    }
    recycle_frame(std::move(frame));
    return out;
}

// The frame as 0x00RRGGBB words. Drawn in cairo's own order, each pixel is
// already that word with alpha on top.
void write_words(const FramePixmap& frame, std::size_t begin, std::size_t end, std::span<std::uint32_t> buffer) {
    const std::uint8_t* p = frame.pixels.data() + begin * 4;
    for (std::size_t i = begin; i < end; ++i, p += 4) {
        std::uint32_t word;
        std::memcpy(&word, p, 4);
        buffer[i] = word & 0x00ffffffu;
    }
}

}  // namespace

FramePixmap render_scene_letterboxed(const Scene& scene, std::uint32_t width, std::uint32_t height, PixelOrder order,
                                     const support::PartRunner& run_parts) {
    return letterboxed_with(scene, width, height, order, [&](float s) { return render_scene(scene, s, order, run_parts); });
}

void render_into_buffer(const Scene& scene, std::uint32_t width, std::uint32_t height, std::span<std::uint32_t> buffer,
                        const support::PartRunner& run_parts) {
    FramePixmap frame = letterboxed_with(scene, width, height, PixelOrder::Bgra, [&](float s) {
        return render_scene(scene, s, PixelOrder::Bgra, run_parts);
    });
    const std::size_t n = std::min<std::size_t>(std::size_t(width) * height, buffer.size());
    // The words in parts of whole bands' rows; any split gives the same words.
    const std::size_t step = std::size_t(width) * kBandRows;
    const std::size_t parts = n == 0 ? 0 : (n + step - 1) / step;
    const auto write = [&](std::size_t part) { write_words(frame, part * step, std::min(n, (part + 1) * step), buffer); };
    if (run_parts && parts > 1) {
        run_parts(parts, write);
    } else {
        for (std::size_t part = 0; part < parts; ++part) write(part);
    }
    recycle_frame(std::move(frame));
}

}  // namespace renderer_raster

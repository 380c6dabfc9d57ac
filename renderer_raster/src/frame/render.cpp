// render_scene, render_scene_letterboxed and render_into_buffer, and the
// release of the raster memory kept between frames.

#include "renderer_raster/render.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include <malloc.h>
#include <sys/mman.h>

#include "memory/kept_memory.hpp"
#include "memory/offscreen_memory.hpp"
#include "paint/coverage_paint.hpp"
#include "paint/image_offscreen.hpp"
#include "paint/paint_scratch.hpp"
#include "paint/raster_canvas.hpp"
#include "pixels/pixel_order.hpp"
#include "png/png_deflate.hpp"
#include "record/frame_recording.hpp"
#include "renderer_draw/cairo_handles.hpp"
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

// Pixel memory of frames handed back by recycle_frame: a few buffers within
// the raster memory bound.
using FrameMemory = KeptMemory<std::vector<std::uint8_t>, BufferBytes>;

FrameMemory& frame_memory() {
    static FrameMemory* memory = new FrameMemory(8, std::size_t{64} << 20);  // used until the process ends
    return *memory;
}

// Memory for a frame of width × height pixels, its bytes not yet set: a
// kept buffer's old pixels stand until the bands draw over them, and fresh
// memory is zeroed once.
FramePixmap allocate_frame(std::uint32_t width, std::uint32_t height, const char* error) {
    if (std::uint64_t(width) * height > max_frame_pixels) throw RenderError(over_frame_cap(error, width, height));
    FramePixmap frame;
    frame.width = width;
    frame.height = height;
    const std::size_t n = std::size_t(width) * height * 4;
    try {
        if (memory_refused(MemorySite::Frame)) throw std::bad_alloc();
        if (auto kept = frame_memory().take(n)) frame.pixels = std::move(*kept);
        if (frame.pixels.capacity() < n) {
            frame.pixels.reserve(n);
            prefer_huge_pages(frame.pixels.data(), n);
        }
        frame.pixels.resize(n);
    } catch (const std::bad_alloc&) {
        throw RenderError(error);
    }
    return frame;
}

// Eight words at a time: the copies of a 32-byte block become vector stores.
void fill_words(std::uint8_t* p, std::size_t words, std::uint32_t word) {
    std::uint32_t block[8];
    std::fill_n(block, 8, word);
    std::size_t i = 0;
    for (; i + 8 <= words; i += 8) std::memcpy(p + i * 4, block, sizeof block);
    for (; i < words; ++i) std::memcpy(p + i * 4, &word, 4);
}

// Clears each word's alpha byte (0x00RRGGBB words), eight at a time.
void drop_alpha(std::uint8_t* p, std::size_t words) {
    std::size_t i = 0;
    for (; i + 8 <= words; i += 8) {
        std::uint32_t block[8];
        std::memcpy(block, p + i * 4, sizeof block);
        for (std::uint32_t& w : block) w &= 0x00ffffffu;
        std::memcpy(p + i * 4, block, sizeof block);
    }
    for (; i < words; ++i) {
        std::uint32_t w;
        std::memcpy(&w, p + i * 4, 4);
        w &= 0x00ffffffu;
        std::memcpy(p + i * 4, &w, 4);
    }
}

void check_cairo(cairo_status_t status) {
    if (status == CAIRO_STATUS_SUCCESS) return;
    if (status == CAIRO_STATUS_NO_MEMORY) throw RenderError("out of memory");
    throw RenderError(std::string("cairo: ") + cairo_status_to_string(status));
}

// Pixel memory a frame is drawn into: width × height of cairo's ARGB32
// words, rows `stride` bytes apart (a frame of its own, or the frame's place
// in a caller's buffer).
struct FrameView {
    std::uint8_t* data;
    std::uint32_t width, height;
    std::size_t stride;
};

FrameView view_of(FramePixmap& frame) { return {frame.pixels.data(), frame.width, frame.height, std::size_t(frame.width) * 4}; }

// What a band does to its rows once they are drawn, while they are still in
// cache: nothing, cairo's B, G, R, A to R, G, B, A, or each word's alpha
// byte cleared (0x00RRGGBB words, the colour as shown on black).
enum class BandFinish : std::uint8_t { Keep, SwapRedBlue, DropAlpha };

// One band of the frame: the tile it lies in (one cairo surface's worth of
// the frame, no larger than a cairo surface may be) and the rows of the
// tile that one part draws.
struct Band {
    std::uint32_t x0, y0;      // the tile's corner in the frame
    int width, height;         // the tile's size
    int rows_begin, rows_end;  // the band's rows of the tile
};

// Rows of the frame (top, bottom) that an opaque SVG document covers.
using RowSpans = std::vector<std::pair<double, double>>;

// A band boundary inside a document's rows is put off to the next, up to
// kDocumentBandRows rows: librsvg walks the whole document for each band
// it is drawn in.
constexpr std::uint32_t kDocumentBandRows = 4 * kBandRows;

// The frame's tiles, each cut into bands of kBandRows rows, or taller ones
// (whole multiples) across `documents`: a function of the frame's size and
// what its scene draws alone.
std::vector<Band> bands_of(std::uint32_t width, std::uint32_t height, const RowSpans& documents) {
    const std::uint32_t tile_w = std::min<std::uint32_t>(width, cairo_max_side);
    const std::uint32_t tile_h = std::min<std::uint32_t>(height, cairo_max_side);
    const auto splits_document = [&](double row) {
        for (const auto& [top, bottom] : documents)
            if (top < row && row < bottom) return true;
        return false;
    };
    std::vector<Band> bands;
    for (std::uint32_t y0 = 0; y0 < height; y0 += tile_h) {
        const std::uint32_t h = std::min(tile_h, height - y0);
        std::vector<std::pair<std::uint32_t, std::uint32_t>> rows;
        for (std::uint32_t b = 0; b < h;) {
            std::uint32_t end = b + std::min(kBandRows, h - b);
            while (end < h && end - b < kDocumentBandRows && splits_document(double(y0) + end))
                end += std::min(kBandRows, h - end);
            rows.emplace_back(b, end);
            b = end;
        }
        for (std::uint32_t x0 = 0; x0 < width; x0 += tile_w) {
            const std::uint32_t w = std::min(tile_w, width - x0);
            for (const auto& [b, end] : rows) bands.push_back({x0, y0, int(w), int(h), int(b), int(end)});
        }
    }
    return bands;
}

// The rows each opaque document of the recordings can show in a frame of
// width × height pixels, found from its placement and its clip groups
// alone: the same whether the recording culled or not.
RowSpans document_rows(std::span<const FrameRecording> chunks, std::uint32_t width, std::uint32_t height) {
    using Kind = RecordedPaint::Kind;
    const renderer_draw::DeviceBox frame{0, 0, double(width), double(height)};
    const auto cut = [](const renderer_draw::DeviceBox& a, const renderer_draw::DeviceBox& b) {
        return renderer_draw::DeviceBox{std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1),
                                        std::min(a.y1, b.y1)};
    };
    RowSpans rows;
    std::vector<renderer_draw::DeviceBox> open;
    for (const FrameRecording& chunk : chunks) {
        const std::vector<RecordedPaint>& paints = chunk.paints;
        for (std::size_t i = 0; i < paints.size(); ++i) {
            const RecordedPaint& p = paints[i];
            const renderer_draw::DeviceBox& within = open.empty() ? frame : open.back();
            if (p.kind == Kind::Clip) {
                const RecordedClip& c = chunk.clips[p.item];
                const renderer_draw::DeviceBox box =
                    cut(within, clip_pixels(p.transform, c.left, c.top, c.right, c.bottom));
                if (box.x0 < box.x1 && box.y0 < box.y1) {
                    open.push_back(box);
                } else {
                    i = p.end;  // nothing of the group can show
                }
            } else if (p.kind == Kind::ClipEnd) {
                open.pop_back();
            } else if (p.kind == Kind::Svg && opaque_image(chunk.svgs[p.item].opacity)) {
                const OffscreenSource src = source_of(chunk.svgs[p.item]);
                const renderer_draw::Affine t =
                    p.transform * renderer_draw::Affine::translate(src.box.offset_x, src.box.offset_y);
                const renderer_draw::DeviceBox d = cut(
                    within, renderer_draw::device_box(renderer_draw::to_cairo_matrix(t), 0, 0,
                                                      double(src.svg_width) * src.box.scale_x,
                                                      double(src.svg_height) * src.box.scale_y));
                if (d.x0 < d.x1 && d.y0 < d.y1) rows.emplace_back(d.y0, d.y1);
            }
        }
    }
    return rows;
}

// The band's rows of the frame, in frame pixels.
renderer_draw::DeviceBox band_box(const Band& b) {
    const double top = double(b.y0) + b.rows_begin, bottom = double(b.y0) + b.rows_end;
    return {double(b.x0), top, double(b.x0) + b.width, bottom};
}

// Fills one band of a tile with the background, draws onto it the recorded
// paints that reach it (the chunks in order), then finishes its rows. The
// band is drawn on a surface of the whole tile, clipped to its rows, so that
// every band sees the tile's coordinates.
void draw_band(std::span<const FrameRecording> chunks, const FrameView& view, std::size_t band_index,
               const Band& band, std::uint32_t background, BandFinish finish) {
    const PaintScratchLease scratch;
    unsigned char* data = view.data + std::size_t(band.y0) * view.stride + std::size_t(band.x0) * 4;
    for (int y = band.rows_begin; y < band.rows_end; ++y)
        fill_words(data + std::size_t(y) * view.stride, std::size_t(band.width), background);
    {
        CairoSurface surface(cairo_image_surface_create_for_data(data, CAIRO_FORMAT_ARGB32, band.width, band.height,
                                                                 int(view.stride)));
        check_cairo(cairo_surface_status(surface.get()));
        CairoContext cr(cairo_create(surface.get()));
        check_cairo(cairo_status(cr.get()));
        if (band.rows_begin > 0 || band.rows_end < band.height) {
            cairo_rectangle(cr.get(), 0, band.rows_begin, band.width, band.rows_end - band.rows_begin);
            cairo_clip(cr.get());
        }
        BandPainter painter(cr.get(), -double(band.x0), -double(band.y0), band.width, band.height, band.rows_begin,
                            band.rows_end);
        for (const FrameRecording& chunk : chunks) replay(chunk, painter, band_index, band_box(band));
        check_cairo(cairo_status(cr.get()));
        cairo_surface_flush(surface.get());
    }
    for (int y = band.rows_begin; y < band.rows_end; ++y) {
        std::uint8_t* row = data + std::size_t(y) * view.stride;
        if (finish == BandFinish::SwapRedBlue) {
            swap_red_blue(row, row, std::size_t(band.width));
        } else if (finish == BandFinish::DropAlpha) {
            drop_alpha(row, std::size_t(band.width));
        }
    }
}

// A frame's walk: its top-level nodes in z order, recorded in chunks that
// parts walk beside one another when the scene has enough of them. The
// chunks replay in order, so the paints and the bytes are those of one walk.
class Recordings {
public:
    Recordings(const Scene& scene, float scale, std::uint32_t width, std::uint32_t height, Culling culling,
               const support::PartRunner& run_parts) {
        constexpr std::size_t nodes_per_chunk = 16, most_chunks = 8;
        const std::vector<std::size_t> order = renderer_draw::z_order(scene.children);
        const std::size_t count =
            run_parts ? std::clamp<std::size_t>(order.size() / nodes_per_chunk, 1, most_chunks) : 1;
        chunks_.reserve(count);
        for (std::size_t i = 0; i < count; ++i) chunks_.push_back(take_recording());
        const auto record = [&](std::size_t i) {
            const std::size_t begin = order.size() * i / count, end = order.size() * (i + 1) / count;
            record_nodes(scene.children, std::span(order).subspan(begin, end - begin), scale, width, height,
                         chunks_[i], culling, &budget_);
        };
        if (count > 1) {
            run_parts(count, record);
        } else {
            record(0);
        }
    }
    ~Recordings() {
        for (FrameRecording& r : chunks_) give_recording(std::move(r));
    }
    Recordings(const Recordings&) = delete;
    Recordings& operator=(const Recordings&) = delete;

    std::span<const FrameRecording> chunks() const { return chunks_; }
    std::span<FrameRecording> chunks() { return chunks_; }
    RecordingBudget& budget() { return budget_; }

private:
    RecordingBudget budget_;
    std::vector<FrameRecording> chunks_;
};

// Draws the scene into `view`, every pixel of it: the background, then the
// paints, band by band through `run_parts`.
void draw_frame(const Scene& scene, float scale, const FrameView& view, BandFinish finish,
                const support::PartRunner& run_parts, Culling culling) {
    const auto bg = color_bytes(scene.fill_color);
    const std::uint32_t background =
        std::uint32_t(bg[3]) << 24 | std::uint32_t(bg[0]) << 16 | std::uint32_t(bg[1]) << 8 | std::uint32_t(bg[2]);
    try {
        // The scene is walked once, here, before any band is handed out.
        Recordings recordings(scene, scale, view.width, view.height, culling, run_parts);
        // Its translucent images are rendered once, before the bands.
        prepare_offscreens(recordings.chunks(), view.width, view.height, run_parts);
        const std::vector<Band> bands =
            bands_of(view.width, view.height, document_rows(std::as_const(recordings).chunks(), view.width, view.height));
        std::vector<renderer_draw::DeviceBox> boxes(bands.size());
        std::transform(bands.begin(), bands.end(), boxes.begin(), band_box);
        for (FrameRecording& chunk : recordings.chunks()) index_bands(chunk, boxes, recordings.budget());
        const auto draw = [&](std::size_t i) {
            draw_band(std::as_const(recordings).chunks(), view, i, bands[i], background, finish);
        };
        if (run_parts && bands.size() > 1) {
            run_parts(bands.size(), draw);
        } else {
            for (std::size_t i = 0; i < bands.size(); ++i) draw(i);
        }
    } catch (const std::bad_alloc&) {
        throw RenderError("out of memory");
    }
}

// The frame's size at `scale`, as render_scene draws it.
std::pair<std::uint32_t, std::uint32_t> frame_size(const Scene& scene, float scale) {
    const std::uint32_t width = frame_side(scene.width, scale);
    const std::uint32_t height = frame_side(scene.height, scale);
    if (width > max_frame_width) throw RenderError("invalid scene dimensions");
    return {std::max(width, 1u), std::max(height, 1u)};
}

}  // namespace

FramePixmap render_scene(const Scene& scene, float scale, PixelOrder order, const support::PartRunner& run_parts) {
    return render_scene_culled(scene, scale, order, run_parts, Culling::On);
}

FramePixmap render_scene_culled(const Scene& scene, float scale, PixelOrder order, const support::PartRunner& run_parts,
                                Culling culling) {
    const auto [width, height] = frame_size(scene, scale);
    FramePixmap frame = allocate_frame(width, height, "invalid scene dimensions");
    // cairo's native ARGB32 is B, G, R, A in memory.
    draw_frame(scene, scale, view_of(frame), order == PixelOrder::Rgba ? BandFinish::SwapRedBlue : BandFinish::Keep,
               run_parts, culling);
    frame.order = order;
    return frame;
}

void recycle_frame(FramePixmap&& frame) {
    frame_memory().give(std::move(frame.pixels));
    frame = FramePixmap{};
}

namespace {

void release_kept_kinds() {
    frame_memory().clear();
    // The rendered images first: their parts' blocks go back to the kept
    // blocks, let go of next.
    release_kept_offscreens();
    release_offscreens();
    release_recordings();
    release_coverage_scratch();
    release_deflate_workspaces();
    release_paint_scratch();
}

}  // namespace

void bound_kept_raster_memory(std::size_t bytes) {
    KeptLedger& ledger = kept_raster_bytes();
    ledger.set_bound(std::min(bytes, kKeptRasterBytes));
    if (ledger.bytes() > ledger.bound()) release_kept_kinds();
}

void release_recycled_frames() {
    release_kept_kinds();
    // What the threads freed into their allocator arenas goes back to the
    // system too: glibc hands an arena's free pages back only from its top.
    ::malloc_trim(0);
}

namespace {

// A target above the pixel cap can never be produced; fail before drawing.
void check_target(std::uint32_t width, std::uint32_t height) {
    if (std::uint64_t(width) * height > max_frame_pixels)
        throw RenderError(over_frame_cap("invalid target resolution", width, height));
}

// The scale at which the scene fits width × height.
float fitting_scale(const Scene& scene, std::uint32_t width, std::uint32_t height) {
    const float rw = float(width) / f32(scene.width);
    const float rh = float(height) / f32(scene.height);
    return std::isnan(rw) ? rh : std::isnan(rh) ? rw : std::min(rw, rh);
}

// render_scene_letterboxed with the frame drawn by `render(scale)`.
FramePixmap letterboxed_with(const Scene& scene, std::uint32_t width, std::uint32_t height, PixelOrder order,
                             const std::function<FramePixmap(float)>& render) {
    check_target(width, height);
    FramePixmap frame = render(fitting_scale(scene, width, height));
    if (frame.width == width && frame.height == height) return frame;
    if (width == 0 || height == 0 || width > max_frame_width) throw RenderError("invalid target resolution");
    FramePixmap out = allocate_frame(width, height, "invalid target resolution");
    fill_words(out.pixels.data(), std::size_t(width) * height,
               std::bit_cast<std::uint32_t>(std::array<std::uint8_t, 4>{0, 0, 0, 255}));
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
    check_target(width, height);
    const float s = fitting_scale(scene, width, height);
    const auto [frame_w, frame_h] = frame_size(scene, s);
    const std::size_t words = std::size_t(width) * height;
    if (frame_w <= width && frame_h <= height && buffer.size() >= words && width <= max_frame_width) {
        // The frame fits: it is drawn in its place in the buffer, the bars
        // around it black, with no frame of its own to copy.
        auto* bytes = reinterpret_cast<std::uint8_t*>(buffer.data());
        const std::size_t stride = std::size_t(width) * 4;
        const std::uint32_t off_x = (width - frame_w) / 2, off_y = (height - frame_h) / 2;
        fill_words(bytes, std::size_t(off_y) * width, 0);
        fill_words(bytes + std::size_t(off_y + frame_h) * stride, std::size_t(height - off_y - frame_h) * width, 0);
        if (frame_w < width) {
            for (std::uint32_t y = off_y; y < off_y + frame_h; ++y) {
                std::uint8_t* row = bytes + std::size_t(y) * stride;
                fill_words(row, off_x, 0);
                fill_words(row + std::size_t(off_x + frame_w) * 4, width - off_x - frame_w, 0);
            }
        }
        const FrameView view{bytes + std::size_t(off_y) * stride + std::size_t(off_x) * 4, frame_w, frame_h, stride};
        draw_frame(scene, s, view, BandFinish::DropAlpha, run_parts, Culling::On);
        return;
    }
    FramePixmap frame = letterboxed_with(scene, width, height, PixelOrder::Bgra, [&](float) {
        return render_scene(scene, s, PixelOrder::Bgra, run_parts);
    });
    const std::size_t n = std::min(words, buffer.size());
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

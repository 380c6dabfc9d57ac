#pragma once
// The one owner of the memory the raster back end keeps between paints,
// bands, frames and jobs: frame buffers, offscreen and encoder blocks, frame
// recordings, coverage scratches, deflate workspaces and the scratch a band
// paints with. Fresh pages cost a page fault each, and a drawing thread's
// fault flushes the TLB of every processor the process runs on, so memory is
// reused; but what is kept, of every kind together and however many threads
// draw, stays within one byte bound over the process, and
// release_recycled_frames (render.hpp) lets all of it go.
//
// One failure rule holds for what a frame takes: memory that cannot be had
// fails the frame with RenderError; no paint drops out of a frame silently.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace renderer_raster {

// Bytes kept over the whole process, of every kind together.
inline constexpr std::size_t kKeptRasterBytes = std::size_t{128} << 20;

// Of those, the most the rendered images kept for later frames hold
// (image_offscreen.hpp).
inline constexpr std::size_t kKeptOffscreenBytes = std::size_t{64} << 20;

// The translucent images' offscreens one frame holds while its bands draw,
// together (prepare_offscreens); an image beyond it is rendered band by band
// instead. Their pixels are the owner's offscreen blocks.
inline constexpr std::size_t kFrameOffscreenBytes = std::size_t{128} << 20;

// What one frame's recording may hold while the frame is drawn (its paints,
// paths, outlines and glyph records, the band index; frame_recording.hpp):
// past it the frame fails with RenderError, no paint left out.
inline constexpr std::size_t kFrameRecordingBytes = std::size_t{256} << 20;

// A count of kept bytes that never passes its bound. The bound may be
// lowered for a while (set_bound): what is kept beyond it is not counted
// away, but nothing more is kept until the count is under it again.
class KeptLedger {
public:
    explicit KeptLedger(std::size_t bound) : bound_(bound) {}
    KeptLedger(const KeptLedger&) = delete;
    KeptLedger& operator=(const KeptLedger&) = delete;

    // Counts `n` more bytes; false, and nothing counted, when that would
    // pass the bound.
    bool add(std::size_t n) {
        const std::size_t bound = bound_.load(std::memory_order_relaxed);
        std::size_t now = bytes_.load(std::memory_order_relaxed);
        do {
            if (n > bound || now > bound - n) return false;
        } while (!bytes_.compare_exchange_weak(now, now + n, std::memory_order_relaxed));
        return true;
    }
    void remove(std::size_t n) { bytes_.fetch_sub(n, std::memory_order_relaxed); }
    std::size_t bytes() const { return bytes_.load(std::memory_order_relaxed); }
    std::size_t bound() const { return bound_.load(std::memory_order_relaxed); }
    void set_bound(std::size_t bound) { bound_.store(bound, std::memory_order_relaxed); }

private:
    std::atomic<std::size_t> bytes_{0};
    std::atomic<std::size_t> bound_;
};

// The process's ledger of kept raster memory.
KeptLedger& kept_raster_bytes();

// Where a frame takes memory of its own.
enum class MemorySite : std::uint8_t {
    Frame,      // the frame's pixels
    Recording,  // the frame's walk
    Scratch,    // a band's paint scratch
    Offscreen,  // a clip group's, an image's or an SVG document's pixels
    Coverage,   // a coverage mask of a band
    Encoder,    // the PNG encoder's rows and output
    Count
};

// False unless a test has asked for memory at `site` to be refused
// (refuse_memory_once); each taking of memory at a site asks once.
bool memory_refused(MemorySite site);

// For tests: the `nth` taking of memory at `site` from now on (0: the next)
// is refused, once. A negative `nth` refuses none.
void refuse_memory_once(MemorySite site, int nth);

}  // namespace renderer_raster

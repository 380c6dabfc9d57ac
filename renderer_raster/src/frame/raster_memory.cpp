#include "raster_memory.hpp"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <memory>
#include <new>

#include "coverage_paint.hpp"
#include "frame_recording.hpp"
#include "image_offscreen.hpp"
#include "kept_memory.hpp"
#include "offscreen_memory.hpp"
#include "paint_scratch.hpp"
#include "png_deflate.hpp"
#include "renderer_raster/render.hpp"

namespace renderer_raster {

KeptLedger& kept_raster_bytes() {
    static KeptLedger* ledger = new KeptLedger(kKeptRasterBytes);  // used until the process ends
    return *ledger;
}

namespace {

// Per site: how many more takings pass before one is refused; negative: none is.
struct Refusals {
    std::array<std::atomic<int>, std::size_t(MemorySite::Count)> counts;
    Refusals() {
        for (auto& c : counts) c.store(-1);
    }
};

std::array<std::atomic<int>, std::size_t(MemorySite::Count)>& refusals() {
    static Refusals* r = new Refusals();  // used until the process ends
    return r->counts;
}

}  // namespace

bool memory_refused(MemorySite site) {
    std::atomic<int>& count = refusals()[std::size_t(site)];
    if (count.load(std::memory_order_relaxed) < 0) return false;
    return count.fetch_sub(1, std::memory_order_relaxed) == 0;
}

void refuse_memory_once(MemorySite site, int nth) { refusals()[std::size_t(site)].store(nth < 0 ? -1 : nth); }

std::size_t PaintScratch::bytes() const {
    const auto of = [](const auto& v) { return v.capacity() * sizeof(v[0]); };
    return of(outline.points) + of(outline.ends) + of(stroke.points) + of(stroke.ends) + of(band_part.segments) +
           of(coverage.cells) + of(coverage.touched) + of(coverage.by_row) + of(coverage.row_starts) +
           of(coverage.row_fill) + sizeof(PaintScratch);
}

namespace {

struct ScratchBytes {
    std::size_t operator()(const std::unique_ptr<PaintScratch>& s) const { return s ? s->bytes() : 0; }
};

// As many as threads paint bands at once; one that grew past a few MiB on
// a rare path is freed rather than kept.
using KeptScratch = KeptMemory<std::unique_ptr<PaintScratch>, ScratchBytes>;

KeptScratch& kept_scratch() {
    static KeptScratch* kept = new KeptScratch(64, std::size_t{4} << 20);  // used until the process ends
    return *kept;
}

}  // namespace

constinit thread_local PaintScratch* PaintScratchLease::held_ = nullptr;

void PaintScratchLease::take() {
    if (memory_refused(MemorySite::Scratch)) throw std::bad_alloc();
    auto kept = kept_scratch().take(0);
    std::unique_ptr<PaintScratch> s = kept ? std::move(*kept) : std::make_unique<PaintScratch>();
    taken_ = held_ = s.release();
}

void PaintScratchLease::give_back() {
    held_ = nullptr;
    kept_scratch().give(std::unique_ptr<PaintScratch>(taken_));
}

void release_paint_scratch() { kept_scratch().clear(); }

namespace {

void release_kept_kinds() {
    release_frame_buffers();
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

}  // namespace renderer_raster

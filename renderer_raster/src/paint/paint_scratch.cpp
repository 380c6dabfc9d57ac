#include "paint_scratch.hpp"

#include <memory>
#include <new>

#include "memory/kept_memory.hpp"
#include "memory/raster_memory.hpp"

namespace renderer_raster {

std::size_t PaintScratch::bytes() const {
    const auto of = [](const auto& v) { return v.capacity() * sizeof(v[0]); };
    return of(outline.points) + of(outline.ends) + of(stroke.points) + of(stroke.ends) + of(band_part.segments) +
           of(coverage.cells) + of(coverage.touched) + of(coverage.by_row) + of(coverage.row_starts) +
           of(coverage.row_fill) + of(glyph.placed) + of(glyph.path) + of(glyph.area.outline.points) +
           of(glyph.area.outline.ends) + sizeof(PaintScratch);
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

}  // namespace renderer_raster

#pragma once
// The scratch a band paints with: outlines, stroke pieces and coverage
// cells, reused from paint to paint. It is the raster memory owner's
// (raster_memory.hpp), lent to a thread for a band and handed back after,
// so what threads keep between bands is bounded over the process, not per
// thread.

#include <vector>

#include "area_fill.hpp"
#include "band_cut.hpp"
#include "raster_canvas.hpp"

namespace renderer_raster {

// The cells one edge touched in one row: [lo, hi).
struct TouchedCells {
    int row, lo, hi;
};

// Cells are zero between fills: the sweep clears every cell it reads, and it
// reads every cell an edge touched.
struct AreaCoverage {
    std::vector<float> cells;
    std::vector<TouchedCells> touched;
    std::vector<TouchedCells> by_row;
    std::vector<int> row_starts;
    std::vector<int> row_fill;  // where each row's next cell goes
};

// A glyph's path and outline, built for each band it reaches.
struct GlyphScratch {
    std::vector<renderer_core::RenderPathCommand> placed;
    renderer_draw::Path path;
    AreaPaint area;
};

struct PaintScratch {
    FramePolygon outline, stroke;
    GlyphScratch glyph;
    DevicePath band_part;  // the part of a stroked path one band draws
    AreaCoverage coverage;

    // The bytes its buffers hold.
    std::size_t bytes() const;
};

// Makes sure the calling thread holds a paint scratch while it lives: takes
// one from the owner unless an outer lease holds one already. Raises
// std::bad_alloc when memory cannot be had.
class PaintScratchLease {
public:
    PaintScratchLease() {
        if (!held_) take();
    }
    ~PaintScratchLease() {
        if (taken_) give_back();
    }
    PaintScratchLease(const PaintScratchLease&) = delete;
    PaintScratchLease& operator=(const PaintScratchLease&) = delete;

private:
    friend PaintScratch& paint_scratch();
    void take();
    void give_back();

    static constinit thread_local PaintScratch* held_;  // the calling thread's
    PaintScratch* taken_ = nullptr;                     // by this lease
};

// The calling thread's leased scratch (a lease must be held).
inline PaintScratch& paint_scratch() { return *PaintScratchLease::held_; }

// Lets go of the kept scratches.
void release_paint_scratch();

}  // namespace renderer_raster

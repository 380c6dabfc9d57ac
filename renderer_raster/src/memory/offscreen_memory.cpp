/*
 * Hands out 64-byte-aligned pixel blocks from one process-wide KeptMemory pool, either as cairo
 * ARGB32 surfaces or as KeptBlock handles. A surface returns its block through a cairo destroy
 * callback; a KeptBlock returns its block from its destructor. take_block first asks
 * memory_refused, then reuses the smallest kept block of enough bytes, and only then allocates.
 */
#include "offscreen_memory.hpp"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "kept_memory.hpp"

namespace renderer_raster {

namespace {

// Blocks come from std::aligned_alloc, so std::free releases them.
struct FreeBytes {
    void operator()(std::uint8_t* p) const { std::free(p); }
};

struct Block {
    std::unique_ptr<std::uint8_t, FreeBytes> data;
    std::size_t size = 0;
};

struct BlockBytes {
    std::size_t operator()(const Block& b) const { return b.size; }
};

using KeptBlocks = KeptMemory<Block, BlockBytes>;

KeptBlocks& kept_blocks() {
    // At most 32 blocks of at most 64 MiB each are kept, their bytes counted in the process's
    // shared ledger.
    static KeptBlocks* blocks = new KeptBlocks(32, std::size_t{64} << 20);  // used until the process ends
    return *blocks;
}

// The smallest kept block of at least `n` bytes, or a new one; none when
// memory runs out.
Block take_block(std::size_t n, MemorySite site) {
    if (memory_refused(site)) return {};
    // A reused block keeps its own, possibly larger, size, and goes back counted at that size.
    if (auto kept = kept_blocks().take(n)) return std::move(*kept);
    // 64 bytes apart, as pixman likes its rows.
    Block b;
    // aligned_alloc wants a size that is a multiple of the alignment: n = 100 allocates 128 bytes,
    // while size records 100.
    b.data.reset(static_cast<std::uint8_t*>(std::aligned_alloc(64, (n + 63) & ~std::size_t{63})));
    // A failed allocation leaves data null and size 0, which callers read as no memory.
    if (b.data) b.size = n;
    return b;
}

const cairo_user_data_key_t block_key{};

// Cairo calls this when the surface's user data goes; it takes back the Block allocated in
// take_offscreen and hands its memory to the pool.
void give_back(void* p) {
    std::unique_ptr<Block> b(static_cast<Block*>(p));
    kept_blocks().give(std::move(*b));
}

}  // namespace

renderer_draw::CairoSurface take_offscreen(int width, int height) {
    const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, width);
    if (stride <= 0 || width <= 0 || height <= 0) {
        return renderer_draw::CairoSurface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
    }
    const std::size_t n = std::size_t(stride) * std::size_t(height);
    auto owned = std::make_unique<Block>(take_block(n, MemorySite::Offscreen));
    if (!owned->data) return renderer_draw::CairoSurface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, -1, -1));
    unsigned char* data = owned->data.get();
    // A kept block still holds its last user's pixels, so it is cleared to transparent.
    std::memset(data, 0, n);
    renderer_draw::CairoSurface s(cairo_image_surface_create_for_data(data, CAIRO_FORMAT_ARGB32, width, height, stride));
    if (cairo_surface_status(s.get()) != CAIRO_STATUS_SUCCESS ||
        cairo_surface_set_user_data(s.get(), &block_key, owned.get(), give_back) != CAIRO_STATUS_SUCCESS) {
        // The surface goes first, so nothing still points into the block when the block returns to
        // the pool.
        s.reset();
        kept_blocks().give(std::move(*owned));
        return renderer_draw::CairoSurface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, -1, -1));
    }
    owned.release();  // the surface's own now, handed back when cairo lets go of it
    return s;
}

KeptBlock KeptBlock::take(std::size_t n, MemorySite site) {
    Block b = take_block(n, site);
    KeptBlock out;
    out.size_ = b.size;
    out.data_ = b.data.release();
    return out;
}

KeptBlock::~KeptBlock() {
    if (!data_) return;
    Block b;
    b.data.reset(data_);
    b.size = size_;
    kept_blocks().give(std::move(b));
}

KeptBlock& KeptBlock::operator=(KeptBlock&& other) noexcept {
    if (this != &other) {
        // The old block moves into gone, whose destructor gives it back to the pool at the end of
        // this scope.
        KeptBlock gone(std::move(*this));
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

// Only blocks lying in the pool are freed; those held by live surfaces or KeptBlocks return to it
// later.
void release_offscreens() { kept_blocks().clear(); }

}  // namespace renderer_raster

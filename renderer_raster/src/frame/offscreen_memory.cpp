/*
 * Backs the raster canvas's offscreens with 64-byte-aligned blocks from a process-wide pool of at
 * most 16 blocks and 64 MiB. take_offscreen takes the smallest kept block that fits, or allocates
 * a new one. It clears the block and wraps it in an ARGB32 cairo surface whose user data returns
 * the block to the pool when cairo destroys the surface.
 */
#include "offscreen_memory.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace renderer_raster {

namespace {

struct Block {
    unsigned char* data = nullptr;
    std::size_t size = 0;
};

class KeptBlocks {
public:
    static constexpr std::size_t max_blocks = 16;
    static constexpr std::size_t max_bytes = std::size_t{64} << 20;

    // The smallest kept block of at least `n` bytes, or a new one; none when
    // memory runs out.
    Block take(std::size_t n) {
        {
            std::lock_guard lock(mutex_);
            auto best = kept_.end();
            for (auto it = kept_.begin(); it != kept_.end(); ++it)
                if (it->size >= n && (best == kept_.end() || it->size < best->size)) best = it;
            if (best != kept_.end()) {
                const Block b = *best;
                kept_.erase(best);
                bytes_ -= b.size;
                return b;
            }
        }
        // 64 bytes apart, as pixman likes its rows.
        auto* data = static_cast<unsigned char*>(std::aligned_alloc(64, (n + 63) & ~std::size_t{63}));
        // aligned_alloc takes a size rounded up to a multiple of the alignment. Example: n = 100
        // allocates 128 bytes, while the block records 100.
        return data ? Block{data, n} : Block{};
    }

    // Keeps the block unless that passes either bound; the smallest give way
    // to a larger one.
    void give(Block b) {
        std::vector<Block> dropped;
        {
            std::lock_guard lock(mutex_);
            if (b.size <= max_bytes) {
                // Smaller kept blocks are freed to make room, smallest first. Once the smallest
                // kept block is at least as large as the new one, the new one is not kept.
                while (!kept_.empty() && (kept_.size() >= max_blocks || bytes_ + b.size > max_bytes)) {
                    auto smallest = std::min_element(kept_.begin(), kept_.end(),
                                                     [](const Block& x, const Block& y) { return x.size < y.size; });
                    if (smallest->size >= b.size) break;
                    bytes_ -= smallest->size;
                    dropped.push_back(*smallest);
                    kept_.erase(smallest);
                }
                if (kept_.size() < max_blocks && bytes_ + b.size <= max_bytes) {
                    bytes_ += b.size;
                    kept_.push_back(b);
                    b = {};
                }
            }
        }
        // Blocks are freed after the lock is left, so other threads do not wait on free.
        for (const Block& d : dropped) std::free(d.data);
        std::free(b.data);
    }

    void clear() {
        std::vector<Block> dropped;
        {
            std::lock_guard lock(mutex_);
            dropped.swap(kept_);
            bytes_ = 0;
        }
        for (const Block& d : dropped) std::free(d.data);
    }

private:
    std::mutex mutex_;
    std::vector<Block> kept_;
    std::size_t bytes_ = 0;
};

KeptBlocks& kept_blocks() {
    static KeptBlocks* blocks = new KeptBlocks();  // used until the process ends
    return *blocks;
}

// Only its address matters: it names the user-data slot that ties a surface to its block.
const cairo_user_data_key_t block_key{};

// cairo calls this when the surface is destroyed.
void give_back(void* p) {
    Block* b = static_cast<Block*>(p);
    kept_blocks().give(*b);
    delete b;
}

}  // namespace

renderer_draw::CairoSurface take_offscreen(int width, int height) {
    const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, width);
    if (stride <= 0 || width <= 0 || height <= 0) {
        return renderer_draw::CairoSurface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
    }
    // Example: width 100 gives a stride of 400 bytes, so 64 rows need 25 600 bytes.
    const std::size_t n = std::size_t(stride) * std::size_t(height);
    const Block b = kept_blocks().take(n);
    if (!b.data) return renderer_draw::CairoSurface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, -1, -1));
    // A kept block still holds an earlier offscreen's pixels; zeroing it makes the surface
    // transparent.
    std::memset(b.data, 0, n);
    renderer_draw::CairoSurface s(cairo_image_surface_create_for_data(b.data, CAIRO_FORMAT_ARGB32, width, height, stride));
    Block* owned = new Block(b);
    if (cairo_surface_status(s.get()) != CAIRO_STATUS_SUCCESS ||
        cairo_surface_set_user_data(s.get(), &block_key, owned, give_back) != CAIRO_STATUS_SUCCESS) {
        // No destroy callback was attached, so the block goes back to the pool here.
        kept_blocks().give(b);
        delete owned;
        return renderer_draw::CairoSurface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, -1, -1));
    }
    return s;
}

void release_offscreens() { kept_blocks().clear(); }

}  // namespace renderer_raster

#pragma once
// Offscreens of the raster canvas (clip groups, translucent images) and the
// encoder's buffers, over pixel memory kept between paints, bands and
// frames. A fresh offscreen of a band's width costs a fresh mapping, a page
// fault per page and an unmapping afterwards; a kept one costs clearing it.

#include <cstddef>
#include <cstdint>

#include "raster_memory.hpp"
#include "renderer_draw/cairo_handles.hpp"

namespace renderer_raster {

// A transparent ARGB32 image surface of width × height pixels; its memory
// goes back to the kept blocks when cairo lets go of the surface. A surface
// in an error state when it cannot be made.
renderer_draw::CairoSurface take_offscreen(int width, int height);

// At least n bytes, 64 bytes apart from the start, their contents as they
// were left (fresh memory, or a kept block's old bytes); given back to the
// kept blocks when it goes. Empty when memory cannot be had.
class KeptBlock {
public:
    KeptBlock() = default;
    static KeptBlock take(std::size_t n, MemorySite site);
    ~KeptBlock();
    KeptBlock(KeptBlock&& other) noexcept : data_(other.data_), size_(other.size_) {
        other.data_ = nullptr;
        other.size_ = 0;
    }
    KeptBlock& operator=(KeptBlock&& other) noexcept;
    KeptBlock(const KeptBlock&) = delete;
    KeptBlock& operator=(const KeptBlock&) = delete;

    std::uint8_t* data() const { return data_; }
    explicit operator bool() const { return data_ != nullptr; }

private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

// Lets go of the kept blocks.
void release_offscreens();

}  // namespace renderer_raster

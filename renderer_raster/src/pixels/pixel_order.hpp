#pragma once
// The swap between the drawing's byte order (cairo's B, G, R, A words) and
// R, G, B, A, for the frame's bands and for the PNG encoder's rows alike.
// Kept free of standard library headers beyond these two, as
// pixel_order_kernels.hpp includes it under other instruction sets.

#include <cstddef>
#include <cstdint>

namespace renderer_raster {

// Pixels of bytes B, G, R, A to R, G, B, A (or back); `dst` may be `src`.
void swap_red_blue(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels);

// swap_red_blue with src ≠ dst, in the same pass telling whether every
// alpha byte is 255.
bool swap_red_blue_opaque(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels);

namespace pixel_kernels {

// The kernels of one instruction set; swap_red_blue_opaque uses the best
// one the processor has.
struct Variant {
    const char* name;
    bool (*swap_opaque)(const std::uint8_t*, std::uint8_t*, std::size_t);
};

// Every variant this processor can run, the preferred one last.
const Variant* supported_variants(std::size_t& count);

Variant avx2_variant();
Variant avx512_variant();

}  // namespace pixel_kernels

}  // namespace renderer_raster

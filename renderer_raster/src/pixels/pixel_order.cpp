// The SSE2 pixel order kernels (every x86-64 processor has them), the plain
// swap, and the choice of kernels for this processor.

#include "pixel_order.hpp"

#include <array>
#include <cstring>

#include <immintrin.h>

#include "kernel_choice.hpp"
#include "pixel_order_kernels.hpp"

namespace renderer_raster {

namespace pixel_kernels {
namespace {

// The operations swap_red_blue_opaque<V> needs from a 16-byte vector: unaligned loads and stores,
// an AND that gathers every loaded vector into one, the red/blue swap, and the test of the alpha
// bytes.
struct Sse2 {
    using T = __m128i;
    static constexpr std::size_t width = 16;

    [[gnu::always_inline]] static T load(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const T*>(p)); }
    [[gnu::always_inline]] static void store(std::uint8_t* p, T v) { _mm_storeu_si128(reinterpret_cast<T*>(p), v); }
    [[gnu::always_inline]] static T and_(T a, T b) { return _mm_and_si128(a, b); }
    [[gnu::always_inline]] static T ones() { return _mm_set1_epi8(-1); }
    [[gnu::always_inline]] static T swap_red_blue(T v) {
        // Swaps by masks and shifts rather than a byte shuffle. A little-endian word 0xAARRGGBB
        // keeps 0xAA00GG00; its red/blue part 0x00RR00BB gives 0x000000RR shifted right and
        // 0x00BB0000 shifted left, so the result is 0xAABBGGRR, which is the bytes R, G, B, A.
        const T green_alpha = _mm_and_si128(v, _mm_set1_epi32(int(0xff00ff00u)));
        const T red_blue = _mm_andnot_si128(_mm_set1_epi32(int(0xff00ff00u)), v);
        return _mm_or_si128(green_alpha, _mm_or_si128(_mm_srli_epi32(red_blue, 16), _mm_slli_epi32(red_blue, 16)));
    }
    [[gnu::always_inline]] static bool alpha_all_set(T v) {
        // The compare marks each byte equal to 255, and the movemask keeps one bit per byte.
        // 0x8888 picks bytes 3, 7, 11 and 15, the alpha byte of each pixel. Since `v` is the AND
        // of every load, an alpha byte passes only if it was 255 in all of them.
        return (_mm_movemask_epi8(_mm_cmpeq_epi8(v, ones())) & 0x8888) == 0x8888;
    }
};

using Chosen = KernelChoice<Variant>;

const Chosen& chosen() {
    // Built once, on first use. The SSE2 variant is always entry 0, and KernelChoice appends AVX2
    // and AVX-512 only after checking the processor.
    static const Chosen c(Variant{"sse2", &swap_red_blue_opaque<Sse2>}, avx2_variant, avx512_variant);
    return c;
}

}  // namespace

const Variant* supported_variants(std::size_t& count) {
    count = chosen().count;
    return chosen().all.data();
}

}  // namespace pixel_kernels

void swap_red_blue(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels) {
    using Words = std::uint32_t __attribute__((vector_size(16)));
    std::size_t i = 0;
    for (; i + 4 <= pixels; i += 4) {
        Words w;
        std::memcpy(&w, src + 4 * i, 16);
        // The same word arithmetic as Sse2::swap_red_blue, on four pixels at once. Each 16 bytes
        // are read whole before any are written, so `dst` may equal `src`.
        w = (w & 0xff00ff00u) | ((w >> 16) & 0xffu) | ((w & 0xffu) << 16);
        std::memcpy(dst + 4 * i, &w, 16);
    }
    // The last 0 to 3 pixels. `b` and `r` are read before the stores, which keeps an in-place swap
    // correct.
    for (; i < pixels; ++i) {
        const std::uint8_t b = src[4 * i], r = src[4 * i + 2];
        dst[4 * i] = r;
        dst[4 * i + 1] = src[4 * i + 1];
        dst[4 * i + 2] = b;
        dst[4 * i + 3] = src[4 * i + 3];
    }
}

bool swap_red_blue_opaque(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels) {
    // best() is the last, preferred entry in the list.
    return pixel_kernels::chosen().best().swap_opaque(src, dst, pixels);
}

}  // namespace renderer_raster

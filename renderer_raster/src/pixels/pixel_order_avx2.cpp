// The AVX2 pixel order kernels, used where the processor has AVX2.
// Everything in this file after the target switch has internal linkage (see
// pixel_order_kernels.hpp), so no AVX2 code reaches a processor without it.

#include "pixel_order.hpp"

#include <immintrin.h>

#pragma GCC push_options
#pragma GCC target("avx2")

#include "pixel_order_kernels.hpp"

namespace renderer_raster::pixel_kernels {

namespace {

struct Avx2 {
    using T = __m256i;
    static constexpr std::size_t width = 32;

    [[gnu::always_inline]] static T load(const std::uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const T*>(p)); }
    [[gnu::always_inline]] static void store(std::uint8_t* p, T v) { _mm256_storeu_si256(reinterpret_cast<T*>(p), v); }
    [[gnu::always_inline]] static T and_(T a, T b) { return _mm256_and_si256(a, b); }
    [[gnu::always_inline]] static T ones() { return _mm256_set1_epi8(-1); }
    [[gnu::always_inline]] static T swap_red_blue(T v) {
        return _mm256_shuffle_epi8(v, _mm256_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15, 2, 1, 0, 3,
                                                       6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15));
    }
    [[gnu::always_inline]] static bool alpha_all_set(T v) {
        return (unsigned(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, ones()))) & 0x88888888u) == 0x88888888u;
    }
};

}  // namespace

Variant avx2_variant() { return Variant{"avx2", &swap_red_blue_opaque<Avx2>}; }

}  // namespace renderer_raster::pixel_kernels

#pragma GCC pop_options

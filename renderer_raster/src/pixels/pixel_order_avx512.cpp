// The AVX-512 (BW) pixel order kernels, used where the processor has them.
// As in pixel_order_avx2.cpp, everything after the target switch has
// internal linkage.

#include "pixel_order.hpp"

#include <immintrin.h>

#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw")

#include "pixel_order_kernels.hpp"

namespace renderer_raster::pixel_kernels {

namespace {

struct Avx512 {
    using T = __m512i;
    static constexpr std::size_t width = 64;

    [[gnu::always_inline]] static T load(const std::uint8_t* p) { return _mm512_loadu_si512(p); }
    [[gnu::always_inline]] static void store(std::uint8_t* p, T v) { _mm512_storeu_si512(p, v); }
    [[gnu::always_inline]] static T and_(T a, T b) { return _mm512_and_si512(a, b); }
    [[gnu::always_inline]] static T ones() { return _mm512_set1_epi8(-1); }
    [[gnu::always_inline]] static T swap_red_blue(T v) {
        return _mm512_shuffle_epi8(v, _mm512_set4_epi32(0x0f0c0d0e, 0x0b08090a, 0x07040506, 0x03000102));
    }
    [[gnu::always_inline]] static bool alpha_all_set(T v) {
        constexpr unsigned long long alpha_bytes = 0x8888888888888888ull;
        return (_mm512_cmpeq_epi8_mask(v, ones()) & alpha_bytes) == alpha_bytes;
    }
};

}  // namespace

Variant avx512_variant() { return Variant{"avx512", &swap_red_blue_opaque<Avx512>}; }

}  // namespace renderer_raster::pixel_kernels

#pragma GCC pop_options

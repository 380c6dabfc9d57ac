// The AVX-512 (BW) row kernels, used where the processor has them. As in
// png_rows_avx2.cpp, everything after the target switch has internal
// linkage.

#include "png_rows.hpp"

#include <immintrin.h>

#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw")

#include "png_rows_kernels.hpp"

namespace renderer_raster::row_kernels {

namespace {

// The AVX-512 BW counterpart: 64 byte lanes, with masks as mask registers holding one bit per
// byte, so the mask operations are plain integer bit operations.
struct Avx512 {
    using T = __m512i;
    using M = __mmask64;
    using Sum = __m512i;
    static constexpr std::size_t width = 64;

    [[gnu::always_inline]] static T load(const std::uint8_t* p) { return _mm512_loadu_si512(p); }
    [[gnu::always_inline]] static void store(std::uint8_t* p, T v) { _mm512_storeu_si512(p, v); }
    [[gnu::always_inline]] static T ones_low_bit() { return _mm512_set1_epi8(1); }
    [[gnu::always_inline]] static T sub(T a, T b) { return _mm512_sub_epi8(a, b); }
    [[gnu::always_inline]] static T subs(T a, T b) { return _mm512_subs_epu8(a, b); }
    [[gnu::always_inline]] static T adds(T a, T b) { return _mm512_adds_epu8(a, b); }
    [[gnu::always_inline]] static T avg(T a, T b) { return _mm512_avg_epu8(a, b); }
    // A direct unsigned compare, setting a bit for each byte where a ≤ b.
    [[gnu::always_inline]] static M le(T a, T b) { return _mm512_cmple_epu8_mask(a, b); }
    [[gnu::always_inline]] static M mask_and(M a, M b) { return a & b; }
    // Sets bits where both masks agree: a = 0b10 and b = 0b11 give a ^ b = 0b01, and ~ then sets
    // every bit but the lowest.
    [[gnu::always_inline]] static M mask_eq(M a, M b) { return ~(a ^ b); }
    [[gnu::always_inline]] static T and_(T a, T b) { return _mm512_and_si512(a, b); }
    [[gnu::always_inline]] static T or_(T a, T b) { return _mm512_or_si512(a, b); }
    [[gnu::always_inline]] static T xor_(T a, T b) { return _mm512_xor_si512(a, b); }
    // Takes each byte from the second vector, if_set, where its mask bit is 1.
    [[gnu::always_inline]] static T select(M mask, T if_set, T if_clear) {
        return _mm512_mask_blend_epi8(mask, if_clear, if_set);
    }
    [[gnu::always_inline]] static Sum sum_zero() { return _mm512_setzero_si512(); }
    // The same magnitude trick as SSE2, with eight 64-bit partial sums per register.
    [[gnu::always_inline]] static void add_magnitudes(Sum& acc, T v) {
        const T magnitude = _mm512_min_epu8(v, _mm512_sub_epi8(_mm512_setzero_si512(), v));
        acc = _mm512_add_epi64(acc, _mm512_sad_epu8(magnitude, _mm512_setzero_si512()));
    }
    // Through memory: GCC 12 warns about the undefined upper half that its
    // lane extraction intrinsics start from.
    [[gnu::always_inline]] static std::uint64_t total(Sum acc) {
        // Aligned to 64 bytes because the aligned store below faults on any other address.
        alignas(64) std::uint64_t lanes[8];
        _mm512_store_si512(lanes, acc);
        std::uint64_t sum = 0;
        // Adds the eight 64-bit lanes that the byte-sums left.
        for (const std::uint64_t v : lanes) sum += v;
        return sum;
    }
};

}  // namespace

// The file's one function with outside linkage; its kernels may only run where the processor has
// AVX-512 F and BW.
Variant avx512_variant() { return Variant{"avx512", &filter_row<Avx512>, &filter_costs<Avx512>}; }

}  // namespace renderer_raster::row_kernels

#pragma GCC pop_options

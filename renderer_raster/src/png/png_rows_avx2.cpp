// The AVX2 row kernels, used where the processor has AVX2. Everything in
// this file after the target switch has internal linkage (see
// png_rows_kernels.hpp), so no AVX2 code reaches a processor without it.

#include "png_rows.hpp"

#include <immintrin.h>

#pragma GCC push_options
#pragma GCC target("avx2")

#include "png_rows_kernels.hpp"

namespace renderer_raster::row_kernels {

namespace {

// The AVX2 counterpart of the SSE2 operations: 32 byte lanes, with masks again whole vectors of
// 0x00 or 0xFF bytes.
struct Avx2 {
    using T = __m256i;
    using M = __m256i;
    using Sum = __m256i;
    static constexpr std::size_t width = 32;

    [[gnu::always_inline]] static T load(const std::uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const T*>(p)); }
    [[gnu::always_inline]] static void store(std::uint8_t* p, T v) { _mm256_storeu_si256(reinterpret_cast<T*>(p), v); }
    [[gnu::always_inline]] static T zero() { return _mm256_setzero_si256(); }
    [[gnu::always_inline]] static T ones_low_bit() { return _mm256_set1_epi8(1); }
    [[gnu::always_inline]] static T sub(T a, T b) { return _mm256_sub_epi8(a, b); }
    [[gnu::always_inline]] static T subs(T a, T b) { return _mm256_subs_epu8(a, b); }
    [[gnu::always_inline]] static T adds(T a, T b) { return _mm256_adds_epu8(a, b); }
    [[gnu::always_inline]] static T avg(T a, T b) { return _mm256_avg_epu8(a, b); }
    // There is no unsigned byte comparison here either, so a ≤ b is read as min(a, b) == a.
    [[gnu::always_inline]] static M le(T a, T b) { return _mm256_cmpeq_epi8(_mm256_min_epu8(a, b), a); }
    [[gnu::always_inline]] static M mask_and(M a, M b) { return _mm256_and_si256(a, b); }
    [[gnu::always_inline]] static M mask_eq(M a, M b) { return _mm256_cmpeq_epi8(a, b); }
    [[gnu::always_inline]] static T and_(T a, T b) { return _mm256_and_si256(a, b); }
    [[gnu::always_inline]] static T or_(T a, T b) { return _mm256_or_si256(a, b); }
    [[gnu::always_inline]] static T xor_(T a, T b) { return _mm256_xor_si256(a, b); }
    // blendv takes each byte from if_set where the mask byte's high bit is set, which matches the
    // 0xFF lanes that le and mask_eq produce.
    [[gnu::always_inline]] static T select(M mask, T if_set, T if_clear) {
        return _mm256_blendv_epi8(if_clear, if_set, mask);
    }
    [[gnu::always_inline]] static Sum sum_zero() { return _mm256_setzero_si256(); }
    // The same magnitude trick as SSE2; the byte-sum leaves four 64-bit partial sums per register.
    [[gnu::always_inline]] static void add_magnitudes(Sum& acc, T v) {
        const T magnitude = _mm256_min_epu8(v, _mm256_sub_epi8(zero(), v));
        acc = _mm256_add_epi64(acc, _mm256_sad_epu8(magnitude, zero()));
    }
    // Adds the upper 128 bits onto the lower, then adds the two remaining 64-bit lanes.
    [[gnu::always_inline]] static std::uint64_t total(Sum acc) {
        const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
        return std::uint64_t(_mm_cvtsi128_si64(s)) + std::uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(s, s)));
    }
};

}  // namespace

// The one function here with outside linkage. It hands out pointers to this file's kernels, which
// may only be called on a processor with AVX2, so callers should take them from the supported
// variants.
Variant avx2_variant() { return Variant{"avx2", &filter_row<Avx2>, &filter_costs<Avx2>}; }

}  // namespace renderer_raster::row_kernels

#pragma GCC pop_options

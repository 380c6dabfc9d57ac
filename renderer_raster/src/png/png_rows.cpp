// The SSE2 row kernels (every x86-64 processor has them) and the choice of
// kernels for this processor.

#include "png_rows.hpp"

#include <array>

#include <immintrin.h>

#include "png_rows_kernels.hpp"
#include "pixels/kernel_choice.hpp"

namespace renderer_raster {

namespace row_kernels {
namespace {

// The SSE2 operations that filter_row<V> and filter_costs<V> are written over: 16 byte lanes, with
// masks as whole vectors whose bytes are 0x00 or 0xFF.
struct Sse2 {
    using T = __m128i;
    using M = __m128i;
    using Sum = __m128i;
    static constexpr std::size_t width = 16;

    [[gnu::always_inline]] static T load(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const T*>(p)); }
    [[gnu::always_inline]] static void store(std::uint8_t* p, T v) { _mm_storeu_si128(reinterpret_cast<T*>(p), v); }
    [[gnu::always_inline]] static T zero() { return _mm_setzero_si128(); }
    [[gnu::always_inline]] static T ones_low_bit() { return _mm_set1_epi8(1); }
    [[gnu::always_inline]] static T sub(T a, T b) { return _mm_sub_epi8(a, b); }
    [[gnu::always_inline]] static T subs(T a, T b) { return _mm_subs_epu8(a, b); }
    [[gnu::always_inline]] static T adds(T a, T b) { return _mm_adds_epu8(a, b); }
    [[gnu::always_inline]] static T avg(T a, T b) { return _mm_avg_epu8(a, b); }
    // SSE2 has no unsigned byte comparison, so a ≤ b is read as min(a, b) == a, giving 0xFF lanes
    // where it holds.
    [[gnu::always_inline]] static M le(T a, T b) { return _mm_cmpeq_epi8(_mm_min_epu8(a, b), a); }
    [[gnu::always_inline]] static M mask_and(M a, M b) { return _mm_and_si128(a, b); }
    [[gnu::always_inline]] static M mask_eq(M a, M b) { return _mm_cmpeq_epi8(a, b); }
    [[gnu::always_inline]] static T and_(T a, T b) { return _mm_and_si128(a, b); }
    [[gnu::always_inline]] static T or_(T a, T b) { return _mm_or_si128(a, b); }
    [[gnu::always_inline]] static T xor_(T a, T b) { return _mm_xor_si128(a, b); }
    // A bitwise blend, correct only because every mask lane is all ones or all zeros, as le and
    // mask_eq produce.
    [[gnu::always_inline]] static T select(M mask, T if_set, T if_clear) {
        return _mm_or_si128(_mm_and_si128(mask, if_set), _mm_andnot_si128(mask, if_clear));
    }
    [[gnu::always_inline]] static Sum sum_zero() { return _mm_setzero_si128(); }
    // min(v, −v) is v's magnitude as a signed byte: 0xFE (−2) gives min(0xFE, 0x02) = 2, and 0x80
    // gives 128. The byte-sum against zero adds each group of eight into a 64-bit lane.
    [[gnu::always_inline]] static void add_magnitudes(Sum& acc, T v) {
        const T magnitude = _mm_min_epu8(v, _mm_sub_epi8(zero(), v));
        acc = _mm_add_epi64(acc, _mm_sad_epu8(magnitude, zero()));
    }
    // The two 64-bit lanes hold the sums of the two halves.
    [[gnu::always_inline]] static std::uint64_t total(Sum acc) {
        return std::uint64_t(_mm_cvtsi128_si64(acc)) + std::uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(acc, acc)));
    }
};

using Chosen = KernelChoice<Variant>;

// Built on the first call and shared after. The SSE2 kernels are given directly; the AVX2 and
// AVX-512 ones come from their own files.
const Chosen& chosen() {
    static const Chosen c(Variant{"sse2", &filter_row<Sse2>, &filter_costs<Sse2>}, avx2_variant, avx512_variant);
    return c;
}

}  // namespace

const Variant* supported_variants(std::size_t& count) {
    count = chosen().count;
    return chosen().all.data();
}

}  // namespace row_kernels

void filter_row(PngFilter filter, const std::uint8_t* row, const std::uint8_t* prior, std::size_t from,
                std::size_t to, std::uint8_t* out) {
    row_kernels::chosen().best().filter(filter, row, prior, from, to, out);
}

// A row of 4096 bytes samples every fourth 64-byte run, while one of 1000 bytes is costed whole.
// The strict < keeps the lower filter on a tie, so if all five tie, None is chosen.
PngFilter choose_filter(const std::uint8_t* row, const std::uint8_t* prior, std::size_t n) {
    std::uint64_t cost[5];
    // Rows of a few hundred pixels cost little in full.
    const std::size_t every = n >= 1024 ? 4 : 1;
    row_kernels::chosen().best().costs(row, prior, n, every, cost);
    int best = 0;
    for (int f = 1; f < 5; ++f) {
        if (cost[f] < cost[best]) best = f;
    }
    return PngFilter(best);
}

}  // namespace renderer_raster

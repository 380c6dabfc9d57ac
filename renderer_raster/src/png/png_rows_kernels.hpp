#pragma once
// The row filter kernels, written once over a vector type V of unsigned
// bytes with a mask type V::M (vectors for SSE2 and AVX2, mask registers for
// AVX-512). Included by one source file per instruction set, inside its
// target options, so it must stay free of standard library headers: their
// inline functions would be compiled for that instruction set and might be
// the copy the linker keeps.
//
// Paeth's predictor is worked out in bytes: with pa = |b − c| and
// pb = |a − c|, pc = |a + b − 2c| is pa + pb when a − c and b − c have the
// same sign and |pa − pb| otherwise; saturating the sum at 255 changes no
// comparison.

#include <cstddef>
#include <cstdint>

#include <immintrin.h>

#include "png_rows.hpp"

namespace renderer_raster::row_kernels {

namespace {

inline int abs_int(int v) { return v < 0 ? -v : v; }

inline std::uint8_t paeth_scalar(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = abs_int(p - a), pb = abs_int(p - b), pc = abs_int(p - c);
    if (pa <= pb && pa <= pc) return std::uint8_t(a);
    return std::uint8_t(pb <= pc ? b : c);
}

// Byte i of the filtered row; bytes left of the row read as zero.
inline std::uint8_t filtered_byte(PngFilter filter, const std::uint8_t* row, const std::uint8_t* prior,
                                  std::size_t i) {
    const int x = row[i], b = prior[i];
    const int a = i >= 4 ? row[i - 4] : 0, c = i >= 4 ? prior[i - 4] : 0;
    switch (filter) {
        case PngFilter::None: return std::uint8_t(x);
        case PngFilter::Sub: return std::uint8_t(x - a);
        case PngFilter::Up: return std::uint8_t(x - b);
        case PngFilter::Average: return std::uint8_t(x - (a + b) / 2);
        case PngFilter::Paeth: return std::uint8_t(x - paeth_scalar(a, b, c));
    }
    return 0;
}

inline unsigned magnitude(std::uint8_t v) { return v < 128 ? v : 256u - v; }

template <class V>
[[gnu::always_inline]] inline typename V::T abs_diff(typename V::T x, typename V::T y) {
    return V::or_(V::subs(x, y), V::subs(y, x));
}

template <class V>
[[gnu::always_inline]] inline typename V::T paeth_predictor(typename V::T a, typename V::T b, typename V::T c) {
    using T = typename V::T;
    using M = typename V::M;
    const T pa = abs_diff<V>(b, c), pb = abs_diff<V>(a, c);
    const M same_sign = V::mask_eq(V::le(c, b), V::le(c, a));
    const T pc = V::select(same_sign, V::adds(pa, pb), abs_diff<V>(pa, pb));
    const M use_a = V::mask_and(V::le(pa, pb), V::le(pa, pc));
    const M use_b = V::le(pb, pc);
    return V::select(use_a, a, V::select(use_b, b, c));
}

// Filtered bytes at i ≥ 4, V::width of them.
template <class V, PngFilter F>
[[gnu::always_inline]] inline typename V::T filtered(const std::uint8_t* row, const std::uint8_t* prior,
                                                     std::size_t i) {
    const typename V::T x = V::load(row + i);
    if constexpr (F == PngFilter::None) {
        return x;
    } else if constexpr (F == PngFilter::Sub) {
        return V::sub(x, V::load(row + i - 4));
    } else if constexpr (F == PngFilter::Up) {
        return V::sub(x, V::load(prior + i));
    } else if constexpr (F == PngFilter::Average) {
        const typename V::T a = V::load(row + i - 4), b = V::load(prior + i);
        // The rounding-up average less the lost half bit.
        return V::sub(x, V::sub(V::avg(a, b), V::and_(V::xor_(a, b), V::ones_low_bit())));
    } else {
        return V::sub(x, paeth_predictor<V>(V::load(row + i - 4), V::load(prior + i), V::load(prior + i - 4)));
    }
}

template <class V, PngFilter F>
void filter_range(const std::uint8_t* row, const std::uint8_t* prior, std::size_t from, std::size_t to,
                  std::uint8_t* out) {
    std::size_t i = from;
    for (; i < to && i < 4; ++i) out[i - from] = filtered_byte(F, row, prior, i);
    for (; i + V::width <= to; i += V::width) V::store(out + (i - from), filtered<V, F>(row, prior, i));
    for (; i < to; ++i) out[i - from] = filtered_byte(F, row, prior, i);
}

template <class V>
void filter_row(PngFilter filter, const std::uint8_t* row, const std::uint8_t* prior, std::size_t from,
                std::size_t to, std::uint8_t* out) {
    switch (filter) {
        case PngFilter::None: return filter_range<V, PngFilter::None>(row, prior, from, to, out);
        case PngFilter::Sub: return filter_range<V, PngFilter::Sub>(row, prior, from, to, out);
        case PngFilter::Up: return filter_range<V, PngFilter::Up>(row, prior, from, to, out);
        case PngFilter::Average: return filter_range<V, PngFilter::Average>(row, prior, from, to, out);
        case PngFilter::Paeth: return filter_range<V, PngFilter::Paeth>(row, prior, from, to, out);
    }
}

// Per filter type, the sum of the filtered bytes' magnitudes as signed bytes,
// over the bytes that in_cost_sample names.
template <class V>
void filter_costs(const std::uint8_t* row, const std::uint8_t* prior, std::size_t n, std::size_t every,
                  std::uint64_t cost[5]) {
    for (int f = 0; f < 5; ++f) cost[f] = 0;
    std::size_t i = 0;
    for (; i < n && i < 4; ++i) {
        for (int f = 0; f < 5; ++f) cost[f] += magnitude(filtered_byte(PngFilter(f), row, prior, i));
    }
    using A = typename V::Sum;
    A none = V::sum_zero(), sub = none, up = none, average = none, paeth = none;
    auto add = [&](std::size_t at) __attribute__((always_inline)) {
        V::add_magnitudes(none, filtered<V, PngFilter::None>(row, prior, at));
        V::add_magnitudes(sub, filtered<V, PngFilter::Sub>(row, prior, at));
        V::add_magnitudes(up, filtered<V, PngFilter::Up>(row, prior, at));
        V::add_magnitudes(average, filtered<V, PngFilter::Average>(row, prior, at));
        V::add_magnitudes(paeth, filtered<V, PngFilter::Paeth>(row, prior, at));
    };
    if (every <= 1) {
        for (; i + V::width <= n; i += V::width) add(i);
        for (; i < n; ++i) {
            for (int f = 0; f < 5; ++f) cost[f] += magnitude(filtered_byte(PngFilter(f), row, prior, i));
        }
    } else {
        static_assert(cost_sample_bytes % V::width == 0);
        for (; i + cost_sample_bytes <= n; i += every * cost_sample_bytes) {
            for (std::size_t k = 0; k < cost_sample_bytes; k += V::width) add(i + k);
        }
    }
    cost[0] += V::total(none);
    cost[1] += V::total(sub);
    cost[2] += V::total(up);
    cost[3] += V::total(average);
    cost[4] += V::total(paeth);
}

}  // namespace

}  // namespace renderer_raster::row_kernels

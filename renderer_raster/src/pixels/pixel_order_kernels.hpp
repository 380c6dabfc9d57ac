#pragma once
// The pixel order kernels, written once over a vector type V of unsigned
// bytes. Included by one source file per instruction set, inside its target
// options, so it must stay free of standard library headers (see
// png/png_rows_kernels.hpp).

#include <cstddef>
#include <cstdint>

#include <immintrin.h>

#include "pixel_order.hpp"

namespace renderer_raster::pixel_kernels {

namespace {

// Pixels of bytes B, G, R, A from `src` to `dst` as R, G, B, A; true when
// every alpha byte is 255.
template <class V>
bool swap_red_blue_opaque(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels) {
    const std::size_t n = 4 * pixels;
    std::size_t i = 0;
    typename V::T all = V::ones();
    for (; i + V::width <= n; i += V::width) {
        const typename V::T v = V::load(src + i);
        all = V::and_(all, v);
        V::store(dst + i, V::swap_red_blue(v));
    }
    bool opaque = V::alpha_all_set(all);
    for (; i < n; i += 4) {
        dst[i] = src[i + 2];
        dst[i + 1] = src[i + 1];
        dst[i + 2] = src[i];
        dst[i + 3] = src[i + 3];
        opaque = opaque && src[i + 3] == 255;
    }
    return opaque;
}

}  // namespace

}  // namespace renderer_raster::pixel_kernels

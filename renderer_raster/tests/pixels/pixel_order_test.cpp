// The swap between the drawing's byte order and R, G, B, A: the plain swap
// (in place too) and every instruction-set variant of the swap that also
// tells whether a row is opaque.

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "pixel_order.hpp"

namespace {

using namespace renderer_raster;
using Bytes = std::vector<std::uint8_t>;

TEST(PixelOrder, EveryVariantSwapsRedAndBlueAndSeesAnyAlphaBelowOpaque) {
    std::size_t count = 0;
    const pixel_kernels::Variant* variants = pixel_kernels::supported_variants(count);
    std::mt19937 rng(5);
    for (std::size_t pixels = 0; pixels < 70; ++pixels) {
        Bytes src(4 * pixels);
        for (auto& v : src) v = std::uint8_t(rng());
        for (std::size_t p = 0; p < pixels; ++p) src[4 * p + 3] = 255;
        Bytes swapped(src.size());
        for (std::size_t i = 0; i < src.size(); i += 4) {
            swapped[i] = src[i + 2], swapped[i + 1] = src[i + 1], swapped[i + 2] = src[i], swapped[i + 3] = src[i + 3];
        }
        // Opaque, then one pixel at each place with an alpha just below.
        for (std::size_t translucent = 0; translucent <= pixels; ++translucent) {
            Bytes in = src, expected = swapped;
            if (translucent < pixels) in[4 * translucent + 3] = expected[4 * translucent + 3] = std::uint8_t(254 - rng() % 2 * 254);
            Bytes plain(in.size() + 1, 0xa5), in_place = in;
            swap_red_blue(in.data(), plain.data(), pixels);
            swap_red_blue(in_place.data(), in_place.data(), pixels);
            ASSERT_EQ(plain.back(), 0xa5) << "plain swap wrote past the row";
            plain.pop_back();
            ASSERT_EQ(plain, expected) << "plain swap, " << pixels << " pixels";
            ASSERT_EQ(in_place, expected) << "plain swap in place, " << pixels << " pixels";
            EXPECT_EQ(swap_red_blue_opaque(in.data(), plain.data(), pixels), translucent == pixels) << "best variant";
            for (std::size_t v = 0; v < count; ++v) {
                Bytes out(in.size() + 1, 0xa5);
                EXPECT_EQ(variants[v].swap_opaque(in.data(), out.data(), pixels), translucent == pixels)
                    << variants[v].name << ", " << pixels << " pixels, translucent at " << translucent;
                ASSERT_EQ(out.back(), 0xa5) << "wrote past the row";
                out.pop_back();
                ASSERT_EQ(out, expected) << variants[v].name << ", " << pixels << " pixels";
            }
        }
    }
}

}  // namespace

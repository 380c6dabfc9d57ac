/*
 * Helpers for pixel tests that read back a rendered FramePixmap. The `image` helper builds an
 * image node for a scene, and `at` reads one pixel's four bytes as a Px. `near` compares two
 * pixels channel by channel and gives a gtest result. `count_pixels` counts the pixels that pass a
 * predicate, such as the colour classifiers.
 */
#pragma once
// Small scenes for pixel tests.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "common/scene_builders.hpp"
#include "renderer_core/scene.hpp"
#include "renderer_raster/render.hpp"

namespace raster_test {

using namespace renderer_core;
using namespace test_common;
using renderer_raster::FramePixmap;

struct Px {
    int r, g, b, a;
    friend bool operator==(const Px&, const Px&) = default;
};

// An image node of the file at `path`, in its box, at `alpha`.
inline ImageNode image(const std::string& path, double x, double y, double w, double h, double alpha = 1) {
    ImageNode n;
    n.path = SharedString(path);
    n.x = x;
    n.y = y;
    n.width = w;
    n.height = h;
    n.alpha = alpha;
    return n;
}

inline Px at(const FramePixmap& f, std::uint32_t x, std::uint32_t y) {
    // Pixels are row-major with four bytes each and no row padding. For width 400, the pixel (3,
    // 2) starts at (2*400+3)*4 = 3212. x and y must lie inside the frame.
    const std::uint8_t* p = f.pixels.data() + (std::size_t(y) * f.width + x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

// The tolerance is inclusive on every channel. At the default of 2, a red of 253 matches a wanted
// 255, but 252 does not. On failure, both pixels are printed.
inline ::testing::AssertionResult near(const Px& got, const Px& want, int tolerance = 2) {
    if (std::abs(got.r - want.r) <= tolerance && std::abs(got.g - want.g) <= tolerance &&
        std::abs(got.b - want.b) <= tolerance && std::abs(got.a - want.a) <= tolerance) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "pixel (" << got.r << ", " << got.g << ", " << got.b << ", "
                                         << got.a << ") is not near (" << want.r << ", " << want.g << ", "
                                         << want.b << ", " << want.a << ")";
}

// Pixels whose colour differs from the background by more than half.
template <typename Pred>
inline int count_pixels(const FramePixmap& f, Pred pred) {
    // Scans row by row and counts each pixel for which `pred` returns true.
    int n = 0;
    for (std::uint32_t y = 0; y < f.height; ++y) {
        for (std::uint32_t x = 0; x < f.width; ++x) n += pred(at(f, x, y)) ? 1 : 0;
    }
    return n;
}

// The thresholds are loose, so antialiased edge pixels count only where they are strongly
// coloured.
inline bool is_reddish(const Px& p) { return p.r > 200 && p.g < 60 && p.b < 60; }
inline bool is_blueish(const Px& p) { return p.b > 200 && p.r < 60 && p.g < 60; }
inline bool is_dark(const Px& p) { return p.r < 128 && p.g < 128 && p.b < 128; }

}  // namespace raster_test

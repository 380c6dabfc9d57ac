#pragma once
// Small scenes for pixel tests.

#include <cstdint>
#include <cstdlib>
#include <utility>

#include <gtest/gtest.h>

#include "renderer_core/scene.hpp"
#include "renderer_raster/render.hpp"

namespace raster_test {

using namespace renderer_core;
using renderer_raster::FramePixmap;

inline constexpr Color red{1, 0, 0, 1};
inline constexpr Color green{0, 1, 0, 1};
inline constexpr Color blue{0, 0, 1, 1};
inline constexpr Color white{1, 1, 1, 1};
inline constexpr Color black{0, 0, 0, 1};

inline Scene scene(double w, double h, Color bg = white) {
    Scene s;
    s.width = w;
    s.height = h;
    s.fill_color = bg;
    return s;
}

inline ShapeStyle fill(Color c) {
    ShapeStyle s;
    s.fill_color = c;
    return s;
}

inline ShapeStyle stroke(Color c, double width) {
    ShapeStyle s;
    s.stroke_color = c;
    s.stroke_width = width;
    return s;
}

inline SceneNode rect(double x, double y, double w, double h, ShapeStyle style, double z = 0) {
    RectNode r;
    r.x = x;
    r.y = y;
    r.width = w;
    r.height = h;
    r.style = style;
    r.z_level = Inheritable<double>::Value(z);
    return SceneNode{0, r};
}

inline SceneNode ellipse(double x, double y, double w, double h, ShapeStyle style) {
    EllipseNode e;
    e.x = x;
    e.y = y;
    e.width = w;
    e.height = h;
    e.style = style;
    return SceneNode{0, e};
}

inline SceneNode path(std::vector<PathCommand> commands, ShapeStyle style, double crop_start = 0,
                      double crop_end = 1) {
    PathNode p;
    p.children = std::move(commands);
    p.style = style;
    p.crop_start = crop_start;
    p.crop_end = crop_end;
    return SceneNode{0, p};
}

inline GroupNode group(double x, double y, double w, double h, std::vector<SceneNode> children) {
    GroupNode g;
    g.x = x;
    g.y = y;
    g.width = w;
    g.height = h;
    g.children = std::move(children);
    return g;
}

struct Px {
    int r, g, b, a;
    friend bool operator==(const Px&, const Px&) = default;
};

inline Px at(const FramePixmap& f, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = f.pixels.data() + (std::size_t(y) * f.width + x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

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
    int n = 0;
    for (std::uint32_t y = 0; y < f.height; ++y) {
        for (std::uint32_t x = 0; x < f.width; ++x) n += pred(at(f, x, y)) ? 1 : 0;
    }
    return n;
}

inline bool is_reddish(const Px& p) { return p.r > 200 && p.g < 60 && p.b < 60; }
inline bool is_blueish(const Px& p) { return p.b > 200 && p.r < 60 && p.g < 60; }
inline bool is_dark(const Px& p) { return p.r < 128 && p.g < 128 && p.b < 128; }

}  // namespace raster_test

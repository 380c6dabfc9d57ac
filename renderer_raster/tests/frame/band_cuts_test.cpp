// A stroke far taller than a band is drawn in each band as the pieces of it
// that reach the band's rows; the pieces must give the whole stroke's pixels.
// Each tall stroke is set against its transposed twin, which is wide and
// short and so is always stroked whole: the two frames must match,
// transposed, up to the scan converter's own asymmetry.

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "renderer_raster/render.hpp"
#include "scene_builders.hpp"

namespace {

using namespace raster_test;
using renderer_raster::render_scene;

// A cubic from p0 to p3 with absolute control points, stroked `width` wide
// in opaque black.
struct Cubic {
    double x0, y0, c1x, c1y, c2x, c2y, x3, y3;
    Cubic transposed() const { return {y0, x0, c1y, c1x, c2y, c2x, y3, x3}; }
    Cubic moved(double d) const { return {x0 + d, y0 + d, c1x + d, c1y + d, c2x + d, c2y + d, x3 + d, y3 + d}; }
};

SceneNode stroked(const Cubic& c, double width) {
    return path({PathMove{0, c.x0, c.y0}, PathCubic{0, c.x3, c.y3, c.c1x - c.x0, c.c1y - c.y0, c.c2x - c.x3, c.c2y - c.y3}},
                stroke(black, width));
}

// The stroke inside a group that scales by `zoom` and moves by `shift`.
Scene scene_of(double w, double h, const Cubic& c, double width, double zoom, double shift) {
    if (zoom == 1 && shift == 0) return scene(w, h, white, {stroked(c, width)});
    GroupNode g = group(shift, shift, 1, 1, {stroked(c, width)});
    g.scale_x = g.scale_y = zoom;
    return scene(w, h, white, {node(std::move(g))});
}

struct Difference {
    int most = 0;       // the largest difference of one channel
    int over_64 = 0;    // pixels differing by more than 64 levels in a channel
};

// `tall` against `wide` read transposed.
Difference transposed_difference(const FramePixmap& tall, const FramePixmap& wide) {
    Difference d;
    for (std::uint32_t y = 0; y < tall.height; ++y) {
        for (std::uint32_t x = 0; x < tall.width; ++x) {
            const Px a = at(tall, x, y), b = at(wide, y, x);
            const int most = std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b), std::abs(a.a - b.a)});
            d.most = std::max(d.most, most);
            if (most > 64) ++d.over_64;
        }
    }
    return d;
}

struct PieceCase {
    std::string name;
    Cubic cubic;      // in the units of its group
    double width;     // the same units
    double zoom;      // of the group (1: no group)
    double far;       // how far away the node coordinates lie (the group moves back by zoom × far)
};

TEST(BandPieces, TallStrokesGiveTheWholeStrokesPixels) {
    const Cubic cusp{50, 50, 250, 550, 250, 50, 50, 550};  // its direction vanishes at t = 1/2, on a band's cut
    const Cubic narrow_cusp{50, 50, 110, 550, 110, 50, 50, 550};
    const Cubic bow{0.5, 0.5, 3.0, 1.0, -0.5, 6.0, 1.5, 6.75};  // zoomed 100: 625 pixels tall
    const std::vector<PieceCase> cases = {
        {"cusp, width 10", cusp, 10, 1, 0},
        {"cusp, width 16", cusp, 16, 1, 0},
        {"cusp, width 20", cusp, 20, 1, 0},
        {"narrow cusp, width 16", narrow_cusp, 16, 1, 0},
        {"zoomed bow near the origin", bow, 0.1, 100, 0},
        {"zoomed bow 10^6 units away", bow, 0.1, 100, 1e6},
        {"zoomed bow 10^6 units away, wide pen", bow, 0.3, 100, 1e6},
        {"zoomed cusp 10^6 units away", {0.5, 0.5, 2.5, 5.5, 2.5, 0.5, 0.5, 5.5}, 0.125, 100, 1e6},
    };
    for (const PieceCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Cubic placed = c.cubic.moved(c.far);
        const double shift = -c.zoom * c.far;
        const FramePixmap tall = render_scene(scene_of(400, 720, placed, c.width, c.zoom, shift), 1);
        const FramePixmap wide = render_scene(scene_of(720, 400, placed.transposed(), c.width, c.zoom, shift), 1);
        ASSERT_EQ(tall.width, wide.height);
        ASSERT_EQ(tall.height, wide.width);
        const Difference d = transposed_difference(tall, wide);
        EXPECT_EQ(d.over_64, 0) << "largest difference " << d.most;
        // And something was drawn at all.
        EXPECT_GT(count_pixels(tall, [](const Px& p) { return p.r < 64; }), 1000);
    }
}

}  // namespace

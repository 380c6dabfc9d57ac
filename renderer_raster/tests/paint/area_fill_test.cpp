// Area-coverage fills and convex strokes against cairo, which paints every
// outline they do not take.
#include <gtest/gtest.h>

#include <cairo.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <vector>

#include "area_fill.hpp"
#include "renderer_draw/cairo_handles.hpp"
#include "renderer_draw/cairo_path.hpp"

namespace {

using renderer_core::Color;
using renderer_raster::convex_stroke_outline;
using renderer_raster::fill_polygon;
using renderer_raster::FramePoint;
using renderer_raster::FramePolygon;
using renderer_raster::BandPixels;

// An ARGB32 image with its own pixels, all `word` to start with.
struct Image {
    int width, height;
    std::vector<std::uint32_t> px;
    Image(int w, int h, std::uint32_t word = 0) : width(w), height(h), px(std::size_t(w) * h, word) {}
    BandPixels band(int x0 = 0, int y0 = 0) {
        return {reinterpret_cast<std::uint8_t*>(px.data()), width * 4, x0, y0, width, height};
    }
    renderer_draw::CairoSurface surface() {
        return renderer_draw::CairoSurface(cairo_image_surface_create_for_data(
            reinterpret_cast<unsigned char*>(px.data()), CAIRO_FORMAT_ARGB32, width, height, width * 4));
    }
};

FramePolygon polygon(std::vector<std::vector<FramePoint>> contours) {
    FramePolygon p;
    p.min_x = p.min_y = INFINITY;
    p.max_x = p.max_y = -INFINITY;
    for (const auto& c : contours) {
        for (const FramePoint& q : c) {
            p.points.push_back(q);
            p.min_x = std::min(p.min_x, q.x);
            p.min_y = std::min(p.min_y, q.y);
            p.max_x = std::max(p.max_x, q.x);
            p.max_y = std::max(p.max_y, q.y);
        }
        p.ends.push_back(std::uint32_t(p.points.size()));
    }
    return p;
}

std::vector<FramePoint> circle(double cx, double cy, double r, int n, bool clockwise = false) {
    std::vector<FramePoint> pts;
    for (int i = 0; i < n; ++i) {
        const double t = (clockwise ? -1 : 1) * 2 * std::numbers::pi * i / n;
        pts.push_back({cx + r * std::cos(t), cy + r * std::sin(t)});
    }
    return pts;
}

double polygon_area(const std::vector<FramePoint>& c) {
    double a = 0;
    for (std::size_t i = 0; i < c.size(); ++i) {
        const FramePoint& p = c[i];
        const FramePoint& q = c[(i + 1) % c.size()];
        a += p.x * q.y - q.x * p.y;
    }
    return std::abs(a) / 2;
}

double alpha_sum(const Image& img) {
    double s = 0;
    for (std::uint32_t w : img.px) s += double(w >> 24) / 255;
    return s;
}

// Paint arithmetic: the same bytes as cairo painting the colour OVER the
// pixels, for one pixel and for runs of any length.
TEST(AreaFill, SolidPaintsMatchCairoOverEveryBackground) {
    const std::vector<std::uint32_t> backgrounds = {0x00000000, 0xffffffff, 0xff000000, 0x80402010, 0x01010000,
                                                    0xfe7f3f1f, 0xff12ab34, 0x40404040, 0xc0000080, 0x7f7f7f7f,
                                                    0xffff0000, 0x10000010, 0xff808080};
    const std::vector<Color> colours = {{1, 1, 1, 1}, {0, 0, 0, 1}, {0.9f, 0.2f, 0.05f, 1}, {0.3f, 0.6f, 0.99f, 1},
                                        {0.5f, 0.5f, 0.5f, 1}};
    for (const Color& c : colours) {
        for (float alpha : {0.0f, 0.003f, 0.2f, 0.35f, 0.5f, 0.77f, 0.999f, 1.0f}) {
            Image want(int(backgrounds.size()), 1);
            want.px = backgrounds;
            {
                auto s = want.surface();
                renderer_draw::CairoContext cr(cairo_create(s.get()));
                cairo_set_source_rgba(cr.get(), c.r, c.g, c.b, alpha);
                cairo_paint(cr.get());
                cairo_surface_flush(s.get());
            }
            const std::uint32_t pixel = renderer_raster::premultiplied_pixel(c, alpha);
            std::vector<std::uint32_t> run = backgrounds;
            renderer_raster::paint_over_run(run.data(), int(run.size()), pixel);
            for (std::size_t i = 0; i < backgrounds.size(); ++i) {
                EXPECT_EQ(run[i], want.px[i]) << "alpha " << alpha << " background " << std::hex << backgrounds[i];
                EXPECT_EQ(renderer_raster::paint_over(pixel, backgrounds[i]), want.px[i]);
            }
        }
    }
}

// Coverage is the exact area: the alpha of a white fill over transparent
// pixels adds up to the outline's area, pixels wholly inside are opaque and
// a hole (a contour the other way round) is left out.
TEST(AreaFill, CoverageAddsUpToTheArea) {
    struct Case {
        const char* name;
        std::vector<std::vector<FramePoint>> contours;
        double area;
    };
    const auto round = circle(40.3, 30.7, 22.45, 96);
    const auto hole = circle(40.3, 30.7, 9.5, 64, true);
    const std::vector<FramePoint> triangle = {{3.25, 4.5}, {71.8, 12.1}, {20.6, 55.9}};
    const std::vector<FramePoint> notch = {{5.5, 5.5}, {70.25, 5.5}, {70.25, 50.75}, {37.9, 20.2}, {5.5, 50.75}};
    const std::vector<Case> cases = {
        {"triangle", {triangle}, polygon_area(triangle)},
        {"circle", {round}, polygon_area(round)},
        {"concave", {notch}, polygon_area(notch)},
        {"ring", {round, hole}, polygon_area(round) - polygon_area(hole)},
    };
    for (const Case& c : cases) {
        Image img(80, 64);
        fill_polygon(img.band(), polygon(c.contours), 0xffffffff);
        EXPECT_NEAR(alpha_sum(img), c.area, 0.5) << c.name;
    }
    // An outline too large for one pass of the coverage buffer is swept in
    // chunks of rows.
    std::vector<FramePoint> wide;
    for (int i = 0; i < 400; ++i) {
        const double t = 2 * std::numbers::pi * i / 400;
        wide.push_back({1500.5 + 1490.25 * std::cos(t), 150.5 + 140.75 * std::sin(t)});
    }
    Image big(3000, 300);
    fill_polygon(big.band(), polygon({wide}), 0xffffffff);
    EXPECT_NEAR(alpha_sum(big), polygon_area(wide), 1.0) << "chunked";

    Image img(80, 64);
    fill_polygon(img.band(), polygon({round, hole}), 0xffffffff);
    EXPECT_EQ(img.px[std::size_t(30) * 80 + 40], 0u) << "inside the hole";
    EXPECT_EQ(img.px[std::size_t(30) * 80 + 25], 0xffffffffu) << "inside the ring";
    EXPECT_EQ(img.px[std::size_t(2) * 80 + 2], 0u) << "outside";
}

// A band holding any part of the frame gets the bytes the whole frame has
// there, whether the outline starts inside it, above it or to its left, and
// whether its edges end on the band's first or last row or just beyond them.
TEST(AreaFill, BandsGetTheBytesOfTheWholeFrame) {
    // A zigzag whose corners lie on whole rows, where the bands below meet.
    std::vector<FramePoint> zigzag{{3.5, 40}, {20.25, 27}, {35, 40}, {52.75, 11}, {70, 40}, {93.5, 70},
                                   {60.5, 83}, {40.25, 70}, {20.5, 82.5}, {4, 70}};
    const std::array outlines{
        polygon({circle(50.37, 41.61, 38.2, 120), circle(50.37, 41.61, 12.9, 40, true)}),
        polygon({zigzag}),
    };
    for (const FramePolygon& p : outlines) {
        Image whole(97, 83, 0xff204060);
        fill_polygon(whole.band(), p, 0x80604020);
        for (auto [x0, y0, w, h] : {std::array{0, 0, 97, 40}, {0, 40, 97, 43}, {31, 0, 66, 83}, {13, 27, 9, 11},
                                    {90, 70, 7, 13}, {0, 27, 97, 13}, {0, 39, 97, 1}, {0, 70, 97, 1},
                                    {0, 11, 97, 16}}) {
            Image part(w, h, 0xff204060);
            fill_polygon(part.band(x0, y0), p, 0x80604020);
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x) {
                    ASSERT_EQ(part.px[std::size_t(y) * w + x], whole.px[std::size_t(y + y0) * 97 + x + x0])
                        << "band at " << x0 << "," << y0 << " pixel " << x << "," << y;
                }
            }
        }
    }
}

// Outlines beyond the form's limits are left to cairo: too many points, too
// large, or not finite.
TEST(AreaFill, OutlinesBeyondItsLimitsAreRefused) {
    cairo_matrix_t identity;
    cairo_matrix_init_identity(&identity);
    renderer_draw::Path zigzag = {renderer_core::MoveTo{0, 0}};
    for (int i = 1; i <= 20000; ++i) zigzag.push_back(renderer_core::LineTo{float(i % 2 ? 100 : 0), float(i) * 0.01f});
    zigzag.push_back(renderer_core::Close{});
    FramePolygon out;
    const renderer_raster::FrameBounds reach = renderer_raster::path_reach(zigzag, identity);
    ASSERT_TRUE(reach.fits());
    EXPECT_FALSE(renderer_raster::flatten_path(zigzag, identity, reach, out));

    const renderer_draw::Path line = {renderer_core::MoveTo{0, 0}, renderer_core::LineTo{1e30f, 1},
                                      renderer_core::LineTo{0, 2}, renderer_core::Close{}};
    EXPECT_FALSE(renderer_raster::path_reach(line, identity).fits()) << "too large";
    cairo_matrix_t huge;
    cairo_matrix_init(&huge, 3e38, 0, -3e38, 1, 0, 0);
    const renderer_draw::Path tri = {renderer_core::MoveTo{1e10f, 1e10f}, renderer_core::LineTo{2, 0},
                                     renderer_core::LineTo{0, 2}, renderer_core::Close{}};
    EXPECT_FALSE(renderer_raster::path_reach(tri, huge).fits()) << "not finite";
}

// The ring of a closed convex loop, and the loops it leaves to cairo.
TEST(ConvexStroke, RingOfAConvexLoopAndTheLoopsItRefuses) {
    FramePolygon ring;
    ASSERT_TRUE(convex_stroke_outline(polygon({circle(50, 50, 30, 200)}), 1.0, 4.0, ring));
    ASSERT_EQ(ring.contours(), 2u);
    Image img(100, 100);
    fill_polygon(img.band(), ring, 0xffffffff);
    EXPECT_NEAR(alpha_sum(img), 4 * std::numbers::pi * 30, 1.0);  // π((r + 1)² - (r - 1)²)
    EXPECT_EQ(img.px[std::size_t(50) * 100 + 50], 0u) << "the middle stays unpainted";

    // A square's corners are mitred: its ring is the outer square less the inner.
    ASSERT_TRUE(convex_stroke_outline(polygon({{{10.5, 10.5}, {60.5, 10.5}, {60.5, 60.5}, {10.5, 60.5}}}), 2.0, 4.0,
                                      ring));
    Image square(80, 80);
    fill_polygon(square.band(), ring, 0xffffffff);
    EXPECT_NEAR(alpha_sum(square), 54.0 * 54.0 - 46.0 * 46.0, 1.0);  // half-covered pixels round up
    // Beyond the miter limit a sharp corner is bevelled.
    ASSERT_TRUE(convex_stroke_outline(polygon({{{0, 0}, {100, 10}, {0, 20}}}), 2.0, 1.5, ring));
    EXPECT_GT(ring.points.size(), 6u);

    auto star = [] {
        std::vector<FramePoint> pts;
        for (int i = 0; i < 10; ++i) {
            const double r = i % 2 ? 10 : 30, t = std::numbers::pi * i / 5;
            pts.push_back({50 + r * std::cos(t), 50 + r * std::sin(t)});
        }
        return pts;
    };
    auto twice_round = [] {
        std::vector<FramePoint> pts;
        for (int i = 0; i < 10; ++i) {
            const double t = 4 * std::numbers::pi * i / 10;
            pts.push_back({50 + 30 * std::cos(t) + 0.01 * i, 50 + 30 * std::sin(t)});
        }
        return pts;
    };
    const std::vector<std::pair<const char*, FramePolygon>> refused = {
        {"concave", polygon({star()})},
        {"wound twice", polygon({twice_round()})},
        {"two contours", polygon({circle(30, 30, 10, 40), circle(70, 70, 10, 40)})},
        {"a line", polygon({{{0, 0}, {10, 10}, {20, 20}}})},
        {"too narrow for the width", polygon({circle(50, 50, 3, 60)})},
    };
    for (const auto& [name, loop] : refused) EXPECT_FALSE(convex_stroke_outline(loop, 4.0, 4.0, ring)) << name;
}

// What a user sees: ellipses stroked and filled by area coverage look like
// cairo's own paint of the same path, at any uniform scale and rotation.
TEST(AreaFill, EllipsesLookLikeCairosOwn) {
    struct Case {
        double cx, cy, rx, ry, angle, width, alpha;
    };
    for (const Case& c : {Case{60.3, 50.6, 40.2, 25.7, 0, 2, 0.6}, Case{61, 49.5, 20.1, 44.9, 0.7, 6, 1},
                          Case{60.5, 50.5, 50.25, 9.5, 2.1, 0.75, 0.9}, Case{58.9, 52.2, 33, 33, 0, 12, 0.45}}) {
        Image ours(120, 100, 0xffffffff), theirs(120, 100, 0xffffffff);
        // One ellipse path, as the scene walker builds it, in device space.
        cairo_matrix_t m;
        cairo_matrix_init_rotate(&m, c.angle);
        m.x0 = c.cx;
        m.y0 = c.cy;
        const float w = float(2 * c.rx), h = float(2 * c.ry);
        constexpr float k = 0.5522847f;
        const renderer_draw::Path path = {
            renderer_core::MoveTo{w, h / 2},
            renderer_core::CubicTo{w, h / 2 + k * h / 2, w / 2 + k * w / 2, h, w / 2, h},
            renderer_core::CubicTo{w / 2 - k * w / 2, h, 0, h / 2 + k * h / 2, 0, h / 2},
            renderer_core::CubicTo{0, h / 2 - k * h / 2, w / 2 - k * w / 2, 0, w / 2, 0},
            renderer_core::CubicTo{w / 2 + k * w / 2, 0, w, h / 2 - k * h / 2, w, h / 2},
            renderer_core::Close{}};
        cairo_matrix_t place;
        cairo_matrix_init_translate(&place, -c.rx, -c.ry);
        cairo_matrix_multiply(&m, &place, &m);
        const Color fill{0.2f, 0.5f, 0.9f, 1}, stroke{0.1f, 0.1f, 0.3f, 1};

        FramePolygon outline, ring;
        const renderer_raster::FrameBounds reach = renderer_raster::path_reach(path, m);
        ASSERT_TRUE(reach.fits());
        ASSERT_TRUE(renderer_raster::flatten_path(path, m, reach, outline));
        fill_polygon(ours.band(), outline, renderer_raster::premultiplied_pixel(fill, float(c.alpha)));
        ASSERT_TRUE(convex_stroke_outline(outline, c.width / 2, 4.0, ring));
        fill_polygon(ours.band(), ring, renderer_raster::premultiplied_pixel(stroke, float(c.alpha)));

        auto s = theirs.surface();
        renderer_draw::CairoContext cr(cairo_create(s.get()));
        cairo_set_matrix(cr.get(), &m);
        renderer_draw::append_path(cr.get(), path);
        cairo_set_source_rgba(cr.get(), fill.r, fill.g, fill.b, c.alpha);
        cairo_fill_preserve(cr.get());
        cairo_set_line_width(cr.get(), c.width);
        cairo_set_source_rgba(cr.get(), stroke.r, stroke.g, stroke.b, c.alpha);
        cairo_stroke(cr.get());
        cairo_surface_flush(s.get());

        int worst = 0;
        double total = 0;
        for (std::size_t i = 0; i < ours.px.size(); ++i) {
            for (int shift : {0, 8, 16, 24}) {
                const int d = std::abs(int((ours.px[i] >> shift) & 255) - int((theirs.px[i] >> shift) & 255));
                worst = std::max(worst, d);
                total += d;
            }
        }
        EXPECT_LE(worst, 24) << "ellipse " << c.rx << "x" << c.ry;
        EXPECT_LT(total / double(ours.px.size() * 4), 0.15) << "ellipse " << c.rx << "x" << c.ry;
    }
}

}  // namespace

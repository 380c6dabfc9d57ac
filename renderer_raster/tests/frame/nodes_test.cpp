// Pixel tests of every shape kind, groups (transforms, opacity, clips), z
// order, paints and strokes.

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "renderer_raster/render.hpp"
#include "scene_builders.hpp"

namespace {

using namespace raster_test;
using renderer_raster::render_scene;

// Non-finite inputs for the tests that feed NaN to sizes, coordinates, colour channels, alphas,
// transforms and z levels.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr float nanf = std::numeric_limits<float>::quiet_NaN();

// Renders a w × h scene holding the given nodes at the given frame scale, so a node unit covers
// scale pixels in each direction.
FramePixmap draw(double w, double h, std::vector<SceneNode> nodes, float scale = 1) {
    Scene s = scene(w, h);
    s.children = std::move(nodes);
    return render_scene(s, scale);
}

// Shorthands for building the command lists of the path and stroke tests.
PathCommand move(double x, double y) { return PathMove{0, x, y}; }
PathCommand line(double x, double y) { return PathLine{0, x, y}; }
PathCommand close() { return PathClose{}; }

TEST(Shapes, RectCoversItsBoxAtAnyScale) {
    // Each scale multiplies the covered area by its square: at 0.5 the 8 × 4 rect covers 8 × 4 ×
    // 0.25 = 8 pixels, at 2 it covers 128, and its top-left pixel sits at (4 × scale, 6 × scale).
    for (float scale : {1.0f, 2.0f, 0.5f}) {
        const FramePixmap f = draw(20, 20, {rect(4, 6, 8, 4, fill(red))}, scale);
        EXPECT_EQ(count_pixels(f, is_reddish), int(8 * 4 * scale * scale)) << scale;
        EXPECT_EQ(at(f, std::uint32_t(4 * scale), std::uint32_t(6 * scale)), (Px{255, 0, 0, 255}));
        // x = 12 × scale is the first column past the right edge (4 + 8), so nothing bleeds to the
        // right.
        EXPECT_EQ(at(f, std::uint32_t(12 * scale), std::uint32_t(6 * scale)), (Px{255, 255, 255, 255}));
    }
}

TEST(Shapes, InvalidRectSizesDrawNothing) {
    // A negative, NaN, infinite or enormous width must each draw nothing rather than a partial or
    // clamped rect.
    for (double w : {-1.0, nan, std::numeric_limits<double>::infinity(), 1e39}) {
        const FramePixmap f = draw(10, 10, {rect(0, 0, w, 5, fill(red))});
        EXPECT_EQ(count_pixels(f, is_reddish), 0) << w;
    }
}

TEST(Shapes, ZeroWidthRectStrokesAVerticalLine) {
    // A 0-wide rect at x = 5 has no fill, but its 2-unit stroke straddles the edge and covers
    // columns 4 and 5; column 7 lies outside it.
    const FramePixmap f = draw(10, 10, {rect(5, 2, 0, 6, stroke(black, 2))});
    EXPECT_TRUE(near(at(f, 4, 5), {0, 0, 0, 255}));
    EXPECT_TRUE(near(at(f, 5, 5), {0, 0, 0, 255}));
    EXPECT_EQ(at(f, 7, 5), (Px{255, 255, 255, 255}));
}

TEST(Shapes, EllipseIsInscribedInItsBox) {
    // The ellipse has semi-axes 40 and 20 and is centred at (50, 30), so its area π × 40 × 20 ≈
    // 2513 pixels must match the covered count within 2 %, about 50 pixels.
    const FramePixmap f = draw(100, 60, {ellipse(10, 10, 80, 40, fill(blue))});
    const int covered = count_pixels(f, [](const Px& p) { return p.r < 128; });
    const double area = M_PI * 40 * 20;
    EXPECT_NEAR(covered, area, area * 0.02);
    EXPECT_TRUE(is_blueish(at(f, 50, 30)));
    // (12, 30) is two pixels inside the left end of the horizontal axis, while (50, 8) lies two
    // rows above the top of the box.
    EXPECT_TRUE(is_blueish(at(f, 12, 30)));
    EXPECT_EQ(at(f, 12, 12), (Px{255, 255, 255, 255}));  // box corner, outside the ellipse
    EXPECT_EQ(at(f, 50, 8), (Px{255, 255, 255, 255}));
}

TEST(Shapes, PathFillsAndCropping) {
    std::vector<PathCommand> square = {move(2, 2), line(12, 2), line(12, 12), line(2, 12), close()};
    EXPECT_EQ(count_pixels(draw(20, 20, {path(square, fill(red))}), is_reddish), 100);
    // A path whose first command is a line starts at (0, 0).
    std::vector<PathCommand> from_origin = {line(10, 0), line(10, 10), line(0, 10), close()};
    EXPECT_EQ(count_pixels(draw(20, 20, {path(from_origin, fill(red))}), is_reddish), 100);
    // Crop bounds of 0.5 to 0.5 leave an empty stretch of the path, a lone move encloses nothing,
    // and a path with a NaN coordinate also draws no pixel.
    EXPECT_EQ(count_pixels(draw(20, 20, {path(square, fill(red), 0.5, 0.5)}), is_reddish), 0);
    EXPECT_EQ(count_pixels(draw(20, 20, {path({move(3, 3)}, fill(red))}), is_reddish), 0);
    EXPECT_EQ(count_pixels(draw(20, 20, {path({move(0, 0), line(nan, 5), line(5, 5)}, fill(red))}), is_reddish),
              0);
    // Cropped to its first half, a stroked line covers half its length.
    const FramePixmap half = draw(40, 10, {path({move(0, 5), line(40, 5)}, stroke(red, 2), 0, 0.5)});
    // With a crop of 0 to 0.5 the 40-unit line ends at x = 20, so x = 10 is inked and x = 30 is
    // not.
    EXPECT_TRUE(is_reddish(at(half, 10, 5)));
    EXPECT_EQ(at(half, 30, 5), (Px{255, 255, 255, 255}));
}

TEST(Paints, InvalidColoursPaintBlackAndAlphasMultiply) {
    // A blue channel of 1.5 lies outside 0..1 and a NaN red channel is not a number; either one
    // turns the whole colour opaque black rather than clamping the bad channel.
    const FramePixmap invalid = draw(4, 4, {rect(0, 0, 4, 4, fill(Color{0.5f, 0.5f, 1.5f, 1}))});
    EXPECT_EQ(at(invalid, 1, 1), (Px{0, 0, 0, 255}));
    const FramePixmap nan_channel = draw(4, 4, {rect(0, 0, 4, 4, fill(Color{nanf, 0, 0, 1}))});
    EXPECT_EQ(at(nan_channel, 1, 1), (Px{0, 0, 0, 255}));

    // Style alpha 0.5 × colour alpha 0.5 × group alpha 0.5 = 0.125.
    ShapeStyle style = fill(Color{1, 0, 0, 0.5f});
    style.alpha = 0.5;
    GroupNode g = group(0, 0, 4, 4, {rect(0, 0, 4, 4, style)});
    g.alpha = 0.5;
    const FramePixmap eighth = draw(4, 4, {SceneNode{0, g}});
    // Red at alpha 0.125 over the white background leaves 255 × 0.875 ≈ 223 in green and blue.
    EXPECT_TRUE(near(at(eighth, 1, 1), {255, 223, 223, 255}));

    // A NaN style alpha draws nothing, unlike an invalid colour, so the white background shows
    // through.
    style.alpha = nan;
    EXPECT_EQ(at(draw(4, 4, {rect(0, 0, 4, 4, style)}), 1, 1), (Px{255, 255, 255, 255}));
}

TEST(Strokes, ZeroWidthIsAOnePixelHairlineAtAnyScale) {
    for (float scale : {1.0f, 3.0f, 0.5f}) {
        // A horizontal line through the middle of a pixel row.
        const double y = (5.5) / scale;
        const FramePixmap f = draw(40 / scale, 11 / scale, {path({move(0, y), line(40 / scale, y)}, stroke(black, 0))},
                                   scale);
        ASSERT_EQ(f.width, 40u);
        // Columns 2, 9, 16, 23, 30 and 37 are sampled, away from the line's ends.
        for (std::uint32_t x = 2; x < 38; x += 7) {
            int darkness = 0;
            // Summing darkness down a column counts the line's total ink: one fully dark pixel
            // gives 255, and so does the same ink spread over two rows by antialiasing.
            for (std::uint32_t row = 0; row < f.height; ++row) darkness += 255 - at(f, x, row).r;
            EXPECT_NEAR(darkness, 255, 40) << "scale " << scale << " column " << x;
        }
    }
}

TEST(Strokes, NegativeOrNanWidthSkipsOnlyTheStroke) {
    // Each bad stroke width must drop only the stroke: the red fill still covers its 100 pixels,
    // no blue appears, and the green square after it still lands.
    for (double width : {-1.0, nan, std::numeric_limits<double>::infinity()}) {
        ShapeStyle style = fill(red);
        style.stroke_color = blue;
        style.stroke_width = width;
        Scene s = scene(20, 20);
        s.children = {rect(5, 5, 10, 10, style), rect(0, 0, 2, 2, fill(green))};
        const FramePixmap f = render_scene(s, 1);
        EXPECT_EQ(count_pixels(f, is_reddish), 100) << width;
        EXPECT_EQ(count_pixels(f, is_blueish), 0) << width;
        EXPECT_EQ(at(f, 0, 0), (Px{0, 255, 0, 255})) << width;  // drawing went on
    }
}

TEST(Strokes, StrokeLiesOnTopOfFill) {
    ShapeStyle style = fill(red);
    style.stroke_color = blue;
    style.stroke_width = 4;
    const FramePixmap f = draw(20, 20, {rect(5, 5, 10, 10, style)});
    // The 4-unit stroke is centred on the edge at x = 5, so it spans columns 3 to 6, covering the
    // border pixel and one pixel inside the fill; (3, 3) is inked only because a miter join
    // squares off the outer corner.
    EXPECT_TRUE(is_blueish(at(f, 5, 10)));   // on the edge
    EXPECT_TRUE(is_blueish(at(f, 6, 10)));   // inner half of the stroke
    EXPECT_TRUE(is_reddish(at(f, 10, 10)));
    EXPECT_TRUE(is_blueish(at(f, 3, 3)));    // miter corner
}

TEST(Groups, RotateClockwiseAboutThePivot) {
    // A 100 × 50 group at (0, 50), pivot at its centre, so (50, 75) in the frame.
    // Its child's centre (80, 5) lies at (30, −20) from the pivot.
    const std::pair<double, std::pair<int, int>> cases[] = {{90, {70, 105}}, {-90, {30, 45}}, {0, {80, 55}}};
    // With y pointing down, a clockwise 90° turn maps the offset (30, −20) to (20, 30), giving
    // (70, 105); −90° maps it to (−20, −30), giving (30, 45); 0° leaves it at (80, 55).
    // Right-angle turns keep the 10 × 10 square on the pixel grid, hence exactly 100 pixels.
    for (const auto& [degrees, centre] : cases) {
        GroupNode g = group(0, 50, 100, 50, {rect(75, 0, 10, 10, fill(red))});
        g.pivot_x = 0.5;
        g.pivot_y = 0.5;
        g.rotation = degrees;
        const FramePixmap f = draw(150, 150, {SceneNode{0, g}});
        EXPECT_TRUE(is_reddish(at(f, centre.first, centre.second))) << degrees;
        EXPECT_EQ(count_pixels(f, is_reddish), 100) << degrees;
    }
}

TEST(Groups, ScaleAboutThePivot) {
    const std::pair<double, int> cases[] = {{0, 160}, {1, 60}};  // pivot_x → left edge of the child
    // The pivot sits at pivot_x × 100. At 0 the child's left edge 80 doubles to 160; at 1 it moves
    // to 100 + 2 × (80 − 100) = 60. Either way the 10-unit width doubles to 20 pixels, which is
    // checked on both sides of each edge.
    for (auto [pivot_x, left] : cases) {
        GroupNode g = group(0, 0, 100, 10, {rect(80, 0, 10, 10, fill(red))});
        g.scale_x = 2;
        g.pivot_x = pivot_x;
        const FramePixmap f = draw(200, 10, {SceneNode{0, g}});
        EXPECT_FALSE(is_reddish(at(f, left - 1, 5))) << pivot_x;
        EXPECT_TRUE(is_reddish(at(f, left, 5))) << pivot_x;
        EXPECT_TRUE(is_reddish(at(f, left + 19, 5))) << pivot_x;
        EXPECT_FALSE(is_reddish(at(f, left + 20, 5))) << pivot_x;
    }
}

TEST(Groups, OpacityReachesEachLeafSeparately) {
    GroupNode g = group(0, 0, 30, 10, {rect(0, 0, 20, 10, fill(red)), rect(10, 0, 20, 10, fill(red))});
    g.alpha = 0.5;
    // Each rect takes half opacity on its own: one layer leaves 255 × 0.5 ≈ 128 of the white,
    // while the overlap leaves 0.5 × 0.5 = 0.25 of it, about 64.
    const FramePixmap f = draw(30, 10, {SceneNode{0, g}});
    EXPECT_TRUE(near(at(f, 5, 5), {255, 128, 128, 255}));
    EXPECT_TRUE(near(at(f, 15, 5), {255, 64, 64, 255}));  // the overlap is more opaque
    EXPECT_TRUE(near(at(f, 25, 5), {255, 128, 128, 255}));
}

TEST(Groups, NonFiniteOrSingularTransformsSkipTheGroupOnly) {
    // Zero scale, NaN rotation, infinite position and a scale of 1e300 each skip the group's red
    // square, while the blue sibling after it still draws all 100 of its pixels.
    for (auto tweak : {+[](GroupNode& g) { g.scale_x = 0; }, +[](GroupNode& g) { g.rotation = nan; },
                       +[](GroupNode& g) { g.x = std::numeric_limits<double>::infinity(); },
                       +[](GroupNode& g) { g.scale_y = 1e300; }}) {
        GroupNode g = group(0, 0, 10, 10, {rect(0, 0, 10, 10, fill(red))});
        tweak(g);
        Scene s = scene(20, 10);
        s.children = {SceneNode{0, g}, rect(10, 0, 10, 10, fill(blue))};
        const FramePixmap f = render_scene(s, 1);
        EXPECT_EQ(count_pixels(f, is_reddish), 0);
        EXPECT_EQ(count_pixels(f, is_blueish), 100);
    }
}

TEST(Groups, ExtremeGeometryLeavesTheRestOfTheFrameIntact) {
    // None of these may put the rasteriser into an error state that would
    // swallow the drawing after them.
    std::vector<SceneNode> wild;
    // Each magnitude adds a frame-covering translucent rect, a translucent line reaching far past
    // both sides, and a translucent square with a huge stroke width.
    for (double big : {1e7, 1e20, 1e30, 1e38}) {
        wild.push_back(rect(-big, -big, 2 * big, 2 * big, fill(Color{1, 0, 0, 0.01f})));
        wild.push_back(path({move(-big, 10), line(big, 10)}, stroke(Color{1, 0, 0, 0.01f}, 2)));
        wild.push_back(rect(5, 5, 10, 10, stroke(Color{1, 0, 0, 0.01f}, big)));
    }
    // Opposite extreme scales in x and y, with a half-width clip on top, push the group's stroke
    // and clip handling to its limits.
    for (double s : {1e-14, 1e-20, 1e15}) {
        GroupNode g = group(0, 0, 10, 10, {rect(0, 0, 10, 10, stroke(red, 1)), rect(0, 0, 10, 10, fill(red))});
        g.scale_x = s;
        g.scale_y = 1 / s;
        g.clip_w = 0.5;
        wild.push_back(SceneNode{0, g});
    }
    // This last blue square must come out as exactly 25 pure blue pixels, showing that drawing
    // still works after every wild node.
    wild.push_back(rect(0, 0, 5, 5, fill(blue), 1));
    const FramePixmap f = draw(20, 20, wild);
    EXPECT_EQ(at(f, 2, 2), (Px{0, 0, 255, 255}));
    EXPECT_EQ(count_pixels(f, is_blueish), 25);
}

TEST(Groups, ClipShowsOnlyTheClipRectangle) {
    GroupNode g = group(0, 0, 100, 20, {rect(-50, -50, 300, 300, fill(red))});
    // The clip spans x from 0.25 × 100 = 25 to 25 + 0.5 × 100 = 75 over the full 20-unit height,
    // so the oversized child shows as exactly 50 × 20 pixels; row 20 lies below the group.
    g.clip_x = 0.25;
    g.clip_w = 0.5;
    const FramePixmap f = draw(120, 40, {SceneNode{0, g}});
    EXPECT_EQ(count_pixels(f, is_reddish), 50 * 20);
    EXPECT_FALSE(is_reddish(at(f, 24, 10)));
    EXPECT_TRUE(is_reddish(at(f, 25, 10)));
    EXPECT_TRUE(is_reddish(at(f, 74, 10)));
    EXPECT_FALSE(is_reddish(at(f, 75, 10)));
    EXPECT_FALSE(is_reddish(at(f, 50, 20)));
}

TEST(Groups, ClipTurnsAndScalesWithTheGroupAndIsAntialiased) {
    // Clip to the left half of a 40 × 40 group, turned 90° about its centre:
    // the visible half is then the upper one, and scaled by 2 from the centre.
    GroupNode g = group(10, 10, 40, 40, {rect(0, 0, 40, 40, fill(red))});
    g.clip_w = 0.5;
    g.pivot_x = g.pivot_y = 0.5;
    g.rotation = 90;
    const FramePixmap f = draw(60, 60, {SceneNode{0, g}});
    EXPECT_TRUE(is_reddish(at(f, 30, 15)));
    EXPECT_FALSE(is_reddish(at(f, 30, 45)));
    EXPECT_EQ(count_pixels(f, is_reddish), 40 * 20);

    GroupNode half = group(0, 0, 10, 10, {rect(0, 0, 10, 10, fill(black))});
    half.clip_w = 0.55;  // the edge at x = 5.5 covers half of column 5
    const FramePixmap aa = draw(10, 10, {SceneNode{0, half}});
    EXPECT_TRUE(near(at(aa, 5, 5), {128, 128, 128, 255}, 4));
}

TEST(Groups, InvalidClipRectangleDrawsNothing) {
    GroupNode g = group(0, 0, 10, 10, {rect(0, 0, 10, 10, fill(red))});
    // A negative clip width hides the whole group.
    g.clip_w = -0.1;
    Scene s = scene(10, 10);
    s.children = {SceneNode{0, g}};
    EXPECT_EQ(count_pixels(render_scene(s, 1), is_reddish), 0);
    g.clip_w = 1;
    g.clip_h = nan;  // fails its test: no clipping at all
    s.children = {SceneNode{0, g}};
    EXPECT_EQ(count_pixels(render_scene(s, 1), is_reddish), 100);
}

TEST(Groups, NestedClipsIntersect) {
    GroupNode inner = group(0, 0, 20, 20, {rect(0, 0, 20, 20, fill(red))});
    // The inner clip keeps y 10..20 and the outer one keeps x 0..10, so only their 10 × 10 overlap
    // in the lower left shows.
    inner.clip_y = 0.5;  // lower half
    GroupNode outer = group(0, 0, 20, 20, {SceneNode{0, inner}});
    outer.clip_w = 0.5;  // left half
    const FramePixmap f = draw(20, 20, {SceneNode{0, outer}});
    EXPECT_EQ(count_pixels(f, is_reddish), 100);
    EXPECT_TRUE(is_reddish(at(f, 5, 15)));
}

TEST(ZOrder, SortsStablyByZLevelWhateverItsMark) {
    // z 2, 1, 1: drawn second, third, first.
    Scene s = scene(30, 10);
    // A stable sort by z level gives the order green (1), blue (1), red (2): blue covers green
    // where they meet, and red covers both.
    s.children = {rect(0, 0, 20, 10, fill(red), 2), rect(5, 0, 20, 10, fill(green), 1),
                  rect(10, 0, 20, 10, fill(blue), 1)};
    FramePixmap f = render_scene(s, 1);
    EXPECT_EQ(at(f, 7, 5), (Px{255, 0, 0, 255}));   // red over green
    EXPECT_EQ(at(f, 12, 5), (Px{255, 0, 0, 255}));  // red over blue
    EXPECT_EQ(at(f, 22, 5), (Px{0, 0, 255, 255}));  // blue over green
    EXPECT_EQ(at(f, 27, 5), (Px{0, 0, 255, 255}));

    auto& r = std::get<RectNode>(s.children[0].kind);
    // An inherited z level of 0 sorts by its number just as a set value would, which puts red
    // first and under green.
    r.z_level = Inheritable<double>::Inherited(0);
    f = render_scene(s, 1);
    EXPECT_EQ(at(f, 7, 5), (Px{0, 255, 0, 255}));  // now below

    // A NaN set value sorts after every number, so red is drawn last and lands on top again.
    r.z_level = Inheritable<double>::Value(nan);
    f = render_scene(s, 1);
    EXPECT_EQ(at(f, 7, 5), (Px{255, 0, 0, 255}));  // not-a-number sorts last
}

}  // namespace

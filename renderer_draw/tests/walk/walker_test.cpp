// The shared scene walker against a recording canvas: what reaches a back
// end, in which order, under which rules.

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "renderer_draw/scene_walker.hpp"

namespace {

using namespace renderer_core;
using namespace renderer_draw;

// A z level that compares equal to nothing, used to check where such nodes sort.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Records clips, fills and strokes as log strings, and for each paint stores the transform current
// at that moment and the path. Image draws are ignored.
class RecordingCanvas : public Canvas {
public:
    explicit RecordingCanvas(CanvasRules rules) : rules_(rules) {}
    const CanvasRules& rules() const override { return rules_; }
    bool push_transform(const Affine& local) override { return stack_.push(local); }
    void pop_transform() override { stack_.pop(); }
    // Coordinates are truncated to integers in the log, and every clip is accepted.
    bool push_clip_rect(float l, float t, float r, float b) override {
        log.push_back("clip " + std::to_string(int(l)) + " " + std::to_string(int(t)) + " " + std::to_string(int(r)) +
                      " " + std::to_string(int(b)));
        return true;
    }
    void pop_clip() override { log.push_back("unclip"); }
    void fill_path(const Path& p, const Color& c, float alpha) override {
        log.push_back("fill " + name(c) + " " + std::to_string(alpha));
        transforms.push_back(stack_.current());
        paths.push_back(p);
    }
    void stroke_path(const Path& p, const Color& c, float alpha, float width) override {
        log.push_back("stroke " + name(c) + " " + std::to_string(alpha) + " " + std::to_string(width));
        transforms.push_back(stack_.current());
        paths.push_back(p);
    }
    void draw_raster_image(std::string_view, const RasterView&, const ImageBox&, float) override {}
    void draw_svg_image(const ImageResourcePtr&, const ImageBox&, float) override {}

    std::vector<std::string> log;
    std::vector<Affine> transforms;
    std::vector<Path> paths;

private:
    static std::string name(const Color& c) {
        // Only the first channel equal to 1 names the colour, checked in the order red, green,
        // blue.
        return c.r == 1 ? "red" : c.g == 1 ? "green" : c.b == 1 ? "blue" : "other";
    }
    CanvasRules rules_;
    TransformStack stack_;
};

// Raster and PDF rules differ in ellipse form and in both flags. The third flag is the one the
// invalid-clip test depends on: false here draws nothing, true draws unclipped.
const CanvasRules raster_rules{EllipseForm::ConicArcs, true, false};
const CanvasRules pdf_rules{EllipseForm::CubicArcs, false, true};

// A 10×10 filled rectangle at x with an explicit z level.
SceneNode rect(Color c, double z, double x = 0) {
    RectNode r;
    r.x = x;
    r.width = 10;
    r.height = 10;
    r.style.fill_color = c;
    r.z_level = Inheritable<double>::Value(z);
    return SceneNode{0, r};
}

TEST(ZOrder, StableAscendingWithNotANumberLast) {
    std::vector<SceneNode> nodes = {rect({1, 0, 0, 1}, 2), rect({0, 1, 0, 1}, 1), rect({0, 0, 1, 1}, 1)};
    // The two level-1 nodes keep their index order and come before the level-2 node.
    EXPECT_EQ(z_order(nodes), (std::vector<std::size_t>{1, 2, 0}));
    nodes.push_back(rect({1, 0, 0, 1}, nan));
    nodes.push_back(rect({1, 0, 0, 1}, -1));
    // The -1 node comes first and the not-a-number node comes last.
    EXPECT_EQ(z_order(nodes), (std::vector<std::size_t>{4, 1, 2, 0, 3}));
    // Many siblings, long runs of equal values: still stable.
    std::vector<SceneNode> many;
    // Every third node is not-a-number, and the rest alternate between 0 and 1, so long runs of
    // equal levels occur.
    for (int i = 0; i < 100; ++i) many.push_back(rect({1, 0, 0, 1}, i % 3 == 0 ? nan : double(i % 2)));
    const auto order = z_order(many);
    for (std::size_t k = 1; k < order.size(); ++k) {
        const double a = node_z_level(many[order[k - 1]]).value(), b = node_z_level(many[order[k]]).value();
        // Neighbours with equal levels must keep their original index order.
        if (a == b || (std::isnan(a) && std::isnan(b))) {
            EXPECT_LT(order[k - 1], order[k]);
        }
    }
}

TEST(GroupTransform, RotatesAndScalesAboutThePivot) {
    GroupNode g;
    g.x = 10;
    g.y = 20;
    g.width = 100;
    g.height = 50;
    g.pivot_x = 0.5;
    g.pivot_y = 0.5;
    g.rotation = 90;
    const Affine t = group_transform(g);
    auto apply = [&](float x, float y) { return std::pair{t.a * x + t.c * y + t.e, t.b * x + t.d * y + t.f}; };
    // The pivot at half of 100×50 is (50, 25), and the group offset moves it to (60, 45).
    const auto [px, py] = apply(50, 25);  // the pivot stays put (plus the group offset)
    EXPECT_NEAR(px, 60, 1e-4);
    EXPECT_NEAR(py, 45, 1e-4);
    // A point 50 to the right of the pivot turns 90° to 50 below it: (50, 75) plus the offset
    // gives (60, 95).
    const auto [qx, qy] = apply(100, 25);  // right of the pivot turns to below it
    EXPECT_NEAR(qx, 60, 1e-4);
    EXPECT_NEAR(qy, 95, 1e-4);

    g.rotation = 0;
    g.scale_x = 2;
    g.pivot_x = 1;
    const Affine s = group_transform(g);
    // Scaling by 2 about the right edge maps x to 2x − 100 + 10, so 100 goes to 110 and 80 goes to
    // 70.
    EXPECT_NEAR(s.a * 100 + s.e, 110, 1e-4);  // the right edge stays in place
    EXPECT_NEAR(s.a * 80 + s.e, 70, 1e-4);
}

TEST(PathBuilder, AppliesTheBuilderRules) {
    using C = RenderPathCommand;
    struct Case {
        std::vector<C> in;
        std::vector<C> want;  // empty: nothing drawn
    };
    const float inf = std::numeric_limits<float>::infinity();
    // Each case gives the commands and the exact path expected after the builder's rules.
    const Case cases[] = {
        // A move after a move replaces it.
        {{MoveTo{1, 1}, MoveTo{2, 2}, LineTo{3, 3}}, {MoveTo{2, 2}, LineTo{3, 3}}},
        // A first segment starts at (0, 0); a segment after a close at the last move.
        {{LineTo{3, 3}, Close{}, LineTo{4, 4}},
         {MoveTo{0, 0}, LineTo{3, 3}, Close{}, MoveTo{0, 0}, LineTo{4, 4}}},
        {{MoveTo{5, 5}, LineTo{6, 6}, Close{}, Close{}, QuadTo{1, 1, 2, 2}},
         {MoveTo{5, 5}, LineTo{6, 6}, Close{}, MoveTo{5, 5}, QuadTo{1, 1, 2, 2}}},
        // Fewer than two commands, non-finite points or bounds beyond f32: nothing.
        {{MoveTo{1, 1}}, {}},
        {{Close{}}, {}},
        {{MoveTo{0, 0}, LineTo{inf, 1}}, {}},
        {{MoveTo{-3e38f, 0}, LineTo{3e38f, 1}}, {}},
    };
    for (const Case& c : cases) {
        const auto got = build_path(c.in);
        if (c.want.empty()) {
            EXPECT_FALSE(got.has_value());
        } else {
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, c.want);
        }
    }
}

TEST(Walker, InvalidClipFollowsTheBackEndsRule) {
    GroupNode g;
    g.width = 10;
    g.height = 10;
    // A negative clip width puts the right edge before the left edge, so the clip is invalid.
    g.clip_w = -0.1;
    g.children = {rect({1, 0, 0, 1}, 0)};
    const std::vector<SceneNode> nodes = {SceneNode{0, g}};
    RecordingCanvas raster(raster_rules);
    draw_nodes(raster, nodes, 1);
    EXPECT_TRUE(raster.log.empty());
    RecordingCanvas pdf(pdf_rules);
    draw_nodes(pdf, nodes, 1);
    // The PDF rules draw the children unclipped, so only the fill is logged.
    EXPECT_EQ(pdf.log, (std::vector<std::string>{"fill red 1.000000"}));

    g.clip_w = 0.5;
    const std::vector<SceneNode> clipped = {SceneNode{0, g}};
    RecordingCanvas valid(raster_rules);
    draw_nodes(valid, clipped, 1);
    EXPECT_EQ(valid.log, (std::vector<std::string>{"clip 0 0 5 10", "fill red 1.000000", "unclip"}));
}

TEST(Walker, EllipseFollowsTheBackEndsSizeRule) {
    EllipseNode e;
    e.width = -100;
    e.height = 50;
    e.style.fill_color = Color{0, 0, 1, 1};
    const std::vector<SceneNode> nodes = {SceneNode{0, e}};
    RecordingCanvas raster(raster_rules);
    draw_nodes(raster, nodes, 1);
    EXPECT_TRUE(raster.log.empty());
    RecordingCanvas pdf(pdf_rules);
    draw_nodes(pdf, nodes, 1);
    ASSERT_EQ(pdf.paths.size(), 1u);
    // With width -100 and height 50, the path starts at (w, h/2) = (-100, 25).
    EXPECT_EQ(pdf.paths[0].front(), RenderPathCommand(MoveTo{-100, 25}));
}

TEST(Walker, OpacityAndStyleReachThePaints) {
    GroupNode g;
    g.alpha = 0.5;
    RectNode r;
    r.width = 4;
    r.height = 4;
    r.style.fill_color = Color{1, 0, 0, 1};
    r.style.stroke_color = Color{0, 0, 1, 1};
    r.style.stroke_width = 3;
    r.style.alpha = 0.5;
    g.children = {SceneNode{0, r}};
    RecordingCanvas c(raster_rules);
    draw_nodes(c, std::vector<SceneNode>{SceneNode{0, g}}, 1);
    // A group alpha of 0.5 times a style alpha of 0.5 gives 0.25 for both paints, and the stroke
    // keeps its width of 3.
    EXPECT_EQ(c.log, (std::vector<std::string>{"fill red 0.250000", "stroke blue 0.250000 3.000000"}));
}

TEST(Walker, PathNodesHaveNoPositionOfTheirOwn) {
    GroupNode g;
    g.x = 7;
    PathNode p;
    p.style.fill_color = Color{1, 0, 0, 1};
    p.children = {PathMove{0, 0, 0}, PathLine{0, 10, 0}, PathLine{0, 10, 10}};
    g.children = {SceneNode{0, p}};
    RecordingCanvas c(raster_rules);
    draw_nodes(c, std::vector<SceneNode>{SceneNode{0, g}}, 1);
    ASSERT_EQ(c.transforms.size(), 1u);
    // The only transform is the group's translation by 7, since a path node adds none of its own.
    EXPECT_EQ(c.transforms[0], Affine::translate(7, 0));
}

}  // namespace

// Text drawn as glyph outlines: placement, block stacking, colours, strokes
// and token colours from highlighting. Uses the fixture font only.

#include <cstdlib>
#include <algorithm>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "renderer_core/resources.hpp"
#include "renderer_core/text_layout.hpp"
#include "renderer_raster/render.hpp"
#include "record/frame_recording.hpp"
#include "support/parallel.hpp"
#include "scene_builders.hpp"

namespace {

using namespace raster_test;
using renderer_raster::render_scene;

class TextDrawing : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ::setenv("FONTCONFIG_FILE", QS_FIXTURES_DIR "/fonts.conf", 1);
        Resources::init();
    }
};

TextSpan span(std::string text, std::optional<Color> fill_color = black, bool inherited = false) {
    return fixture_span(std::move(text), 20, fill_color, 1, inherited);
}

SceneNode text_node(double x, double y, std::vector<TextChild> children) {
    TextNode t;
    t.x = x;
    t.y = y;
    t.children = std::move(children);
    return SceneNode{0, t};
}

struct Box {
    int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
    bool empty() const { return x1 < 0; }
};

template <typename Pred>
Box ink_box(const FramePixmap& f, Pred pred) {
    Box b;
    for (std::uint32_t y = 0; y < f.height; ++y) {
        for (std::uint32_t x = 0; x < f.width; ++x) {
            if (!pred(at(f, x, y))) continue;
            b.x0 = std::min(b.x0, int(x));
            b.y0 = std::min(b.y0, int(y));
            b.x1 = std::max(b.x1, int(x));
            b.y1 = std::max(b.y1, int(y));
        }
    }
    return b;
}

bool inked(const Px& p) { return p.r < 250 || p.g < 250 || p.b < 250; }

FramePixmap draw(std::vector<SceneNode> nodes, double w = 200, double h = 100) {
    Scene s = scene(w, h);
    s.children = std::move(nodes);
    return render_scene(s, 1);
}

TEST_F(TextDrawing, GlyphsLieInsideTheLayoutBoxAtTheNodePosition) {
    const std::vector<TextChild> children = {TextChild{span("Hello")}};
    const TextSize size = measure_text(children);
    ASSERT_GT(size.width, 10);
    const FramePixmap f = draw({text_node(30, 20, children)});
    const Box b = ink_box(f, inked);
    ASSERT_FALSE(b.empty());
    EXPECT_GE(b.x0, 30);
    EXPECT_GE(b.y0, 20);
    EXPECT_LE(b.x1, 30 + int(std::ceil(size.width)) + 1);
    EXPECT_LE(b.y1, 20 + int(std::ceil(size.height)));
    EXPECT_GT(count_pixels(f, is_dark), 20);
}

TEST_F(TextDrawing, TopLevelChildrenStackAsBlocksAndEmptyGroupsAddNothing) {
    const TextChild first{span("Ag")};
    const TextChild second{span("Ag", red)};
    const float first_height = measure_text(std::vector<TextChild>{first}).height;

    const Box alone = ink_box(draw({text_node(10, 0, {second})}), is_reddish);
    TextGroup empty_group;
    const Box stacked =
        ink_box(draw({text_node(10, 0, {first, TextChild{empty_group}, second})}), is_reddish);
    ASSERT_FALSE(alone.empty());
    ASSERT_FALSE(stacked.empty());
    EXPECT_EQ(stacked.x0, alone.x0);  // every block starts at the node's x
    EXPECT_NEAR(stacked.y0 - alone.y0, first_height, 1.0);
}

TEST_F(TextDrawing, ColoursAlphaAndStrokes) {
    // An invalid fill colour draws black; a span alpha that is not a number draws nothing.
    const FramePixmap invalid = draw({text_node(10, 10, {TextChild{span("Hi", Color{1.5f, 0, 0, 1})}})});
    EXPECT_GT(count_pixels(invalid, [](const Px& p) { return p.r < 40 && p.g < 40; }), 10);

    TextSpan nan_alpha = span("Hi");
    nan_alpha.style.alpha = Inheritable<double>::Value(std::numeric_limits<double>::quiet_NaN());
    EXPECT_TRUE(ink_box(draw({text_node(10, 10, {TextChild{nan_alpha}})}), inked).empty());

    // Stroke only: the outline is blue, the inside of a wide glyph stays white.
    TextSpan outlined = span("O", std::nullopt);
    outlined.style.font_size = Inheritable<double>::Value(80);
    outlined.style.stroke_color = Inheritable<std::optional<Color>>::Value(blue);
    outlined.style.stroke_width = Inheritable<double>::Value(2);
    const FramePixmap f = draw({text_node(10, 0, {TextChild{outlined}})});
    EXPECT_GT(count_pixels(f, is_blueish), 50);
    const Box b = ink_box(f, inked);
    EXPECT_EQ(at(f, std::uint32_t((b.x0 + b.x1) / 2), std::uint32_t((b.y0 + b.y1) / 2)), (Px{255, 255, 255, 255}));

    // Neither colour: laid out, nothing drawn.
    EXPECT_TRUE(ink_box(draw({text_node(10, 10, {TextChild{span("Hi", std::nullopt)}})}), inked).empty());
}

TEST_F(TextDrawing, HighlightingColoursOnlyInheritedFills) {
    auto coloured = [](const Px& p) { return std::max({p.r, p.g, p.b}) - std::min({p.r, p.g, p.b}) > 60; };
    const std::string code = "int main() { return 0; }";
    auto highlighted = [&](TextSpan s) {
        TextNode t;
        t.x = 5;
        t.y = 5;
        t.children = {TextChild{std::move(s)}};
        t.sh_language = SharedString("cpp");
        return SceneNode{0, t};
    };
    // An inherited fill takes token colours; one set on the span is kept.
    const FramePixmap tokens = draw({highlighted(span(code, black, true))}, 400, 40);
    EXPECT_GT(count_pixels(tokens, coloured), 10);
    const FramePixmap kept = draw({highlighted(span(code, black, false))}, 400, 40);
    EXPECT_EQ(count_pixels(kept, coloured), 0);
    EXPECT_GT(count_pixels(kept, is_dark), 20);
    // Without a language nothing is highlighted.
    EXPECT_EQ(count_pixels(draw({text_node(5, 5, {TextChild{span(code, black, true)}})}, 400, 40), coloured), 0);
    // A node without children draws nothing, also with a language.
    TextNode empty;
    empty.sh_language = SharedString("cpp");
    EXPECT_TRUE(ink_box(draw({SceneNode{0, empty}}), inked).empty());
}

TEST_F(TextDrawing, TextTurnsWithItsGroup) {
    const TextChild word{span("Wide word", red)};
    const Box upright = ink_box(draw({text_node(0, 0, {word})}, 200, 200), is_reddish);
    GroupNode g;
    g.x = 100;
    g.y = 20;
    g.rotation = 90;
    g.children = {text_node(0, 0, {word})};
    const Box turned = ink_box(draw({SceneNode{0, g}}, 200, 200), is_reddish);
    ASSERT_FALSE(turned.empty());
    EXPECT_NEAR(turned.y1 - turned.y0, upright.x1 - upright.x0, 2);
    EXPECT_NEAR(turned.x1 - turned.x0, upright.y1 - upright.y0, 2);
    EXPECT_LE(turned.x1, 100);
}

// A long text is recorded as small records of its glyphs' shared shapes:
// no path or outline of their own, whether filled or stroked, inside a clip
// group or not. What the frame's recording holds is counted against its
// bound, and a frame past the bound fails whole rather than draw part of it.
TEST_F(TextDrawing, GlyphsAreRecordedAsTheirShapesAndARecordingIsBounded) {
    using renderer_raster::RecordingBudget;
    std::string text;
    for (int line = 0; line < 60; ++line) text += "The quick brown fox jumps over the lazy dog\n";
    TextSpan plain = fixture_span(text, 12, black, 1, false);
    TextSpan stroked = fixture_span(text, 12, red, 0.5, false);
    stroked.style.stroke_color = Inheritable<std::optional<Color>>::Value(blue);
    stroked.style.stroke_width = Inheritable<double>::Value(1.5);
    GroupNode clipped = group(300, 0, 300, 900, {text_node(0, 0, {TextChild{stroked}})});
    clipped.clip_w = 0.5;
    Scene s = scene(600, 900);
    s.children = {text_node(0, 0, {TextChild{plain}}), node(std::move(clipped))};
    const std::vector<std::size_t> order{0, 1};
    const auto record = [&](RecordingBudget& budget, renderer_raster::FrameRecording& r) {
        renderer_raster::record_nodes(s.children, order, 1, 600, 900, r, renderer_raster::Culling::On, &budget);
    };
    renderer_raster::FrameRecording r;
    RecordingBudget budget;
    record(budget, r);
    // 60 lines of 35 inked glyphs in each node; a glyph and its stroke are one paint.
    EXPECT_EQ(r.glyphs.size(), 2u * 60 * 35);
    EXPECT_EQ(r.paints.size(), r.glyphs.size() + 2);  // and the clip's start and end
    EXPECT_EQ(r.paths_used, 0u);
    EXPECT_EQ(r.areas_used, 0u);
    EXPECT_LE(budget.bytes(), r.glyphs.size() * 160) << "bytes a glyph holds in the recording";

    // The bound counts the same bytes however the frame is recorded again.
    RecordingBudget at_bound(budget.bytes());
    EXPECT_NO_THROW(record(at_bound, r));
    EXPECT_EQ(at_bound.bytes(), budget.bytes());
    RecordingBudget below(budget.bytes() - 1);
    EXPECT_THROW(record(below, r), renderer_raster::RenderError);
    // The frame as the renderer draws it: its glyphs all there, on one
    // thread or many.
    const FramePixmap whole = render_scene(s, 1);
    EXPECT_GT(count_pixels(whole, [](const Px& p) { return p.b > p.r + 60 && p.b > p.g + 60; }), 1000);
    EXPECT_GT(count_pixels(whole, is_dark), 1000);
    EXPECT_TRUE(render_scene(s, 1, renderer_raster::PixelOrder::Rgba, support::run_parts_in_shared_pool).pixels ==
                whole.pixels);
}

}  // namespace

// build_scene: visibility, backgrounds, attribute marks, the cycle guard, text
// children, path commands, image layers and the errors that end a frame.

#include <gtest/gtest.h>

#include <string>

#include "doc_builder.hpp"
#include "engine/eval.hpp"
#include "renderer_core/resources.hpp"

namespace {

using namespace evaltest;
namespace rc = renderer_core;
using engine::SceneSelector;

// Resources::init runs once, before the suite's first test and so ahead of any build_scene call.
class BuildScene : public ::testing::Test {
protected:
    static void SetUpTestSuite() { rc::Resources::init(); }

    // Builds the given frame with the global selector. A failed build is recorded as a test
    // failure and returns an empty Scene, so later expectations fail on content instead of reading
    // an error as a scene.
    static rc::Scene build(const std::string& doc, std::uint32_t frame = 0) {
        auto def = parse(doc);
        auto s = engine::build_scene(def, frame, SceneSelector::Global());
        EXPECT_TRUE(s) << s.error();
        return s ? *s : rc::Scene{};
    }
    // The mirror of build: it expects failure and returns the message. If the build succeeds it
    // returns an empty string, which then fails the caller's comparison.
    static std::string error_of(const std::string& doc, std::uint32_t frame = 0) {
        auto def = parse(doc);
        auto s = engine::build_scene(def, frame, SceneSelector::Global());
        EXPECT_FALSE(s);
        return s ? std::string() : s.error();
    }
};

TEST_F(BuildScene, EmptyAndInvisibleScenesKeepSizeAndBackground) {
    // At frame 10 neither document shows a node: the first has none, and the second's rect only
    // starts at frame 50. Both still keep the header's width and fill.
    for (const std::string& doc : {scene({}, "[]", {{"fill_color", "\"#336699\""}, {"width", "320"}}),
                                   scene({with_frames(rect(1), 50)}, "[1]", {{"fill_color", "\"#336699\""},
                                                                              {"width", "320"}})}) {
        rc::Scene s = build(doc, 10);
        EXPECT_TRUE(s.children.empty());
        EXPECT_EQ(s.width, 320);
        // Neither header sets a height; 360 is what both documents get without one.
        EXPECT_EQ(s.height, 360);
        // "#336699" is read one byte per channel, each scaled into 0..1, with alpha 1.
        EXPECT_EQ(s.fill_color, (rc::Color{0x33 / 255.0f, 0x66 / 255.0f, 0x99 / 255.0f, 1}));
    }
}

TEST_F(BuildScene, VisibilityIsStartInclusiveEndExclusive) {
    const std::string doc = scene({with_frames(rect(1), 5, 10), with_frames(rect(2), 3, 3), rect(3)}, "[1,2,3]");
    for (std::uint32_t f = 0; f <= 12; ++f) {
        rc::Scene s = build(doc, f);
        // Rect 1 is shown in frames 5 to 9, rect 2 (start and end both 3) is never shown, and rect
        // 3 always is. At frame 10, for example, only rect 3 remains.
        const bool first = f >= 5 && f < 10;
        ASSERT_EQ(s.children.size(), first ? 2u : 1u) << f;
        EXPECT_EQ(s.children.back().id, 3u);
        if (first) {
            EXPECT_EQ(s.children.front().id, 1u);
        }
    }
}

TEST_F(BuildScene, FramePastTheEndEvaluatesTheLastSceneLocally) {
    const std::string two = "[" + scene({rect(1)}, "[1]", {{"frames", "10"}}) + "," +
                            scene({rect(2, {{"x", keyframes({kf(0, "0"), kf(5, "50")})}})}, "[2]",
                                  {{"frames", "5"}}) +
                            "]";
    auto def = parse(two);
    auto s = engine::build_scene(def, 40, SceneSelector::Global());
    ASSERT_TRUE(s) << s.error();
    ASSERT_EQ(s->children.size(), 1u);
    EXPECT_EQ(s->children[0].id, 2u);
    // Global frame 40 lies past both scenes' 15 frames, so the last scene is used, and its
    // keyframed x has reached 50, the value of its last key.
    EXPECT_EQ(std::get<rc::RectNode>(s->children[0].kind).x, 50);
    // Scene-local selection.
    auto local = engine::build_scene(def, 3, SceneSelector::Scene(1));
    ASSERT_TRUE(local);
    // Frame 3 of scene 1 is 3/5 of the way from key 0 (value 0) to key 5 (value 50), giving 30.
    EXPECT_EQ(std::get<rc::RectNode>(local->children[0].kind).x, 30);
}

TEST_F(BuildScene, BackgroundDefaultsToOpaqueBlack) {
    EXPECT_EQ(build(scene({}, "[]", {{"fill_color", "null"}})).fill_color, (rc::Color{0, 0, 0, 1}));
}

TEST_F(BuildScene, RectFieldsAndInheritedMarks) {
    rc::Scene s = build(scene({rect(1, {{"x", "1"},
                                        {"y", "2"},
                                        {"width", "3"},
                                        {"height", "4"},
                                        {"stroke_color", "\"blue\""},
                                        {"stroke_width", "2.5"},
                                        {"alpha", "0.5"},
                                        {"z_level", "{\"expr\":3}"}}),
                               ellipse(2, {{"z_level", "3"}})},
                              "[1,2]"));
    const auto& r = std::get<rc::RectNode>(s.children[0].kind);
    EXPECT_EQ(r.x, 1);
    EXPECT_EQ(r.y, 2);
    EXPECT_EQ(r.width, 3);
    EXPECT_EQ(r.height, 4);
    // No fill_color is given, so red is what this rect gets without one.
    EXPECT_EQ(r.style.fill_color, (rc::Color{1, 0, 0, 1}));
    EXPECT_EQ(r.style.stroke_color, (rc::Color{0, 0, 1, 1}));
    EXPECT_EQ(r.style.stroke_width, 2.5);
    EXPECT_EQ(r.style.alpha, 0.5);
    // Wrapping a value as {"expr": ...} marks it inherited; the ellipse's bare 3 stays a plain
    // value.
    EXPECT_EQ(r.z_level, rc::Inheritable<double>::Inherited(3));
    EXPECT_EQ(std::get<rc::EllipseNode>(s.children[1].kind).z_level, rc::Inheritable<double>::Value(3));
}

TEST_F(BuildScene, GroupFieldsAndVisibleChildren) {
    rc::Scene s = build(scene({group(1, ids({2, 3, 2}), {{"x", "5"}, {"rotation", "30"}, {"pivot_x", "0.5"},
                                                        {"scale_y", "2"}, {"clip_w", "0.5"}, {"alpha", "0.25"}}),
                               rect(2), with_frames(rect(3), 10)},
                              "[1]"));
    // The group's attributes come through as given; pivot_x and clip_w keep their 0.5 rather than
    // being scaled.
    const auto& g = std::get<rc::GroupNode>(s.children[0].kind);
    EXPECT_EQ(g.x, 5);
    EXPECT_EQ(g.rotation, 30);
    EXPECT_EQ(g.pivot_x, 0.5);
    EXPECT_EQ(g.scale_y, 2);
    EXPECT_EQ(g.clip_w, 0.5);
    EXPECT_EQ(g.alpha, 0.25);
    ASSERT_EQ(g.children.size(), 2u);  // the shared rect twice, the invisible one left out
    EXPECT_EQ(g.children[0].id, 2u);
    EXPECT_EQ(g.children[1].id, 2u);
}

TEST_F(BuildScene, CycleGuardGivesDefaultsWithoutError) {
    // The rect's width asks for the group's default width, which sums the
    // rect's own width: met again, it counts 0 and the rect ends up 0 + 0.
    rc::Scene s = build(scene({group(1, ids({2}), {{"layout", row(5, 0)}}),
                               rect(2, {{"width", call1("default_width", 1)}})},
                              "[1]"));
    const auto& g = std::get<rc::GroupNode>(s.children[0].kind);
    EXPECT_EQ(std::get<rc::RectNode>(g.children[0].kind).width, 0);

    // With a sibling of width 30 the rect is 30 wide.
    s = build(scene({group(1, ids({2, 3}), {{"layout", row(5, 0)}}),
                     rect(2, {{"width", call1("default_width", 1)}}), rect(3, {{"width", "30"}})},
                    "[1]"));
    // Rect 2, met again inside its own width, counts 0, and row(5, 0) puts 5 between the two
    // children: 0 + 5 + 30 = 35.
    EXPECT_EQ(std::get<rc::RectNode>(std::get<rc::GroupNode>(s.children[0].kind).children[0].kind).width, 35);

    // A scene width that depends on itself counts 0 inside its own
    // evaluation: the root rect is centred in a scene of width 0.
    s = build(scene({rect(1, {{"x", call1("default_x", 1)}})}, "[1]",
                    {{"width", call2("+", "1", call1("default_x", 1))}}));
    // Inside its own evaluation the scene width is 0, so the rect's default x there is (0 - 10) *
    // 0.5 = -5, and the width is 1 - 5 = -4.
    EXPECT_EQ(s.width, 1 + (0 - 10) * 0.5);
    // The rect's x is then centred in the real width: (-4 - 10) * 0.5 = -7.
    EXPECT_EQ(std::get<rc::RectNode>(s.children[0].kind).x, (1 + (0 - 10) * 0.5 - 10) * 0.5);
}

TEST_F(BuildScene, InheritedMarksOnTextStyle) {
    rc::Scene s = build(scene({text(1, ids({2}), {{"font_size", "{\"expr\":12}"}, {"fill_color", "{\"expr\":null}"},
                                                  {"font", "{\"expr\":\"Serif\"}"}}),
                               t_span(2, "hi", {{"italic", "{\"expr\":true}"}})},
                              "[1]"));
    const auto& t = std::get<rc::TextNode>(s.children[0].kind);
    // Each {"expr": ...} value becomes inherited but keeps its value, and a null expression gives
    // an inherited empty colour. font_weight is never set, so it is not inherited.
    EXPECT_TRUE(t.style.font_size.is_inherited());
    EXPECT_EQ(t.style.font_size.value(), 12);
    EXPECT_TRUE(t.style.fill_color.is_inherited());
    EXPECT_EQ(t.style.fill_color.value(), std::nullopt);
    EXPECT_TRUE(t.style.font_family.is_inherited());
    EXPECT_EQ(t.style.font_family.value().str(), "Serif");
    EXPECT_FALSE(t.style.font_weight.is_inherited());
    EXPECT_FALSE(t.sh_language.has_value());
    const auto& span = std::get<rc::TextSpan>(t.children[0].v);
    EXPECT_TRUE(span.style.italic.is_inherited());
    EXPECT_TRUE(span.style.italic.value());
    EXPECT_EQ(span.text.str(), "hi");
}

TEST_F(BuildScene, TextChildrenHaveNoVisibilityTest) {
    rc::Scene s = build(scene({text(1, ids({2, 3}), {{"sh_language", "\"rust\""}}), with_frames(t_span(2, "a"), 100),
                               t_group(3, ids({4})), with_frames(t_span(4, "b"), 0, 0)},
                              "[1]"));
    const auto& t = std::get<rc::TextNode>(s.children[0].kind);
    // Span 2 starts at frame 100 and span 4 has an empty range, yet both are kept at frame 0.
    ASSERT_EQ(t.children.size(), 2u);
    EXPECT_EQ(t.sh_language->str(), "rust");
    const auto& g = std::get<rc::TextGroup>(t.children[1].v);
    ASSERT_EQ(g.children.size(), 1u);
    EXPECT_EQ(std::get<rc::TextSpan>(g.children[0].v).text.str(), "b");
}

TEST_F(BuildScene, PathCommandsInOrder) {
    rc::Scene s = build(scene({path(1, ids({2, 3, 4, 5}), {{"crop_end", "0.5"}}), move_to(2, "1", "2"),
                               with_frames(line_to(3, "3", "4"), 50), cubic_to(4, 5, 6, 1, 1, -1, -1), close_path(5)},
                              "[1]"));
    const auto& p = std::get<rc::PathNode>(s.children[0].kind);
    EXPECT_EQ(p.crop_end, 0.5);
    // line_to 3 starts at frame 50 but is still the second command at frame 0, so commands are
    // taken in listed order with no visibility test.
    ASSERT_EQ(p.children.size(), 4u);
    EXPECT_EQ(p.children[0], (rc::PathCommand{rc::PathMove{2, 1, 2}}));
    EXPECT_EQ(p.children[1], (rc::PathCommand{rc::PathLine{3, 3, 4}}));
    EXPECT_EQ(p.children[2], (rc::PathCommand{rc::PathCubic{4, 5, 6, 1, 1, -1, -1}}));
    EXPECT_EQ(p.children[3], (rc::PathCommand{rc::PathClose{5}}));
}

TEST_F(BuildScene, ImageLayersHiddenLayersAndNames) {
    const auto svg = temp_file("three.svg",
                               "<svg xmlns='http://www.w3.org/2000/svg' "
                               "xmlns:inkscape='http://www.inkscape.org/namespaces/inkscape' width='20' height='10'>"
                               "<g inkscape:label='a'/><g inkscape:label='b'/><g inkscape:label='c'/></svg>");
    rc::Scene s = build(scene({image(1, svg.string(), ids({2, 3, 4, 5}), {{"keep_aspect", "false"}}),
                               layer(2, "a", {{"x", "3"}, {"alpha", "0.5"}}), with_frames(layer(3, "b"), 10),
                               layer(4, "c", {{"z_level", "{\"expr\":2}"}}), with_frames(rect(5), 10)},
                              "[1]"));
    const auto& im = std::get<rc::ImageNode>(s.children[0].kind);
    EXPECT_EQ(im.path.str(), svg.string());
    EXPECT_FALSE(im.keep_aspect);
    // Layer 3 starts at frame 10, so at frame 0 only layers 2 and 4 are rendered, and b goes into
    // hidden_layers by name.
    ASSERT_EQ(im.layers.size(), 2u);
    EXPECT_EQ(im.layers[0].layer_name.str(), "a");
    EXPECT_EQ(im.layers[0].x, 3);
    EXPECT_EQ(im.layers[0].alpha, 0.5);
    EXPECT_EQ(im.layers[1].id, 4u);
    EXPECT_EQ(im.layers[1].z_level, rc::Inheritable<double>::Inherited(2));
    ASSERT_EQ(im.hidden_layers.size(), 1u);
    EXPECT_EQ(im.hidden_layers[0].str(), "b");
    // all_svg_layers lists every label read from the SVG file, in file order, whether the layer is
    // shown or not.
    ASSERT_EQ(im.all_svg_layers.size(), 3u);
    EXPECT_EQ(im.all_svg_layers[2].str(), "c");

    // Not layered, or not loadable: no layer names.
    s = build(scene({image(1, "missing.png", "[]")}, "[1]"));
    // A file that cannot be loaded gives an empty name list, and keep_aspect is true when it is
    // not set.
    EXPECT_TRUE(std::get<rc::ImageNode>(s.children[0].kind).all_svg_layers.empty_list());
    EXPECT_TRUE(std::get<rc::ImageNode>(s.children[0].kind).keep_aspect);
}

// One document that must fail, and the exact message build_scene must end with; name becomes the
// test's suffix.
struct ErrorCase {
    const char* name;
    std::string doc;
    std::string message;
};

// Inherits BuildScene's suite setup and error_of, so each case runs after Resources::init.
class BuildSceneErrors : public BuildScene, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(BuildSceneErrors, EndsTheFrameWithTheMessage) { EXPECT_EQ(error_of(GetParam().doc), GetParam().message); }

// The last lambda names each instance from ErrorCase::name, so names must be unique and made only
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Errors, BuildSceneErrors,
    ::testing::Values(
        ErrorCase{"missing_call_node", scene({rect(1, {{"x", call1("default_x", 9)}})}, "[1]"),
                  "node NodeId(9) not found"},
        ErrorCase{"layer_as_root", scene({layer(1, "a")}, "[1]"),
                  "path command / text-internal nodes cannot appear as scene tree nodes"},
        ErrorCase{"span_in_group", scene({group(1, ids({2})), t_span(2, "x")}, "[1]"),
                  "path command / text-internal nodes cannot appear as scene tree nodes"},
        ErrorCase{"rect_in_path", scene({path(1, ids({2, 3})), move_to(2, "0", "0"), rect(3)}, "[1]"),
                  "expected path command node, got NodeId(3)"},
        ErrorCase{"rect_in_text", scene({text(1, ids({2})), rect(2)}, "[1]"),
                  "expected t_group or t_span node, got NodeId(2)"},
        ErrorCase{"visible_rect_in_image", scene({image(1, "x.png", ids({2})), rect(2)}, "[1]"),
                  "expected layer node, got NodeId(2)"},
        ErrorCase{"error_in_scene_width", scene({}, "[]", {{"width", call1("path_length", 4)}}),
                  "node NodeId(4) not found"}),
    [](const ::testing::TestParamInfo<ErrorCase>& p) { return std::string(p.param.name); });

TEST_F(BuildScene, InvisibleNonLayerUnderImageIsIgnored) {
    // Unlike visible_rect_in_image, a rect under an image that is not visible at frame 0 raises no
    // error and adds no layer.
    rc::Scene s = build(scene({image(1, "x.png", ids({2})), with_frames(rect(2), 5)}, "[1]"));
    EXPECT_TRUE(std::get<rc::ImageNode>(s.children[0].kind).layers.empty());
}

TEST_F(BuildScene, SameFrameTwiceGivesEqualScenes) {
    // Default positions in a row layout and a keyframed alpha make the comparison cover computed
    // values as well as constants.
    auto def = parse(scene({group(1, ids({2, 3}), {{"layout", row(4, 0.5)}}),
                            rect(2, {{"x", call1("default_x", 2)}, {"y", call1("default_y", 2)}}),
                            rect(3, {{"x", call1("default_x", 3)}, {"alpha", keyframes({kf(0, "0"), kf(9, "1")})}})},
                           "[1]"));
    auto a = engine::build_scene(def, 3, SceneSelector::Global());
    auto b = engine::build_scene(def, 3, SceneSelector::Global());
    ASSERT_TRUE(a && b);
    // Two builds of one frame compare equal, so nothing left by the first build's evaluation
    // changes the second's result.
    EXPECT_EQ(*a, *b);
}

}  // namespace

/*
 * Pins the exact bytes that write_scene_json, write_scene_node, write_span_style and the color and
 * bounds writers produce. Each node is written as id, kind and then its fields in a fixed order;
 * path commands and text children put kind before id. Inheritable fields are written only when
 * they hold a Value, so an Inherited field vanishes whatever its effective value, while plain
 * fields always appear, even at their defaults. Doubles keep a trailing ".0", non-finite numbers
 * become null, and colors become lowercase hex that drops the alpha pair when its byte is 255.
 */
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/json_document.hpp"
#include "renderer_core/tree_json.hpp"

namespace {

using namespace renderer_core;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
constexpr float kInff = std::numeric_limits<float>::infinity();

// Shorthands for the two Inheritable states. Only the Value state reaches the JSON in these tests.
template <typename T>
Inheritable<T> val(T v) {
    return Inheritable<T>::Value(std::move(v));
}
template <typename T>
Inheritable<T> inh(T v) {
    return Inheritable<T>::Inherited(std::move(v));
}

// Every field Inherited, with effective values that would show if written.
SpanStyle inherited_style() {
    // Tests start from this and switch single fields back on with val, so each expected string
    // lists exactly those fields.
    SpanStyle s;
    s.fill_color = inh<std::optional<Color>>(Color{1, 1, 1, 1});
    s.stroke_color = inh<std::optional<Color>>(std::nullopt);
    s.stroke_width = inh(3.0);
    s.alpha = inh(1.0);
    s.font_family = inh(SharedString("Serif"));
    s.font_size = inh(20.0);
    s.font_weight = inh(700.0);
    s.italic = inh(true);
    return s;
}

// One node of every kind, nested, with Value and Inherited fields mixed.
Scene full_scene() {
    Scene scene;
    scene.width = 1920;
    scene.height = 1080;
    scene.fill_color = Color{1, 0.5f, 0, 1};

    // The group leaves clip_x, clip_y and clip_h at their defaults, which are still written as
    // 0.0, 0.0 and 1.0.
    GroupNode group;
    group.x = 10;
    group.y = 20;
    group.width = 200;
    group.height = 100;
    group.alpha = 0.5;
    group.scale_x = 2;
    group.scale_y = 1;
    group.rotation = 45;
    group.pivot_x = 0.5;
    group.pivot_y = 0.5;
    group.clip_w = 0.5;
    group.z_level = val(0.0);
    RectNode rect;
    rect.width = 50;
    rect.height = 25;
    rect.style = ShapeStyle{Color{1, 0, 0, 1}, std::nullopt, 2, 1};
    // This Inherited z_level is why the rect's JSON ends at alpha with no z_level.
    rect.z_level = inh(3.0);
    EllipseNode ellipse;
    ellipse.x = 1.5;
    ellipse.y = -2;
    // 1e16 is written as 1e+16, and the NaN height as null.
    ellipse.width = 1e16;
    ellipse.height = kNaN;
    // ShapeStyle fields map in order to fill_color, stroke_color, stroke_width and alpha. A stroke
    // alpha of 0.5 gives byte 0x80, hence "#0000ff80".
    ellipse.style = ShapeStyle{std::nullopt, Color{0, 0, 1, 0.5f}, 0.25, 0.75};
    ellipse.z_level = val(-1.0);
    group.children = {SceneNode{2, rect}, SceneNode{3, ellipse}};

    PathNode path;
    path.style = ShapeStyle{std::nullopt, Color{0, 0, 0, 1}, 1.5, 1};
    path.z_level = val(2.0);
    path.crop_start = 0;
    path.crop_end = 0.5;
    // The cubic is written with its stored control offsets (c1_x 10, c2_x -10), not the absolute
    // points that to_render_path computes.
    path.children = {PathMove{5, 0, 0}, PathCubic{6, 30, 0, 10, 0, -10, 0}, PathLine{7, 30, 40}, PathClose{8}};

    TextNode text;
    text.x = 100;
    text.y = 200;
    text.style = inherited_style();
    text.style.fill_color = val<std::optional<Color>>(Color{1, 1, 1, 1});
    text.style.alpha = val(1.0);
    text.style.font_family = val(SharedString("DejaVu Sans"));
    text.style.font_size = val(48.0);
    text.style.italic = val(false);
    // The text writes only its Value style members: fill_color, alpha, font_family, font_size and
    // italic. stroke_color, stroke_width and font_weight stay Inherited and are left out, sh_theme
    // is unset and absent, and the text's z_level comes after its children.
    text.sh_language = SharedString("python");
    SpanStyle inner = inherited_style();
    inner.font_size = val(12.0);
    inner.italic = val(true);
    SpanStyle group_style = inherited_style();
    group_style.fill_color = val<std::optional<Color>>(std::nullopt);
    text.children = {
        TextChild{TextSpan{10, SharedString("say \"hi\"\\\n\xC3\xA9"), inherited_style()}},
        TextChild{TextGroup{11, group_style, {TextChild{TextSpan{12, SharedString("x"), inner}}}}},
    };
    text.z_level = val(1.0);

    ImageNode image;
    image.width = 640;
    image.height = 480;
    image.alpha = 1;
    image.z_level = inh(0.0);
    image.path = SharedString("img/a.svg");
    image.keep_aspect = true;
    // The second layer name holds a byte that is not valid UTF-8. The same replacement bytes
    // appear in layer_name and in all_svg_layers. Its Inherited z_level is left out, while the
    // first layer's Value 1.0 is written.
    image.layers = {ImageLayer{14, SharedString("sky"), 5, 6, 100, 50, 0.5, val(1.0)},
                    ImageLayer{15, SharedString("bad\xFF"), 0, 0, 1, 1, 1, inh(4.0)}};
    image.hidden_layers = {SharedString("ground")};
    image.all_svg_layers = SharedStringList({SharedString("sky"), SharedString("ground"), SharedString("bad\xFF")});

    scene.children = {SceneNode{1, group}, SceneNode{4, path}, SceneNode{9, text}, SceneNode{13, image}};
    return scene;
}

TEST(TreeJson, FullSceneIsByteExact) {
    std::string out;
    write_scene_json(out, full_scene());
    const std::string expected =
        R"({"width":1920.0,"height":1080.0,"fill_color":"#ff8000","children":[)"
        R"({"id":1,"kind":"group","x":10.0,"y":20.0,"width":200.0,"height":100.0,"alpha":0.5,)"
        R"("scale_x":2.0,"scale_y":1.0,"rotation":45.0,"pivot_x":0.5,"pivot_y":0.5,)"
        R"("clip_x":0.0,"clip_y":0.0,"clip_w":0.5,"clip_h":1.0,"z_level":0.0,"children":[)"
        R"({"id":2,"kind":"rect","x":0.0,"y":0.0,"width":50.0,"height":25.0,)"
        R"("fill_color":"#ff0000","stroke_color":null,"stroke_width":2.0,"alpha":1.0},)"
        R"({"id":3,"kind":"ellipse","x":1.5,"y":-2.0,"width":1e+16,"height":null,)"
        R"("fill_color":null,"stroke_color":"#0000ff80","stroke_width":0.25,"alpha":0.75,"z_level":-1.0}]},)"
        R"({"id":4,"kind":"path","fill_color":null,"stroke_color":"#000000","stroke_width":1.5,"alpha":1.0,)"
        R"("z_level":2.0,"crop_start":0.0,"crop_end":0.5,"children":[)"
        R"({"kind":"move","id":5,"x":0.0,"y":0.0},)"
        R"({"kind":"cubic","id":6,"x":30.0,"y":0.0,"c1_x":10.0,"c1_y":0.0,"c2_x":-10.0,"c2_y":0.0},)"
        R"({"kind":"line","id":7,"x":30.0,"y":40.0},)"
        R"({"kind":"close","id":8}]},)"
        R"({"id":9,"kind":"text","x":100.0,"y":200.0,"fill_color":"#ffffff","alpha":1.0,)"
        R"("font_family":"DejaVu Sans","font_size":48.0,"italic":false,"sh_language":"python","children":[)"
        R"({"kind":"t_span","id":10,"text":"say \"hi\"\\\n)" "\xC3\xA9" R"("},)"
        R"({"kind":"t_group","id":11,"fill_color":null,"children":[)"
        R"({"kind":"t_span","id":12,"text":"x","font_size":12.0,"italic":true}]}],"z_level":1.0},)"
        R"({"id":13,"kind":"image","x":0.0,"y":0.0,"width":640.0,"height":480.0,"alpha":1.0,)"
        R"("path":"img/a.svg","keep_aspect":true,"layers":[)"
        R"({"id":14,"layer_name":"sky","x":5.0,"y":6.0,"width":100.0,"height":50.0,"alpha":0.5,"z_level":1.0},)"
        R"({"id":15,"layer_name":"bad)" "\xEF\xBF\xBD" R"(","x":0.0,"y":0.0,"width":1.0,"height":1.0,"alpha":1.0}],)"
        R"("hidden_layers":["ground"],"all_svg_layers":["sky","ground","bad)" "\xEF\xBF\xBD" R"("]}]})";
    // Compared byte for byte, so any change in key order, number format or escaping fails here.
    EXPECT_EQ(out, expected);
    // Valid JSON and valid UTF-8, even with a layer label that is not.
    EXPECT_TRUE(test_common::is_json_document(out));
}

TEST(TreeJson, EmptySceneHasEmptyChildren) {
    std::string out;
    // A default Scene writes zero sizes, the fill color "#000000" (six digits, so its alpha byte
    // is 255) and an empty children array.
    write_scene_json(out, Scene{});
    EXPECT_EQ(out, R"({"width":0.0,"height":0.0,"fill_color":"#000000","children":[]})");
}

TEST(TreeJson, InheritedFieldsAreLeftOut) {
    TextNode text;
    text.style = inherited_style();
    text.children = {TextChild{TextSpan{2, SharedString("a"), inherited_style()}},
                     TextChild{TextGroup{3, inherited_style(), {}}}};
    text.z_level = inh(5.0);
    std::string out;
    // With style and z_level all Inherited, the text keeps only id, kind, x, y and children, and
    // each child keeps kind, id and its text or children.
    write_scene_node(out, SceneNode{1, text});
    EXPECT_EQ(out, R"({"id":1,"kind":"text","x":0.0,"y":0.0,"children":[)"
                   R"({"kind":"t_span","id":2,"text":"a"},{"kind":"t_group","id":3,"children":[]}]})");

    GroupNode group;
    group.z_level = inh(1.0);
    out.clear();
    // A default group still writes every geometry field, which shows the defaults: alpha 1, scale
    // 1, clip_w and clip_h 1. Only the Inherited z_level is dropped.
    write_scene_node(out, SceneNode{7, group});
    EXPECT_EQ(out, R"({"id":7,"kind":"group","x":0.0,"y":0.0,"width":0.0,"height":0.0,"alpha":1.0,)"
                   R"("scale_x":1.0,"scale_y":1.0,"rotation":0.0,"pivot_x":0.0,"pivot_y":0.0,)"
                   R"("clip_x":0.0,"clip_y":0.0,"clip_w":1.0,"clip_h":1.0,"children":[]})");
}

TEST(TreeJson, SpanStyleMembersInOrderWhenAllSet) {
    SpanStyle s;
    s.fill_color = val<std::optional<Color>>(std::nullopt);
    // An alpha of 0 gives byte 0, so all eight hex digits are written.
    s.stroke_color = val<std::optional<Color>>(Color{0, 0, 0, 0});
    s.stroke_width = val(1.0);
    s.alpha = val(0.5);
    s.font_family = val(SharedString("Mono"));
    s.font_size = val(10.0);
    s.font_weight = val(400.0);
    s.italic = val(true);
    // Starting from '{', the expected output has no leading comma. Inside node 9 above, the same
    // members follow x and y after a comma.
    std::string out = "{";
    write_span_style(out, s);
    out += '}';
    EXPECT_EQ(out, R"({"fill_color":null,"stroke_color":"#00000000","stroke_width":1.0,"alpha":0.5,)"
                   R"("font_family":"Mono","font_size":10.0,"font_weight":400.0,"italic":true})");
}

TEST(TreeJson, TextWithThemeOnlyAndImageWithoutLayers) {
    TextNode text;
    text.style = inherited_style();
    text.sh_theme = SharedString("InspiredGitHub");
    text.z_level = val(0.0);
    std::string out;
    write_scene_node(out, SceneNode{1, text});
    // sh_theme is written between y and children, and the all-Inherited style adds nothing.
    EXPECT_EQ(out, R"({"id":1,"kind":"text","x":0.0,"y":0.0,"sh_theme":"InspiredGitHub","children":[],"z_level":0.0})");

    ImageNode image;
    image.x = kInf;
    image.path = SharedString("a.png");
    image.z_level = val(0.0);
    out.clear();
    write_scene_node(out, SceneNode{2, image});
    // x = +inf becomes null, and the image's Value z_level sits between alpha and path.
    EXPECT_EQ(out, R"({"id":2,"kind":"image","x":null,"y":0.0,"width":0.0,"height":0.0,"alpha":1.0,"z_level":0.0,)"
                   R"("path":"a.png","keep_aspect":false,"layers":[],"hidden_layers":[],"all_svg_layers":[]})");
}

struct ColorCase {
    Color color;
    const char* hex;
};

TEST(TreeJson, ColorByteRuleTable) {
    // The results match clamping to [0,1], with NaN counted as 0, then truncating v × 255 + 0.5
    // computed in float. For example, 0.5 gives 128 (0x80), 0.99 gives 252.95, so 252 (0xfc), and
    // 0.999 gives 255.245, so 255, which drops the alpha pair.
    const ColorCase cases[] = {
        {{1, 0.5f, 0, 1}, "#ff8000"},
        {{0, 0, 0, 0.5f}, "#00000080"},
        {{1, 1, 1, 1}, "#ffffff"},
        {{1, 1, 1, 0}, "#ffffff00"},
        {{0, 0, 0, 0.999f}, "#000000"},    // alpha byte 255: six digits
        {{0, 0, 0, 0.99f}, "#000000fc"},   // alpha byte 252
        {{1.5f, -0.2f, 0, 1}, "#ff0000"},  // clamped
        {{kNaNf, 0, 0, kNaNf}, "#00000000"},
        {{kInff, -kInff, 0, 1}, "#ff0000"},
        {{0.2f, 0.4f, 0.6f, 0.8f}, "#336699cc"},
        // f32 arithmetic: in f64 these would truncate one lower (0 and 0x90).
        {{0.0019607842f, 0.566666663f, 0, 1}, "#019100"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(color_hex(c.color), c.hex) << c.color.r << " " << c.color.g << " " << c.color.b << " " << c.color.a;
    }
    EXPECT_EQ(color_byte(0.5f), 128);
    // Negative zero gives byte 0, the same as positive zero.
    EXPECT_EQ(color_byte(-0.0f), 0);
}

TEST(TreeJson, NodeBoundsUseF32Form) {
    std::string out;
    // Bounds are written from floats in their shortest form: 0.1f as 0.1 rather than its double
    // expansion. -0.0 keeps its sign, 1e13f switches to exponent form while 1e12f and 0.000001
    // stay plain, and NaN or -inf become null.
    write_node_bounds(out, NodeBounds{0.1f, -0.0f, 1e13f, kNaNf});
    EXPECT_EQ(out, R"({"x":0.1,"y":-0.0,"width":1e+13,"height":null})");
    out.clear();
    write_node_bounds(out, NodeBounds{12.5f, 0.000001f, 1e12f, -kInff});
    EXPECT_EQ(out, R"({"x":12.5,"y":0.000001,"width":1000000000000.0,"height":null})");
}

TEST(TreeJson, TreesItemAroundAScene) {
    std::string out = "[{";
    // write_n_field writes "n":3, and write_key then puts a comma before "scene", so a scene can
    // sit as one member of a larger object.
    write_n_field(out, 3);
    support::json::write_key(out, "scene");
    write_scene_json(out, Scene{});
    out += "}]";
    EXPECT_EQ(out, R"([{"n":3,"scene":{"width":0.0,"height":0.0,"fill_color":"#000000","children":[]}}])");
}

}  // namespace

/*
 * Pins the exact debug text the engine renders for ids, id lists, node kinds, layouts and
 * attribute expressions, plus the formatting of doubles, floats and strings within it. Records
 * print as `Name { field: value, ... }`, every attribute of a node kind is wrapped in
 * AttrExpr(...), constants as Const(...) and optional values as Some(...) or None. append_*
 * functions add to an existing string while diagnostic() returns a fresh one, and for expressions
 * only append_attr_diagnostic adds the AttrExpr wrapper. All checks are whole-string or fragment
 * comparisons, so any change to field names, order or number format must be mirrored here.
 */
#include "engine/diagnostics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

using namespace engine;

// Wraps a double as a constant float expression, which renders as Const(...) with its number in
// the forms tested by NumberForms.
FloatExpr num(double v) { return FloatExpr::constant(v); }

TEST(Diagnostics, IdsAndIdLists) {
    // Ids print as their type name with the plain decimal value.
    EXPECT_EQ(diagnostic(NodeId{9}), "NodeId(9)");
    EXPECT_EQ(diagnostic(FrameId{7}), "FrameId(7)");
    EXPECT_EQ(diagnostic(NodeIdList{NodeId{1}, NodeId{2}}), "[NodeId(1), NodeId(2)]");
    // An empty list prints as bare brackets, with no inner spaces.
    EXPECT_EQ(diagnostic(NodeIdList{}), "[]");
    // The largest 32-bit value prints in full, so the id is rendered as unsigned.
    EXPECT_EQ(diagnostic(NodeId{4294967295u}), "NodeId(4294967295)");
}

// A rect renders every field in declaration order, with position, size and style as nested
// records.
TEST(Diagnostics, RectKindIsItsFullRecord) {
    NodeKind::Rect rect;
    rect.position = {num(10), num(20)};
    rect.size = {num(30), num(40)};
    rect.z_level = num(0);
    rect.style.fill_color = ColorExpr::constant(renderer_core::Color{1, 0, 0, 1});
    rect.style.stroke_color = ColorExpr::constant(std::nullopt);
    rect.style.stroke_width = num(0);
    rect.style.alpha = num(1);
    // A constant colour appears as Some wrapping three Color layers, while a nullopt colour is
    // just None.
    EXPECT_EQ(diagnostic(NodeKind{rect}),
              "Rect { position: Position { x: AttrExpr(Const(10.0)), y: AttrExpr(Const(20.0)) }, size: Size { "
              "width: AttrExpr(Const(30.0)), height: AttrExpr(Const(40.0)) }, z_level: AttrExpr(Const(0.0)), "
              "style: Style { fill_color: AttrExpr(Const(Some(Color(Color(Color { r: 1.0, g: 0.0, b: 0.0, a: 1.0 "
              "}))))), stroke_color: AttrExpr(Const(None)), stroke_width: AttrExpr(Const(0.0)), alpha: "
              "AttrExpr(Const(1.0)) } }");
}

// Covers the non-constant expression forms: animated values, inherited expressions and function
// calls with their parameter records.
TEST(Diagnostics, ExpressionForms) {
    AnimatedValue<double> anim;
    std::vector<KeyframeEntry<double>> entries;
    // A key frame holding a value and a transition renders as KeyFrame(KeyFrame { value, tr }),
    // while a Hold entry renders as the bare word Hold.
    entries.push_back({FrameId{0}, KeyFrame<double>{KeyFrame<double>::Value{num(0), Transition::Step}}});
    entries.push_back({FrameId{10}, KeyFrame<double>{Hold{}}});
    anim.values = KeyframeMap<double>::from_sorted(std::move(entries));
    std::string out;
    // Appends to out, so out is cleared between cases below; the result starts with the AttrExpr
    // wrapper.
    append_attr_diagnostic(out, FloatExpr(anim));
    EXPECT_EQ(out,
              "AttrExpr(AnimValue(AnimatedValue { values: {FrameId(0): KeyFrame(KeyFrame { value: Const(0.0), tr: "
              "Step }), FrameId(10): Hold} }))");

    out.clear();
    append_attr_diagnostic(out, FloatExpr::inherited(num(0.5)));
    // The inherited form names its inner expression field `expr`.
    EXPECT_EQ(out, "AttrExpr(Inherited { expr: Const(0.5) })");

    out.clear();
    append_attr_diagnostic(out, FloatExpr(FloatCall{FloatCall::DefaultWidth{NodeId{3}}}));
    EXPECT_EQ(out, "AttrExpr(Call(DefaultWidth { node: NodeId(3) }))");

    out.clear();
    append_attr_diagnostic(out, FloatExpr(FloatCall{FloatCall::Add{{num(1), num(2)}}}));
    // Add's two operands print as a FloatParamsPair record with fields a and b.
    EXPECT_EQ(out, "AttrExpr(Call(Add(FloatParamsPair { a: Const(1.0), b: Const(2.0) })))");

    // diagnostic() on an expression omits the AttrExpr wrapper that append_attr_diagnostic adds.
    EXPECT_EQ(diagnostic(FloatExpr(FloatCall{FloatCall::NodeTransformY{{NodeId{1}, NodeId{2}, num(3), num(4)}}})),
              "Call(NodeTransformY(CallParamsNodeTransform { source: NodeId(1), target: NodeId(2), x: Const(3.0), "
              "y: Const(4.0) }))");
    // Nested expressions inside call parameters keep their own forms, here an Inherited t.
    EXPECT_EQ(diagnostic(FloatExpr(FloatCall{FloatCall::PathX{{NodeId{5}, FloatExpr::inherited(num(0.25))}}})),
              "Call(PathX(CallParamsPathPoint { node: NodeId(5), t: Inherited { expr: Const(0.25) } }))");
}

TEST(Diagnostics, ConstantsOfEachValueType) {
    EXPECT_EQ(diagnostic(BoolExpr::constant(true)), "Const(true)");
    // A text constant is quoted and escaped; the raw string shows the quote and newline as \" and
    // \n.
    EXPECT_EQ(diagnostic(TextExpr::constant(renderer_core::SharedString("a\"b\nc"))), R"(Const("a\"b\nc"))");
    // The float channel 128 / 255 prints as 0.5019608, the shortest digits that identify that
    // float rather than its double expansion.
    EXPECT_EQ(diagnostic(ColorExpr::constant(renderer_core::Color{0, 1, 0, 128 / 255.0f})),
              "Const(Some(Color(Color(Color { r: 0.0, g: 1.0, b: 0.0, a: 0.5019608 }))))");
    EXPECT_EQ(diagnostic(ColorExpr::constant(std::nullopt)), "Const(None)");
    std::vector<KeyframeEntry<bool>> entries;
    entries.push_back({FrameId{3}, KeyFrame<bool>{KeyFrame<bool>::Value{BoolExpr::constant(false), Transition::Linear}}});
    EXPECT_EQ(diagnostic(BoolExpr(AnimatedValue<bool>{KeyframeMap<bool>::from_sorted(std::move(entries))})),
              "AnimValue(AnimatedValue { values: {FrameId(3): KeyFrame(KeyFrame { value: Const(false), tr: Linear "
              "})} })");
    // An animated value with no key frames prints an empty map, `{}`.
    EXPECT_EQ(diagnostic(TextExpr(AnimatedValue<renderer_core::SharedString>{})),
              "AnimValue(AnimatedValue { values: {} })");
}

TEST(Diagnostics, LayoutsAndKindsWithOptionalFields) {
    // Center carries no fields, so it prints as the bare word.
    EXPECT_EQ(diagnostic(Layout{Layout::Center{}}), "Center");
    EXPECT_EQ(diagnostic(Layout{Layout::Row{num(8), num(0.5)}}),
              "Row { gap: AttrExpr(Const(8.0)), align: AttrExpr(Const(0.5)) }");
    // Gap and align print as given, even outside any usual range (-1 and 2).
    EXPECT_EQ(diagnostic(Layout{Layout::Column{num(-1), num(2)}}),
              "Column { gap: AttrExpr(Const(-1.0)), align: AttrExpr(Const(2.0)) }");

    // A default-built Text kind is checked by fragments: zero numbers, an empty font string, false
    // italic, None for the optional highlighting fields and an empty children list.
    NodeKind::Text text;
    std::string t = diagnostic(NodeKind{text});
    EXPECT_NE(t.find("z_level: AttrExpr(Const(0.0)), sh_language: None, sh_theme: None, children: [] }"),
              std::string::npos)
        << t;
    // rfind(..., 0) == 0 is a starts-with test: only a match at position 0 counts.
    EXPECT_EQ(t.rfind("Text { position: Position { x: AttrExpr(Const(0.0)), y: AttrExpr(Const(0.0)) }, "
                      "text_style: TextStyle { style: Style { fill_color: AttrExpr(Const(None)), ",
                      0),
              0u)
        << t;
    EXPECT_NE(t.find("font: AttrExpr(Const(\"\")), font_size: AttrExpr(Const(0.0)), font_weight: "
                     "AttrExpr(Const(0.0)), italic: AttrExpr(Const(false)) }"),
              std::string::npos)
        << t;
    // Once set, the optional language prints as Some wrapping the quoted string, while the theme
    // stays None.
    text.sh_language = renderer_core::SharedString("rust");
    EXPECT_NE(diagnostic(NodeKind{text}).find("sh_language: Some(\"rust\"), sh_theme: None"), std::string::npos);

    EXPECT_EQ(diagnostic(NodeKind{NodeKind::Close{}}), "Close");
    NodeKind::Layer layer;
    layer.layer_name = renderer_core::SharedString("sky");
    layer.children = {NodeId{4}};
    // layer_name is a plain string field, so it prints quoted without AttrExpr or Const.
    EXPECT_NE(diagnostic(NodeKind{layer}).find("alpha: AttrExpr(Const(0.0)), layer_name: \"sky\", children: [NodeId(4)] }"),
              std::string::npos);
    NodeKind::Group group;
    group.layout = Layout{Layout::Center{}};
    std::string g = diagnostic(NodeKind{group});
    // The group's layout prints in its own form (Center) between clip_h and children.
    EXPECT_NE(g.find("clip_h: AttrExpr(Const(0.0)), layout: Center, children: [] }"), std::string::npos) << g;
    NodeKind::Cubic cubic;
    EXPECT_EQ(diagnostic(NodeKind{cubic}),
              "Cubic { position: Position { x: AttrExpr(Const(0.0)), y: AttrExpr(Const(0.0)) }, c1_x: "
              "AttrExpr(Const(0.0)), c1_y: AttrExpr(Const(0.0)), c2_x: AttrExpr(Const(0.0)), c2_y: "
              "AttrExpr(Const(0.0)) }");
    // Move and Line are only checked by their opening, which is shared with the other point-like
    // kinds.
    EXPECT_EQ(diagnostic(NodeKind{NodeKind::Move{}}).rfind("Move { position: Position {", 0), 0u);
    EXPECT_EQ(diagnostic(NodeKind{NodeKind::Line{}}).rfind("Line { position: Position {", 0), 0u);
}

// One double and the exact text append_diagnostic_f64 must produce for it.
struct NumberCase {
    double value;
    const char* text;
};

TEST(Diagnostics, NumberForms) {
    // These cases fix the rules: integral values keep a trailing ".0" (100.0, 9999999999999998.0);
    // plain decimals are used from 0.0001 up to 9999999999999998, exponent form for 1e-5 and
    // smaller and for 1e16 and larger, written with no "+" sign, no padding and no ".0" on a whole
    // mantissa (1e20, -2e20, 1.5e-5). Negative zero keeps its sign, and NaN and the infinities
    // have their own words.
    const NumberCase cases[] = {
        {100, "100.0"},       {0.00001, "1e-5"},   {1e20, "1e20"},     {12345678.9, "12345678.9"},
        {1.0, "1.0"},         {0.5, "0.5"},        {-2.25, "-2.25"},   {1234.5678, "1234.5678"},
        {0.0001, "0.0001"},   {-0.0, "-0.0"},      {0.0, "0.0"},       {1e16, "1e16"},
        {1.5e-5, "1.5e-5"},   {-2e20, "-2e20"},    {1e-7, "1e-7"},     {9999999999999998.0, "9999999999999998.0"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const NumberCase& c : cases) {
        std::string out;
        // Each case starts from an empty string, so the output is the number's text alone.
        append_diagnostic_f64(out, c.value);
        EXPECT_EQ(out, c.text);
    }
    std::string f;
    // A float is printed from its own value, so 0.1f gives "0.1" rather than the digits of its
    // exact expansion to double.
    append_diagnostic_f32(f, 0.1f);
    EXPECT_EQ(f, "0.1");
}

// Checks how strings are quoted and escaped in diagnostic text.
TEST(Diagnostics, TextEscapes) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain", "\"plain\""},
        {"q\"b\\", R"("q\"b\\")"},
        {"t\tr\rn\n", R"("t\tr\rn\n")"},
        {std::string("nul\0x", 5), R"("nul\0x")"},
        {"bell\x07", R"("bell\u{7}")"},
        {"del\x7f", R"("del\u{7f}")"},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},           // é is printable
        {"e\xcc\x81", R"("e\u{301}")"},               // combining acute accent
        {"nb\xc2\xa0sp", R"("nb\u{a0}sp")"},          // no-break space
        {"zw\xe2\x80\x8b", R"("zw\u{200b}")"},        // zero-width space
        {"snow\xe2\x98\x83", "\"snow\xe2\x98\x83\""},  // ☃ unchanged
        {"it's", "\"it's\""},
    };
    for (const Case& c : cases) {
        std::string out;
        // Each input gets a fresh output string, so the expected text is the quoted form alone.
        append_diagnostic_text(out, c.in);
        EXPECT_EQ(out, c.out);
    }
}

}  // namespace

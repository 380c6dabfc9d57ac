// Reading attribute expressions of the four value types: constants, calls,
// keyframes and inherited wrappers, and the forms that are refused.

#include <gtest/gtest.h>

#include <string>

#include "doc_builders.hpp"
#include "engine/diagnostics.hpp"

namespace {

using namespace doc_test;
using engine::NodeKind;

// The four attribute types under test. form_of maps each type to one member of a rect or text span
// node, so the same JSON text can be read as a float, colour, text or bool expression.
enum class Type { Float, Color, Text, Bool };

// The expected form for refused cases. form_of returns it only for the no-variant-matched error,
// so any other error reaches the assertion as its own text and fails the case.
constexpr const char* kRejected = "rejected";
// The prefix of the reader's error when no expression form fits. The trailing " at " makes the
// match require the position that follows the message.
const std::string kNoMatch = "data did not match any variant of untagged enum Expr at ";

// The diagnostic form of the expression read from `json`, or "rejected".
std::string form_of(Type type, const std::string& json) {
    // The node id is fixed at 1 so that the lookup after parsing can find the node again.
    Members node;
    // Float and colour cases go into a rect's "x" and "fill_color". Text goes in as the span's own
    // text argument, and bool as its "italic" member, so each type is read from a member of that
    // type.
    switch (type) {
        case Type::Float: node = rect(1).with("x", json); break;
        case Type::Color: node = rect(1).with("fill_color", json); break;
        case Type::Text: node = span(1, json); break;
        case Type::Bool: node = span(1).with("italic", json); break;
    }
    // The whole scene is parsed, so each expression is read in its real place inside a node rather
    // than on its own.
    auto r = engine::parse_animation(scene({node}));
    if (!r) return r.error().rfind(kNoMatch, 0) == 0 ? kRejected : r.error();
    // Parsing succeeded, so the first scene holds node 1, and get_if below picks the alternative
    // that the first switch placed.
    const NodeKind& kind = r->scenes()[0].find_node(engine::NodeId{1})->kind;
    switch (type) {
        // The diagnostic string is what the cases compare against; for example, "3" read as a
        // float gives "Const(3.0)".
        case Type::Float: return engine::diagnostic(kind.get_if<NodeKind::Rect>()->position.x);
        case Type::Color: return engine::diagnostic(kind.get_if<NodeKind::Rect>()->style.fill_color);
        case Type::Text: return engine::diagnostic(kind.get_if<NodeKind::TextSpan>()->text);
        case Type::Bool: return engine::diagnostic(kind.get_if<NodeKind::TextSpan>()->text_style.italic);
    }
    // Reached only for a Type outside the four enumerators; an empty string matches no case's
    // form.
    return {};
}

// One table row. name becomes the test's printed name, and json is the attribute's text.
struct ExprCase {
    const char* name;
    Type type;
    std::string json;
    std::string form;  // diagnostic form, or kRejected
};

// gtest calls this to print a parameter, so failing cases are listed by their name instead of by a
// byte dump of the struct.
void PrintTo(const ExprCase& c, std::ostream* os) { *os << c.name; }

class Expressions : public ::testing::TestWithParam<ExprCase> {};

// The JSON is streamed after the comparison so that a failure shows the input beside the two
// differing forms.
TEST_P(Expressions, ReadAsForm) { EXPECT_EQ(form_of(GetParam().type, GetParam().json), GetParam().form) << GetParam().json; }

// The form of the colour named "red". Several cases share it, so its spelling lives in one place.
const std::string kRed = "Some(Color(Color(Color { r: 1.0, g: 0.0, b: 0.0, a: 1.0 })))";

// Constants. Numbers of any size reach a float as doubles: 2^64 reads as 1.8446744073709552e19.
// Strings, null and booleans are refused for floats. Colours take null, names and hex strings; in
// "#00ff0080" the last pair, 0x80 = 128, gives alpha 128/255 = 0.5019608. Text takes only strings,
// with escapes kept. Bools take only true and false, not 0, 1 or "true".
INSTANTIATE_TEST_SUITE_P(
    Constants, Expressions,
    ::testing::Values(
        ExprCase{"Integer", Type::Float, "3", "Const(3.0)"},
        ExprCase{"Negative", Type::Float, "-2.5", "Const(-2.5)"},
        ExprCase{"Exponent", Type::Float, "1e3", "Const(1000.0)"},
        ExprCase{"BigInteger", Type::Float, "18446744073709551616", "Const(1.8446744073709552e19)"},
        ExprCase{"DigitString", Type::Float, "\"12\"", kRejected},
        ExprCase{"FloatNull", Type::Float, "null", kRejected},
        ExprCase{"FloatBool", Type::Float, "true", kRejected},
        ExprCase{"ColorNull", Type::Color, "null", "Const(None)"},
        ExprCase{"ColorName", Type::Color, "\"red\"", "Const(" + kRed + ")"},
        ExprCase{"ColorHexAlpha", Type::Color, "\"#00ff0080\"",
                 "Const(Some(Color(Color(Color { r: 0.0, g: 1.0, b: 0.0, a: 0.5019608 }))))"},
        ExprCase{"ColorBadString", Type::Color, "\"reddish\"", kRejected},
        ExprCase{"ColorNumber", Type::Color, "1", kRejected},
        ExprCase{"TextString", Type::Text, R"("a\"b\nc")", R"(Const("a\"b\nc"))"},
        ExprCase{"TextNumber", Type::Text, "1", kRejected},
        ExprCase{"TextNull", Type::Text, "null", kRejected},
        ExprCase{"BoolTrue", Type::Bool, "true", "Const(true)"},
        ExprCase{"BoolZero", Type::Bool, "0", kRejected},
        ExprCase{"BoolOne", Type::Bool, "1", kRejected},
        ExprCase{"BoolString", Type::Bool, "\"true\"", kRejected}));

// Calls take two forms. The object form has "fn" plus named parameters; the array form has the
// function first and its parameters in order. "fn" may be a name or an index. Repeated keys, wrong
// counts, unknown names and fractional node ids are refused. With both "fn" and "values", a float
// reads the call, while a colour, having no call form, reads keyframes. A parameter may itself be
// a call or an inherited wrapper.
INSTANTIATE_TEST_SUITE_P(
    Calls, Expressions,
    ::testing::Values(
        ExprCase{"NestedCall", Type::Float, R"({"fn": "+", "a": 1, "b": {"fn": "*", "a": 2, "b": 3}})",
                 "Call(Add(FloatParamsPair { a: Const(1.0), b: Call(Mul(FloatParamsPair { a: Const(2.0), b: "
                 "Const(3.0) })) }))"},
        ExprCase{"FnIndex", Type::Float, R"({"fn": 2, "a": 1, "b": 2})",
                 "Call(Add(FloatParamsPair { a: Const(1.0), b: Const(2.0) }))"},
        ExprCase{"MissingB", Type::Float, R"({"fn": "+", "a": 1})", kRejected},
        ExprCase{"UnknownFn", Type::Float, R"({"fn": "plus", "a": 1, "b": 2})", kRejected},
        ExprCase{"FnIndexTooLarge", Type::Float, R"({"fn": 14, "node": 1})", kRejected},
        ExprCase{"RepeatedFn", Type::Float, R"({"fn": "+", "fn": "+", "a": 1, "b": 2})", kRejected},
        ExprCase{"RepeatedParam", Type::Float, R"({"fn": "+", "a": 1, "a": 1, "b": 2})", kRejected},
        ExprCase{"BadParam", Type::Float, R"({"fn": "+", "a": "x", "b": 2})", kRejected},
        ExprCase{"CallWinsOverValues", Type::Float, R"({"fn": "+", "a": 1, "b": 2, "values": []})",
                 "Call(Add(FloatParamsPair { a: Const(1.0), b: Const(2.0) }))"},
        ExprCase{"ColourHasNoCalls", Type::Color, R"({"fn": "+", "a": 1, "b": 2, "values": []})",
                 "AnimValue(AnimatedValue { values: {} })"},
        ExprCase{"ColourCallRejected", Type::Color, R"({"fn": "+", "a": 1, "b": 2})", kRejected},
        ExprCase{"ArrayCall", Type::Float, R"(["+", 1, 2])", "Call(Add(FloatParamsPair { a: Const(1.0), b: Const(2.0) }))"},
        ExprCase{"ArrayNodeCall", Type::Float, R"(["default_width", 7])", "Call(DefaultWidth { node: NodeId(7) })"},
        ExprCase{"ArrayCallTooShort", Type::Float, R"(["+", 1])", kRejected},
        ExprCase{"ArrayCallTooLong", Type::Float, R"(["+", 1, 2, 3])", kRejected},
        ExprCase{"Transform", Type::Float, R"({"fn": "node_transform_x", "source": 1, "target": 2, "x": 3, "y": 4, "z": 5})",
                 "Call(NodeTransformX(CallParamsNodeTransform { source: NodeId(1), target: NodeId(2), x: Const(3.0), "
                 "y: Const(4.0) }))"},
        ExprCase{"TransformY", Type::Float, R"(["node_transform_y", 1, 2, 3, 4])",
                 "Call(NodeTransformY(CallParamsNodeTransform { source: NodeId(1), target: NodeId(2), x: Const(3.0), "
                 "y: Const(4.0) }))"},
        ExprCase{"TransformBadId", Type::Float, R"({"fn": "node_transform_x", "source": -1, "target": 2, "x": 3, "y": 4})",
                 kRejected},
        ExprCase{"Sub", Type::Float, R"(["-", 1, 2])", "Call(Sub(FloatParamsPair { a: Const(1.0), b: Const(2.0) }))"},
        ExprCase{"Div", Type::Float, R"(["/", 1, 2])", "Call(Div(FloatParamsPair { a: Const(1.0), b: Const(2.0) }))"},
        ExprCase{"Norm", Type::Float, R"({"fn": 6, "a": 1, "b": 2})",
                 "Call(Norm(FloatParamsPair { a: Const(1.0), b: Const(2.0) }))"},
        ExprCase{"DefaultHeight", Type::Float, R"({"fn": "default_height", "node": 3})",
                 "Call(DefaultHeight { node: NodeId(3) })"},
        ExprCase{"DefaultX", Type::Float, R"({"fn": 9, "node": 3})", "Call(DefaultX { node: NodeId(3) })"},
        ExprCase{"DefaultY", Type::Float, R"({"fn": "default_y", "node": 3})", "Call(DefaultY { node: NodeId(3) })"},
        ExprCase{"PathLength", Type::Float, R"({"fn": "path_length", "node": 3})", "Call(PathLength { node: NodeId(3) })"},
        ExprCase{"NodeFraction", Type::Float, R"({"fn": "path_length", "node": 3.0})", kRejected},
        ExprCase{"PathX", Type::Float, R"({"fn": "path_x", "node": 3, "t": 0.5})",
                 "Call(PathX(CallParamsPathPoint { node: NodeId(3), t: Const(0.5) }))"},
        ExprCase{"PathY", Type::Float, R"(["path_y", 3, {"expr": 1}])",
                 "Call(PathY(CallParamsPathPoint { node: NodeId(3), t: Inherited { expr: Const(1.0) } }))"}));

// Keyframes are kept ordered by frame, and of equal frames the last wins. "hold" must be
// lowercase; other op values are ignored. tr may be "L" or "S", index 0 or 1, or an object whose
// one key maps to null. A frame must be a non-negative integer, and 2^32 is already refused.
// Entries may also be arrays of [frame, value, tr, op], inside an outer array form. "values" wins
// over "expr". A colour value of null is refused, but {"expr": null} is taken.
INSTANTIATE_TEST_SUITE_P(
    Keyframes, Expressions,
    ::testing::Values(
        ExprCase{"Sorted", Type::Float,
                 R"({"values": [{"frame": 10, "value": 2, "tr": "L"}, {"frame": 0, "value": 1, "tr": "S"}]})",
                 "AnimValue(AnimatedValue { values: {FrameId(0): KeyFrame(KeyFrame { value: Const(1.0), tr: Step }), "
                 "FrameId(10): KeyFrame(KeyFrame { value: Const(2.0), tr: Linear })} })"},
        ExprCase{"LastOfEqualFramesWins", Type::Float,
                 R"({"values": [{"frame": 5, "value": 1, "tr": "L"}, {"frame": 5, "value": 2, "tr": "L"}]})",
                 "AnimValue(AnimatedValue { values: {FrameId(5): KeyFrame(KeyFrame { value: Const(2.0), tr: Linear "
                 "})} })"},
        ExprCase{"Hold", Type::Float, R"({"values": [{"frame": 5, "op": "hold"}]})",
                 "AnimValue(AnimatedValue { values: {FrameId(5): Hold} })"},
        ExprCase{"HoldCapital", Type::Float, R"({"values": [{"frame": 5, "op": "Hold"}]})", kRejected},
        ExprCase{"OtherOpIgnored", Type::Float, R"({"values": [{"frame": 5, "op": "ease", "value": 1, "tr": 0}]})",
                 "AnimValue(AnimatedValue { values: {FrameId(5): KeyFrame(KeyFrame { value: Const(1.0), tr: Step "
                 "})} })"},
        ExprCase{"HoldWithBadValue", Type::Float, R"({"values": [{"frame": 5, "op": "hold", "value": "x"}]})", kRejected},
        ExprCase{"NoTransition", Type::Float, R"({"values": [{"frame": 5, "value": 1}]})", kRejected},
        ExprCase{"NoValue", Type::Float, R"({"values": [{"frame": 5, "tr": "L"}]})", kRejected},
        ExprCase{"FrameFloat", Type::Float, R"({"values": [{"frame": 2.0, "value": 1, "tr": "L"}]})", kRejected},
        ExprCase{"FrameNegative", Type::Float, R"({"values": [{"frame": -1, "value": 1, "tr": "L"}]})", kRejected},
        ExprCase{"FrameTooLarge", Type::Float, R"({"values": [{"frame": 4294967296, "value": 1, "tr": "L"}]})", kRejected},
        ExprCase{"FrameMissing", Type::Float, R"({"values": [{"value": 1, "tr": "L"}]})", kRejected},
        ExprCase{"RepeatedMember", Type::Float, R"({"values": [{"frame": 1, "frame": 1, "value": 1, "tr": "L"}]})",
                 kRejected},
        ExprCase{"TransitionObject", Type::Float, R"({"values": [{"frame": 0, "value": 1, "tr": {"L": null}}]})",
                 "AnimValue(AnimatedValue { values: {FrameId(0): KeyFrame(KeyFrame { value: Const(1.0), tr: Linear "
                 "})} })"},
        ExprCase{"TransitionIndex", Type::Float, R"({"values": [{"frame": 0, "value": 1, "tr": 1}]})",
                 "AnimValue(AnimatedValue { values: {FrameId(0): KeyFrame(KeyFrame { value: Const(1.0), tr: Linear "
                 "})} })"},
        ExprCase{"TransitionObjectWithValue", Type::Float, R"({"values": [{"frame": 0, "value": 1, "tr": {"L": 0}}]})",
                 kRejected},
        ExprCase{"TransitionObjectTwoKeys", Type::Float,
                 R"({"values": [{"frame": 0, "value": 1, "tr": {"L": null, "S": null}}]})", kRejected},
        ExprCase{"TransitionLowerCase", Type::Float, R"({"values": [{"frame": 0, "value": 1, "tr": "l"}]})", kRejected},
        ExprCase{"TransitionName", Type::Float, R"({"values": [{"frame": 0, "value": 1, "tr": "Linear"}]})", kRejected},
        ExprCase{"TransitionIndexTwo", Type::Float, R"({"values": [{"frame": 0, "value": 1, "tr": 2}]})", kRejected},
        ExprCase{"Empty", Type::Float, R"({"values": []})", "AnimValue(AnimatedValue { values: {} })"},
        ExprCase{"EarliestHold", Type::Float, R"({"values": [{"frame": 0, "op": "hold"}, [4, 1, "L"]]})",
                 "AnimValue(AnimatedValue { values: {FrameId(0): Hold, FrameId(4): KeyFrame(KeyFrame { value: "
                 "Const(1.0), tr: Linear })} })"},
        ExprCase{"ArrayForms", Type::Float, R"([[[3, 1, "S", null], [5, null, null, "hold"]]])",
                 "AnimValue(AnimatedValue { values: {FrameId(3): KeyFrame(KeyFrame { value: Const(1.0), tr: Step }), "
                 "FrameId(5): Hold} })"},
        ExprCase{"EmptyKeyframeArray", Type::Float, R"({"values": [[]]})", kRejected},
        ExprCase{"KeyframeArrayTooLong", Type::Float, R"({"values": [[1, 1, "S", null, 5]]})", kRejected},
        ExprCase{"KeyframeIsNumber", Type::Float, R"({"values": [5]})", kRejected},
        ExprCase{"ValuesTwice", Type::Float, R"({"values": [], "values": []})", kRejected},
        ExprCase{"ValuesNotArray", Type::Float, R"({"values": {}})", kRejected},
        ExprCase{"EmptyOuterArray", Type::Float, "[]", kRejected},
        ExprCase{"ValuesWinOverExpr", Type::Float, R"({"expr": 1, "values": []})",
                 "AnimValue(AnimatedValue { values: {} })"},
        ExprCase{"ColourNullValueMissing", Type::Color, R"({"values": [{"frame": 0, "value": null, "tr": "S"}]})",
                 kRejected},
        ExprCase{"ColourAbsentValue", Type::Color, R"({"values": [{"frame": 0, "value": {"expr": null}, "tr": "S"}]})",
                 "AnimValue(AnimatedValue { values: {FrameId(0): KeyFrame(KeyFrame { value: Inherited { expr: "
                 "Const(None) }, tr: Step })} })"},
        ExprCase{"ColourKeyframes", Type::Color, R"({"values": [[0, "red", "L"]]})",
                 "AnimValue(AnimatedValue { values: {FrameId(0): KeyFrame(KeyFrame { value: Const(" + kRed +
                     "), tr: Linear })} })"},
        ExprCase{"ColourBadKeyframe", Type::Color, R"({"values": [[0, "nope", "L"]]})", kRejected},
        ExprCase{"TextKeyframes", Type::Text, R"({"values": [[2, "b", "S"], [1, "a", "S"]]})",
                 "AnimValue(AnimatedValue { values: {FrameId(1): KeyFrame(KeyFrame { value: Const(\"a\"), tr: Step "
                 "}), FrameId(2): KeyFrame(KeyFrame { value: Const(\"b\"), tr: Step })} })"},
        ExprCase{"BoolKeyframes", Type::Bool, R"({"values": [[0, true, "L"]]})",
                 "AnimValue(AnimatedValue { values: {FrameId(0): KeyFrame(KeyFrame { value: Const(true), tr: Linear "
                 "})} })"},
        ExprCase{"NestedCallInKeyframe", Type::Float, R"({"values": [[0, ["*", 2, 3], "L"]]})",
                 "AnimValue(AnimatedValue { values: {FrameId(0): KeyFrame(KeyFrame { value: Call(Mul(FloatParamsPair "
                 "{ a: Const(2.0), b: Const(3.0) })), tr: Linear })} })"}));

// Inherited: {"expr": x} wraps an inner expression of the same type and may nest. Other members
// beside "expr" are ignored. A repeated "expr", an empty object and an inner value of the wrong
// type are refused, and a one-element array is not read as an inherited text.
INSTANTIATE_TEST_SUITE_P(
    Inherited, Expressions,
    ::testing::Values(ExprCase{"Float", Type::Float, R"({"expr": 4})", "Inherited { expr: Const(4.0) }"},
                      ExprCase{"Nested", Type::Float, R"({"expr": {"expr": 4}})",
                               "Inherited { expr: Inherited { expr: Const(4.0) } }"},
                      ExprCase{"OtherMembersIgnored", Type::Bool, R"({"expr": false, "x": 1})",
                               "Inherited { expr: Const(false) }"},
                      ExprCase{"Colour", Type::Color, R"({"expr": "red"})", "Inherited { expr: Const(" + kRed + ") }"},
                      ExprCase{"Text", Type::Text, R"({"expr": "t"})", "Inherited { expr: Const(\"t\") }"},
                      ExprCase{"RepeatedExpr", Type::Float, R"({"expr": 1, "expr": 2})", kRejected},
                      ExprCase{"BadInner", Type::Text, R"({"expr": 1})", kRejected},
                      ExprCase{"ArrayNotAccepted", Type::Text, R"(["t"])", kRejected},
                      ExprCase{"EmptyObject", Type::Float, "{}", kRejected}));

// Deep nesting of expressions stops at the reader's nesting limit.
TEST(ExpressionLimits, DeepInheritedNestingIsRefusedNotOverflowed) {
    // Builds 200 levels of {"expr": around a 1. The 200 closing braces keep the text valid JSON,
    // so only its depth can cause a refusal.
    std::string deep;
    for (int i = 0; i < 200; ++i) deep += R"({"expr":)";
    deep += "1" + std::string(200, '}');
    // The test passes only if the reader reports its depth limit as an error; running out of stack
    // would end the whole run instead.
    std::string e = error_of(scene({rect(1).with("x", deep)}));
    EXPECT_NE(e.find("recursion limit exceeded at line 1 column "), std::string::npos) << e;

    // 100 levels lie within the limit and must still read as nested Inherited forms.
    std::string ok;
    for (int i = 0; i < 100; ++i) ok += R"({"expr":)";
    ok += "1" + std::string(100, '}');
    // Only the first 30 characters are compared. "Inherited { " is 12 characters and "expr: " is
    // 6, so 12 + 6 + 12 = 30 covers exactly two levels: enough to show nesting without spelling
    // out all 100.
    EXPECT_EQ(form_of(Type::Float, ok).substr(0, 30), "Inherited { expr: Inherited { ");
}

}  // namespace

// Reading the animation document: top level, scene documents, headers, node
// records and node kinds, with the exact messages and positions.

#include <gtest/gtest.h>

#include <string>

#include "doc_builders.hpp"
#include "engine/animdef.hpp"
#include "engine/diagnostics.hpp"
#include "engine/document.hpp"

namespace {

using namespace doc_test;
using engine::NodeKind;

// One positioned error case: a label, the document with its marker, and the message without its
// position.
struct MarkedCase {
    const char* name;
    std::string marked;  // '|' where the reader stops
    std::string message;
};

// gtest names each parameter by its label instead of dumping the struct.
void PrintTo(const MarkedCase& c, std::ostream* os) { *os << c.name; }

// Instantiated below for the top level, the header and the node records.
class PlacedErrors : public ::testing::TestWithParam<MarkedCase> {};

TEST_P(PlacedErrors, MessageAndPosition) {
    // at_marker strips the '|' and appends " at line L column C" to the message, so the expected
    // text carries the position in bytes.
    auto [text, expected] = at_marker(GetParam().marked, GetParam().message);
    // The whole message must match, position included.
    EXPECT_EQ(error_of(text), expected) << text;
}

const std::string kHead = R"({"frames":10,"fill_color":"#000","width":1,"height":1})";
// The smallest valid document: one scene in object form with no nodes.
const std::string kDoc = R"({"scene":)" + kHead + R"(,"nodes":[]})";

// A document whose only node is `node`, with the marker after the node object.
std::string marked_node(const Members& node) {
    // The marker sits after the node's closing brace, which is where the missing-field and
    // kind-field duplicate errors below are reported.
    return R"({"scene":)" + kHead + R"(,"nodes":[)" + node.json() + "|]}";
}

// The marker sits after the header's closing brace, where its missing and duplicate fields are
// reported.
std::string marked_header(const Members& header) { return R"({"scene":)" + header.json() + R"(|,"nodes":[]})"; }

INSTANTIATE_TEST_SUITE_P(
    TopLevel, PlacedErrors,
    ::testing::Values(
        MarkedCase{"Empty", "|", "EOF while parsing a value"},
        MarkedCase{"WhiteOnly", "  \n   |", "EOF while parsing a value"},
        MarkedCase{"TrailingAfterEmptyArray", "[]x|", "trailing characters"},
        MarkedCase{"TwoDocuments", kDoc + " {|" + kDoc.substr(1), "trailing characters"},
        MarkedCase{"NoBreakSpaceBeforeArray", "\xc2|\xa0[" + kDoc + "]", "expected value"},
        MarkedCase{"SceneDocumentArrayAtTop", "[" + kHead + "|,[]]", "missing field `scene`"},
        MarkedCase{"SceneDocumentTooShort", "[[" + kHead + "]|]", "invalid length 1, expected struct RawAnimationDef with 3 elements"},
        MarkedCase{"SceneDocumentEmptyArray", "[[]|]", "invalid length 0, expected struct RawAnimationDef with 3 elements"},
        MarkedCase{"SceneDocumentFourElements", "[[" + kHead + ",[],null,1|]]", "trailing characters"},
        MarkedCase{"SceneDocumentIsNumber", "5|", "invalid type: integer `5`, expected struct RawAnimationDef"},
        MarkedCase{"MissingNodes", R"({"scene":)" + kHead + "}|", "missing field `nodes`"},
        MarkedCase{"MissingSceneFirst", "{}|", "missing field `scene`"},
        MarkedCase{"NodesIsObject", R"({"scene":)" + kHead + R"(,"nodes":|{}})", "invalid type: map, expected a sequence"},
        MarkedCase{"NodeIsArray", R"({"scene":)" + kHead + R"(,"nodes":[|[]]})", "invalid type: sequence, expected struct Node"},
        MarkedCase{"HeaderIsArray", R"({"scene":|[],"nodes":[]})", "invalid type: sequence, expected struct SceneDef"},
        MarkedCase{"DuplicateScene", R"({"scene":)" + kHead + R"(,"scene"|:1,"nodes":[]})", "duplicate field `scene`"},
        MarkedCase{"UnclosedArray", "[" + kDoc + "|", "EOF while parsing a list"},
        MarkedCase{"UnclosedObject", R"({"scene":)" + kHead + "|", "EOF while parsing an object"},
        MarkedCase{"BadLiteral", R"({"scene":)" + kHead + R"(,"info":nulx|,"nodes":[]})", "expected ident"},
        MarkedCase{"ExpectedColon", R"({"scene" 1|})", "expected `:`"},
        MarkedCase{"TrailingComma", R"({"scene":)" + kHead + R"(,"nodes":[],}|)", "trailing comma"},
        MarkedCase{"SecondLine", "{\"scene\":\n{\"frames\":-1|}}", "invalid value: integer `-1`, expected u32"}));

// Header cases: name must be a string; frames, children and cues hold unsigned 32-bit integers, so
// 24.0, -1 and 4294967296 fail. A repeated key fails right after its second copy. Missing fields
// are named in the order fill_color, frames, width, height and placed at the header's end. A bad
// fill_color string is placed at the value's end, an object at the brace after it, and a string
// width at the header's end.
INSTANTIATE_TEST_SUITE_P(
    Header, PlacedErrors,
    ::testing::Values(
        MarkedCase{"NameNumber", R"({"scene":{"name":5|,"frames":1}})", "invalid type: integer `5`, expected a string"},
        MarkedCase{"FramesFloat", R"({"scene":{"frames":24.0|}})", "invalid type: floating point `24.0`, expected u32"},
        MarkedCase{"FramesNegative", R"({"scene":{"frames":-1|}})", "invalid value: integer `-1`, expected u32"},
        MarkedCase{"FramesTooLarge", R"({"scene":{"frames":4294967296|}})",
                   "invalid value: integer `4294967296`, expected u32"},
        MarkedCase{"ChildrenNull", R"({"scene":{"children":null|}})", "invalid type: null, expected a sequence"},
        MarkedCase{"ChildNegative", R"({"scene":{"children":[1,-2|]}})", "invalid value: integer `-2`, expected u32"},
        MarkedCase{"CueFraction", R"({"scene":{"cues":[1.5|]}})", "invalid type: floating point `1.5`, expected u32"},
        MarkedCase{"MissingFillColorFirst", marked_header({{"width", "1"}}), "missing field `fill_color`"},
        MarkedCase{"MissingFrames", marked_header({{"fill_color", "null"}}), "missing field `frames`"},
        MarkedCase{"MissingWidth", marked_header(kHeader.without("width")), "missing field `width`"},
        MarkedCase{"MissingHeight", marked_header(kHeader.without("height")), "missing field `height`"},
        MarkedCase{"DuplicateKeptWidth", marked_header(kHeader.plus("width", "3")), "duplicate field `width`"},
        MarkedCase{"DuplicateFrames", R"({"scene":{"frames":1,"frames"|:2}})", "duplicate field `frames`"},
        MarkedCase{"BadFillColorAtItsEnd", R"({"scene":{"frames":1,"fill_color":"nope"|,"width":1}})",
                   "data did not match any variant of untagged enum Expr"},
        MarkedCase{"BadFillColorBeforeClose", R"({"scene":{"frames":1,"fill_color":{"x":1} }|}})",
                   "data did not match any variant of untagged enum Expr"},
        MarkedCase{"BadWidthAtHeaderEnd", marked_header(kHeader.with("width", "\"12\"")),
                   "data did not match any variant of untagged enum Expr"}));

// Node cases: id and kind are required first, and a repeated id fails at the repeated key. The
// kind's own field errors are placed at the node's end: a missing field wins over a duplicate or a
// bad value, and missing fields are named in the order the kind reads them (z_level, then
// position, then size, then style; text reads font fields before style). Kind takes a lowercase
// name or an index from 0 to 12. A layout takes an object with kind, or an array whose first
// element names the kind.
INSTANTIATE_TEST_SUITE_P(
    Node, PlacedErrors,
    ::testing::Values(
        MarkedCase{"NoIdNoKind", marked_node({{"x", "1"}}), "missing field `id`"},
        MarkedCase{"NoKind", marked_node({{"id", "1"}}), "missing field `kind`"},
        MarkedCase{"StartNull", R"({"scene":)" + kHead + R"(,"nodes":[{"id":1,"start":null|}]})",
                   "invalid type: null, expected u32"},
        MarkedCase{"DuplicateId", R"({"scene":)" + kHead + R"(,"nodes":[{"id":1,"id"|:2}]})", "duplicate field `id`"},
        MarkedCase{"DuplicateKind", marked_node(rect(1).plus("kind", "\"rect\"")), "duplicate field `kind`"},
        MarkedCase{"KindCapital", marked_node(rect(1).with("kind", "\"Group\"")),
                   "unknown variant `Group`, expected one of `group`, `rect`, `ellipse`, `path`, `text`, `t_group`, "
                   "`t_span`, `move`, `line`, `cubic`, `close`, `image`, `layer`"},
        MarkedCase{"KindIndexTooLarge", marked_node(rect(1).with("kind", "13")),
                   "invalid value: integer `13`, expected variant index 0 <= i < 13"},
        MarkedCase{"KindNegative", marked_node(rect(1).with("kind", "-1")),
                   "invalid type: integer `-1`, expected variant identifier"},
        MarkedCase{"KindFraction", marked_node(rect(1).with("kind", "1.5")),
                   "invalid type: floating point `1.5`, expected variant identifier"},
        MarkedCase{"KindNull", marked_node(rect(1).with("kind", "null")), "invalid type: null, expected variant identifier"},
        MarkedCase{"GroupWithoutLayout", marked_node(group(1).without("layout")), "missing field `layout`"},
        MarkedCase{"GroupTwoLayouts", marked_node(group(1).plus("layout", "{\"kind\":\"center\"}")),
                   "duplicate field `layout`"},
        MarkedCase{"RectOnlyKind", marked_node({{"id", "1"}, {"kind", "\"rect\""}}), "missing field `z_level`"},
        MarkedCase{"RectKindAndZ", marked_node({{"id", "1"}, {"kind", "\"rect\""}, {"z_level", "0"}}), "missing field `x`"},
        MarkedCase{"RectMissingY", marked_node(rect(1).without("y")), "missing field `y`"},
        MarkedCase{"RectMissingHeight", marked_node(rect(1).without("height")), "missing field `height`"},
        MarkedCase{"RectMissingStrokeColor", marked_node(rect(1).without("stroke_color")), "missing field `stroke_color`"},
        MarkedCase{"RectMissingAlpha", marked_node(rect(1).without("alpha")), "missing field `alpha`"},
        MarkedCase{"RectTwoXWithoutZ", marked_node(rect(1).plus("x", "1").without("z_level")), "missing field `z_level`"},
        MarkedCase{"RectTwoX", marked_node(rect(1).plus("x", "1")), "duplicate field `x`"},
        MarkedCase{"RectTwoZLevels", marked_node(rect(1).without("x").plus("z_level", "1")), "duplicate field `z_level`"},
        MarkedCase{"SharedBadValueAfterOwnFields", marked_node(rect(1).with("x", "\"1\"").without("z_level")),
                   "missing field `z_level`"},
        MarkedCase{"ShLanguageNumber", marked_node(text(1).with("sh_language", "5")),
                   "invalid type: integer `5`, expected a string"},
        MarkedCase{"LayerNameObject",
                   marked_node({{"id", "1"}, {"kind", "\"layer\""}, {"x", "0"}, {"y", "0"}, {"width", "1"},
                                {"height", "1"}, {"z_level", "0"}, {"alpha", "1"}, {"layer_name", "{\"values\":[]}"}}),
                   "invalid type: map, expected a string"},
        MarkedCase{"SpanWithoutText", marked_node(span(1).without("text")), "missing field `text`"},
        MarkedCase{"SpanWithoutItalic", marked_node(span(1).without("italic")), "missing field `italic`"},
        MarkedCase{"SpanWithoutAlpha", marked_node(span(1).without("alpha")), "missing field `alpha`"},
        MarkedCase{"TextOnlyKind", marked_node({{"id", "1"}, {"kind", "\"text\""}}), "missing field `z_level`"},
        MarkedCase{"TextFontFirst", marked_node({{"id", "1"}, {"kind", "\"text\""}, {"z_level", "0"}, {"x", "0"}, {"y", "0"}}),
                   "missing field `font`"},
        MarkedCase{"TextFontSize", marked_node(text(1).without("font_size").without("fill_color")),
                   "missing field `font_size`"},
        MarkedCase{"TextWeight", marked_node(text(1).without("font_weight").without("stroke_width")),
                   "missing field `font_weight`"},
        MarkedCase{"TextItalicBeforeStyle", marked_node(text(1).without("italic").without("fill_color")),
                   "missing field `italic`"},
        MarkedCase{"TextStyleAfterOwn", marked_node(text(1).without("stroke_color").without("alpha")),
                   "missing field `stroke_color`"},
        MarkedCase{"LayoutRowWithoutAlign", marked_node(group(1).with("layout", R"({"kind":"row","gap":1})")),
                   "missing field `align`"},
        MarkedCase{"LayoutRowTooShort", marked_node(group(1).with("layout", R"(["row",4])")),
                   "invalid length 1, expected struct variant Layout::Row with 2 elements"},
        MarkedCase{"LayoutColumnTooShort", marked_node(group(1).with("layout", R"(["column"])")),
                   "invalid length 0, expected struct variant Layout::Column with 2 elements"},
        MarkedCase{"LayoutRowTooLong", marked_node(group(1).with("layout", R"(["row",4,0.5,1])")),
                   "invalid length 3, expected 2 elements in sequence"},
        MarkedCase{"LayoutCenterWithElement", marked_node(group(1).with("layout", R"(["center",1])")),
                   "invalid length 1, expected 0 elements in sequence"},
        MarkedCase{"LayoutString", marked_node(group(1).with("layout", "\"row\"")),
                   "invalid type: string \"row\", expected internally tagged enum LayoutNodeKind"},
        MarkedCase{"LayoutEmptyArray", marked_node(group(1).with("layout", "[]")), "missing field `kind`"},
        MarkedCase{"LayoutUnknown", marked_node(group(1).with("layout", R"({"kind":"grid"})")),
                   "unknown variant `grid`, expected one of `center`, `column`, `row`"},
        MarkedCase{"LayoutIndex", marked_node(group(1).with("layout", R"({"kind":3})")),
                   "invalid value: integer `3`, expected variant index 0 <= i < 3"},
        MarkedCase{"LayoutDuplicateGap", marked_node(group(1).with("layout", R"({"kind":"row","gap":1,"gap":2})")),
                   "duplicate field `gap`"},
        MarkedCase{"ChildrenNegative", marked_node(group(1, "[1,-2]")), "invalid value: integer `-2`, expected u32"},
        MarkedCase{"ChildrenFraction", marked_node(group(1, "[1.5]")), "invalid type: floating point `1.5`, expected u32"},
        MarkedCase{"ChildrenNull", marked_node(group(1, "null")), "invalid type: null, expected a sequence"},
        MarkedCase{"BadAttribute", marked_node(rect(1).with("alpha", "\"opaque\"")),
                   "data did not match any variant of untagged enum Expr"}));

TEST(DocumentMessages, WithoutPosition) {
    // An empty array of scene documents parses but is refused afterwards, so the message has no
    // position; surrounding white space does not change that.
    EXPECT_EQ(error_of("[]"), "animation must contain at least one scene");
    EXPECT_EQ(error_of(" [ ] \n"), "animation must contain at least one scene");
}

// 127 levels of nesting are read; opening the 128th fails.
TEST(DocumentMessages, NestingLimit) {
    // nested(2) gives "[[]]": that many arrays, each inside the one before.
    auto nested = [](int levels) {  // levels inside the outer document object
        return std::string(levels, '[') + std::string(levels, ']');
    };
    // The outer document object is one level, so 126 arrays in info give 127 levels, which still
    // parse.
    std::string ok = R"({"scene":)" + kHead + R"(,"nodes":[],"info":)" + nested(126) + "}";
    EXPECT_EQ(error_of(ok), "ok");
    // 127 opening brackets give 128 levels; the marker sits just after the bracket that opens the
    // 128th, where the reader gives up.
    std::string deep = R"({"scene":)" + kHead + R"(,"nodes":[],"info":)" + std::string(126, '[') + "[|" +
                       std::string(127, ']') + "}";
    auto [text, expected] = at_marker(deep, "recursion limit exceeded");
    EXPECT_EQ(error_of(text), expected);
}

TEST(DocumentForms, ArrayOfSceneDocumentsInArrayForm) {
    // Two scene documents in array form: the first has only header and nodes, the second adds an
    // info value with spaces in it.
    std::string doc = "[[" + kHead + ",[" + rect(1).json() + "]],[" + kHead + ",[], {\"a\": [1, 2.50, \"x y\"]}]]";
    auto def = parse_ok(doc);
    ASSERT_EQ(def.scenes().size(), 2u);
    // An absent info is kept as the text "null".
    EXPECT_EQ(def.scenes()[0].info.text, "null");
    // Info keeps the raw JSON text minus the white space between tokens; numbers stay as written,
    // so 2.50 is not shortened, and spaces inside strings stay.
    EXPECT_EQ(def.scenes()[1].info.text, R"({"a":[1,2.50,"x y"]})");
    // find_node looks a node up by id and returns null when the scene has none.
    EXPECT_NE(def.scenes()[0].find_node(engine::NodeId{1}), nullptr);
}

TEST(DocumentForms, HeaderDefaultsAndUnknownKeys) {
    // Unknown keys are skipped both in the header ("cue", "foo") and at the top level ("bar"), and
    // a null fill_color is accepted.
    auto def = parse_ok(R"({"scene":{"frames":3,"fill_color":null,"width":1,"height":2,"cue":[1],"foo":{}},)"
                        R"("nodes":[],"bar":1})");
    const auto& s = def.scenes()[0];
    // A header without a name gets "Scene", and children and cues default to empty.
    EXPECT_EQ(s.name.view(), "Scene");
    EXPECT_TRUE(s.children.empty());
    EXPECT_TRUE(s.cues.empty());
    EXPECT_EQ(s.info.text, "null");
    EXPECT_EQ(engine::diagnostic(s.fill_color), "Const(None)");
    // The integer height 2 is stored as a float constant.
    EXPECT_EQ(engine::diagnostic(s.height), "Const(2.0)");

    // A null name falls back to the default, the same as an absent one.
    auto named = parse_ok(scene(kHeader.with("name", "null"), {}));
    EXPECT_EQ(named.scenes()[0].name.view(), "Scene");
    auto given = parse_ok(scene(kHeader.with("name", "\"Intro\"").with("cues", "[30,10,10]"), {}));
    EXPECT_EQ(given.scenes()[0].name.view(), "Intro");
    // Cues keep their given order and duplicates: [30,10,10] is not sorted or merged.
    EXPECT_EQ(given.scene_summaries()[0].cue_frames, (std::vector<std::uint32_t>{30, 10, 10}));
}

TEST(DocumentForms, NodeRecordFields) {
    // Node 1 sets start and a null end, node 2 sets only end and adds an unknown key, which is
    // skipped.
    auto def = parse_ok(scene(kHeader.with("children", "[1,2]"),
                              {rect(1).with("start", "2").with("end", "null"), rect(2).with("end", "7").plus("foo", "[]")}));
    const auto& s = def.scenes()[0];
    const engine::Node* a = s.find_node(engine::NodeId{1});
    const engine::Node* b = s.find_node(engine::NodeId{2});
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->start.value, 2u);
    EXPECT_FALSE(a->end.has_value());
    // start defaults to frame 0 when absent, and a null end means no end.
    EXPECT_EQ(b->start.value, 0u);
    ASSERT_TRUE(b->end.has_value());
    EXPECT_EQ(b->end->value, 7u);
    // The end frame is exclusive: with end 7 the node shows at frame 6 but not at 7.
    EXPECT_FALSE(b->visible_at(engine::FrameId{7}));
    EXPECT_TRUE(b->visible_at(engine::FrameId{6}));
}

// The node is dereferenced without a check, so the id must be in the first scene.
const NodeKind& only_kind(const engine::AnimationDef& def, int id = 1) {
    return def.scenes()[0].find_node(engine::NodeId{static_cast<std::uint32_t>(id)})->kind;
}

TEST(NodeKinds, ReadAsTheirVariants) {
    // A close record reads no fields of its own, so a bad x and an unknown key are both ignored.
    auto close = parse_ok(scene({{{"id", "1"}, {"kind", "\"close\""}, {"x", "\"whatever\""}, {"foo", "{}"}}}));
    EXPECT_TRUE(only_kind(close).is<NodeKind::Close>());

    // Kind given as index 3 selects path, the fourth name in the variant list; this path record
    // has no position members.
    auto path = parse_ok(scene({merge({{"id", "1"}, {"kind", "3"}, {"z_level", "0"}, {"crop_start", "0"},
                                       {"crop_end", "1"}},
                                      kStyle)}));
    ASSERT_TRUE(only_kind(path).is<NodeKind::Path>());
    EXPECT_TRUE(only_kind(path).children().empty());

    // A rect skips members that belong to other kinds (layout, children, text) as well as unknown
    // ones.
    auto plain = parse_ok(scene({rect(1).plus("layout", "5").plus("children", "[9]").plus("text", "1").plus("foo", "1")}));
    ASSERT_TRUE(only_kind(plain).is<NodeKind::Rect>());
    // Kinds without children have no children list at all, unlike a group whose list is empty.
    EXPECT_FALSE(only_kind(plain).has_children_list());

    // A group without children gets an empty list but still counts as having one.
    auto g = parse_ok(scene({group(1).without("children")}));
    ASSERT_TRUE(only_kind(g).is<NodeKind::Group>());
    EXPECT_TRUE(only_kind(g).children().empty());
    EXPECT_TRUE(only_kind(g).has_children_list());

    // An absent and a null sh_language both leave it empty; only a string sets it.
    auto t = parse_ok(scene({text(1), text(2).with("sh_language", "null"), text(3).with("sh_language", "\"rust\"")}));
    EXPECT_FALSE(only_kind(t, 1).get_if<NodeKind::Text>()->sh_language.has_value());
    EXPECT_FALSE(only_kind(t, 2).get_if<NodeKind::Text>()->sh_language.has_value());
    EXPECT_EQ(only_kind(t, 3).get_if<NodeKind::Text>()->sh_language->view(), "rust");
}

TEST(NodeKinds, AllThirteenWithTheirFields) {
    // Position and size members shared by several records below.
    const Members pos = {{"x", "1"}, {"y", "2"}};
    const Members size = {{"width", "3"}, {"height", "4"}};
    // The children lists link 1 to 2 and 3, 3 to 4 and 8 to 9; node 1's layout uses the array form
    // [kind, gap, align].
    std::vector<Members> nodes = {
        group(1, "[2,3]").with("layout", R"(["column",4,0.5])"),
        merge(merge({{"id", "2"}, {"kind", "\"ellipse\""}, {"z_level", "1"}}, pos), merge(size, kStyle)),
        merge({{"id", "3"}, {"kind", "\"image\""}, {"z_level", "0"}, {"alpha", "1"}, {"path", "\"a.svg\""},
               {"keep_aspect", "true"}, {"children", "[4]"}},
              merge(pos, size)),
        merge({{"id", "4"}, {"kind", "\"layer\""}, {"z_level", "0"}, {"alpha", "1"}, {"layer_name", "\"sky\""}},
              merge(pos, size)),
        merge({{"id", "5"}, {"kind", "\"move\""}}, pos),
        merge({{"id", "6"}, {"kind", "\"line\""}}, pos),
        merge({{"id", "7"}, {"kind", "\"cubic\""}, {"c1_x", "1"}, {"c1_y", "2"}, {"c2_x", "3"}, {"c2_y", "4"}}, pos),
        merge({{"id", "8"}, {"kind", "\"t_group\""}, {"children", "[9]"}}, text_style()),
        span(9, "\"hello\""),
    };
    // The standard header has no children, so node 1 is not listed as a root.
    auto def = parse_ok(scene(nodes));
    const auto& s = def.scenes()[0];
    // The array layout ["column",4,0.5] reads as gap 4 and align 0.5.
    EXPECT_EQ(engine::diagnostic(s.find_node(engine::NodeId{1})->kind.get_if<NodeKind::Group>()->layout),
              "Column { gap: AttrExpr(Const(4.0)), align: AttrExpr(Const(0.5)) }");
    // The layer has no children member here, so it prints an empty list.
    EXPECT_EQ(engine::diagnostic(s.find_node(engine::NodeId{4})->kind),
              "Layer { position: Position { x: AttrExpr(Const(1.0)), y: AttrExpr(Const(2.0)) }, size: Size { width: "
              "AttrExpr(Const(3.0)), height: AttrExpr(Const(4.0)) }, z_level: AttrExpr(Const(0.0)), alpha: "
              "AttrExpr(Const(1.0)), layer_name: \"sky\", children: [] }");
    EXPECT_EQ(engine::diagnostic(s.find_node(engine::NodeId{3})->kind),
              "Image { position: Position { x: AttrExpr(Const(1.0)), y: AttrExpr(Const(2.0)) }, size: Size { width: "
              "AttrExpr(Const(3.0)), height: AttrExpr(Const(4.0)) }, z_level: AttrExpr(Const(0.0)), alpha: "
              "AttrExpr(Const(1.0)), path: AttrExpr(Const(\"a.svg\")), keep_aspect: AttrExpr(Const(true)), "
              "children: [NodeId(4)] }");
    EXPECT_EQ(engine::diagnostic(s.find_node(engine::NodeId{7})->kind),
              "Cubic { position: Position { x: AttrExpr(Const(1.0)), y: AttrExpr(Const(2.0)) }, c1_x: "
              "AttrExpr(Const(1.0)), c1_y: AttrExpr(Const(2.0)), c2_x: AttrExpr(Const(3.0)), c2_y: "
              "AttrExpr(Const(4.0)) }");
    EXPECT_EQ(engine::diagnostic(s.find_node(engine::NodeId{9})->kind),
              "TextSpan { text_style: TextStyle { style: Style { fill_color: AttrExpr(Const(Some(Color(Color(Color { "
              "r: 1.0, g: 0.0, b: 0.0, a: 1.0 }))))), stroke_color: AttrExpr(Const(None)), stroke_width: "
              "AttrExpr(Const(0.0)), alpha: AttrExpr(Const(1.0)) }, font: AttrExpr(Const(\"Sans\")), font_size: "
              "AttrExpr(Const(12.0)), font_weight: AttrExpr(Const(400.0)), italic: AttrExpr(Const(false)) }, text: "
              "AttrExpr(Const(\"hello\")) }");
    EXPECT_TRUE(s.find_node(engine::NodeId{2})->kind.is<NodeKind::Ellipse>());
    EXPECT_TRUE(s.find_node(engine::NodeId{5})->kind.is<NodeKind::Move>());
    EXPECT_TRUE(s.find_node(engine::NodeId{6})->kind.is<NodeKind::Line>());
    // The text group's children list holds the span, node 9.
    EXPECT_EQ(s.find_node(engine::NodeId{8})->kind.children().size(), 1u);
    // Parents come from the children lists.
    EXPECT_EQ(s.find_node(engine::NodeId{4})->parent, engine::NodeId{3});
    EXPECT_EQ(s.find_node(engine::NodeId{9})->parent, engine::NodeId{8});
    // Node 1 is in no children list, so it has no parent.
    EXPECT_FALSE(s.find_node(engine::NodeId{1})->parent.has_value());
}

TEST(NodeKinds, Layouts) {
    struct Case {
        std::string layout;
        std::string form;
    };
    // Object layouts take kind by name or index, in any key order, and skip keys the kind does not
    // use (gap on center, x on row). Array layouts take kind by name or index, so [2, -1, 2] is a
    // row with gap -1 and align 2. A gap of {"expr":2} becomes an inherited expression.
    const Case cases[] = {
        {R"({"kind":"center","gap":1})", "Center"},
        {R"({"kind":0})", "Center"},
        {R"(["center"])", "Center"},
        {R"({"align":0.5,"kind":"row","gap":8,"x":1})", "Row { gap: AttrExpr(Const(8.0)), align: AttrExpr(Const(0.5)) }"},
        {R"([2, -1, 2])", "Row { gap: AttrExpr(Const(-1.0)), align: AttrExpr(Const(2.0)) }"},
        {R"({"kind":"column","gap":{"expr":2},"align":0})",
         "Column { gap: AttrExpr(Inherited { expr: Const(2.0) }), align: AttrExpr(Const(0.0)) }"},
    };
    for (const Case& c : cases) {
        // with() replaces the group's centred layout in place, keeping member order.
        auto def = parse_ok(scene({group(1).with("layout", c.layout)}));
        EXPECT_EQ(engine::diagnostic(only_kind(def).get_if<NodeKind::Group>()->layout), c.form) << c.layout;
    }
}

// Every prefix of a valid document, and every single-byte corruption of a
// small one, is refused or read without crashing.
TEST(DocumentRobustness, PrefixesAndCorruptionsNeverCrash) {
    // A valid document mixing the harder forms: a function call inside a layout, key frames in
    // object and array form, an escaped text expression, and info holding literals and an exponent
    // number.
    std::string doc = scene(kHeader.with("children", "[1]"),
                            {group(1, "[2,3]").with("layout", R"(["row",{"fn":"+","a":1,"b":2},0.5])"),
                             rect(2).with("x", R"({"values":[{"frame":0,"value":1,"tr":"L"},[5,{"expr":2},"S"]]})"),
                             span(3, R"({"expr":"a\u00e9\n"})")},
                            R"(,"info":{"k":[true,null,-1.5e3]})");
    // The full document must parse, so every failure below comes from the cut or the changed byte.
    ASSERT_EQ(error_of(doc), "ok");
    // Every proper prefix, from the empty string up to the last byte removed, must be refused.
    for (std::size_t n = 0; n < doc.size(); ++n) {
        std::string e = error_of(doc.substr(0, n));
        EXPECT_NE(e, "ok") << n;
        // Each message stays on one line.
        EXPECT_EQ(e.find('\n'), std::string::npos);
    }
    // JSON punctuation, a digit, a minus, a letter, a backslash, NUL and a lone UTF-8 continuation
    // byte.
    const char replacements[] = {'"', '{', '}', '[', ']', ',', ':', '0', '-', 'x', '\\', '\0', '\x80'};
    // Every byte of the document is replaced in turn by each of these, one change per document.
    for (std::size_t i = 0; i < doc.size(); ++i) {
        for (char c : replacements) {
            std::string bad = doc;
            // Only returning matters: the result may be an error or even "ok", since some
            // replacements leave a valid document.
            bad[i] = c;
            (void)error_of(bad);
        }
    }
}

}  // namespace

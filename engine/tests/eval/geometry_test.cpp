// Path geometry (segments, lengths, points at fractions) and the positions of
// text children inside their text.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "doc_builder.hpp"
#include "engine/eval.hpp"
#include "probe.hpp"
#include "renderer_core/resources.hpp"
#include "renderer_core/text_layout.hpp"

namespace {

using namespace evaltest;
using engine::NodeId;
using engine::PathPoint;
using engine::PathSegment;
using Line = PathSegment::Line;
using Cubic = PathSegment::Cubic;

// Parses the nodes into a scene whose only root is node 1 and evaluates node 1's path geometry at
// frame 0. On an error it records a non-fatal failure and returns an empty PathGeometry, so the
// table's comparisons still run and report the mismatch.
engine::PathGeometry geometry_of(const std::vector<std::string>& nodes) {
    auto def = parse(scene(nodes, "[1]"));
    engine::EvalContext ctx(def.scenes()[0], 0);
    auto geo = engine::path_segments(ctx, NodeId{1});
    EXPECT_TRUE(geo) << geo.error();
    return geo ? *geo : engine::PathGeometry{};
}

// One table row: the path's command nodes, the segments they should produce, and the geometry's
// expected start and end points.
struct GeometryCase {
    const char* name;
    std::vector<std::string> commands;  // ids 2, 3, ... in order
    std::vector<PathSegment> segments;
    PathPoint start, end;
};

class PathGeometryTable : public ::testing::TestWithParam<GeometryCase> {};

// The path is always node 1, so its children are listed as ids 2 upward. For example, three
// commands give "[2,3,4]" and no commands give "[]".
TEST_P(PathGeometryTable, SegmentsStartAndEnd) {
    const GeometryCase& c = GetParam();
    std::vector<std::string> nodes;
    std::string children = "[";
    for (std::size_t i = 0; i < c.commands.size(); ++i) {
        // A comma goes before every id except the first.
        if (i) children += ',';
        children += std::to_string(i + 2);
    }
    nodes.push_back(path(1, children + "]"));
    nodes.insert(nodes.end(), c.commands.begin(), c.commands.end());
    engine::PathGeometry geo = geometry_of(nodes);
    EXPECT_EQ(geo.segments, c.segments);
    EXPECT_EQ(geo.start, c.start);
    EXPECT_EQ(geo.end, c.end);
}

// Each row's name becomes its test name through the lambda at the end, so names must stay unique.
// In closed_line, a close adds a line back to the subpath's start. A close right after a move, or
// a second close, adds no segment. Without a move, drawing starts at (0,0). A move after the last
// line changes only the end point. In relative_controls, the first control is offset from the
// start and the second from the end: (0,0)+(10,10) and (30,0)+(-10,10) give (10,10) and (20,10).
// With only moves there are no segments, and start and end are the first and last moves.
INSTANTIATE_TEST_SUITE_P(
    Paths, PathGeometryTable,
    ::testing::Values(
        GeometryCase{"closed_line",
                     {move_to(2, "10", "10"), line_to(3, "20", "10"), close_path(4)},
                     {{Line{{10, 10}, {20, 10}}}, {Line{{20, 10}, {10, 10}}}},
                     {10, 10},
                     {10, 10}},
        GeometryCase{"close_after_move_and_twice",
                     {move_to(2, "5", "5"), close_path(3), line_to(4, "6", "5"), close_path(5), close_path(6)},
                     {{Line{{5, 5}, {6, 5}}}, {Line{{6, 5}, {5, 5}}}},
                     {5, 5},
                     {5, 5}},
        GeometryCase{"close_without_move", {line_to(2, "3", "4"), close_path(3)},
                     {{Line{{0, 0}, {3, 4}}}, {Line{{3, 4}, {0, 0}}}}, {0, 0}, {0, 0}},
        GeometryCase{"close_at_origin", {close_path(2)}, {}, {0, 0}, {0, 0}},
        GeometryCase{"line_first", {line_to(2, "3", "4"), move_to(3, "9", "9")}, {{Line{{0, 0}, {3, 4}}}}, {0, 0},
                     {9, 9}},
        GeometryCase{"relative_controls",
                     {move_to(2, "0", "0"), cubic_to(3, 30, 0, 10, 10, -10, 10)},
                     {{Cubic{{0, 0}, {10, 10}, {20, 10}, {30, 0}}}},
                     {0, 0},
                     {30, 0}},
        GeometryCase{"moves_only", {move_to(2, "1", "2"), move_to(3, "3", "4")}, {}, {1, 2}, {3, 4}},
        GeometryCase{"empty", {}, {}, {0, 0}, {0, 0}}),
    [](const ::testing::TestParamInfo<GeometryCase>& p) { return std::string(p.param.name); });

TEST(PathGeometry, SegmentLengths) {
    // A 3-4-5 triangle: the chord from (0,0) to (3,4) has length 5.
    EXPECT_DOUBLE_EQ(engine::segment_length({Line{{0, 0}, {3, 4}}}), 5);
    // A straight cubic is as long as its chord.
    EXPECT_NEAR(engine::segment_length({Cubic{{0, 0}, {10, 0}, {20, 0}, {30, 0}}}), 30, 1e-9);
    // A curved one is longer than its chord and shorter than its control polygon.
    const double curved = engine::segment_length({Cubic{{0, 0}, {0, 10}, {30, 10}, {30, 0}}});
    // The chord from (0,0) to (30,0) is 30.
    EXPECT_GT(curved, 30);
    // The control polygon is 10 + 30 + 10 = 50.
    EXPECT_LT(curved, 50);
    // At t = 0.5 the Bernstein weights are 1/8, 3/8, 3/8, 1/8. That gives x = 30·3/8 + 30/8 = 15
    // and y = 10·3/8 + 10·3/8 = 7.5, both exact in binary, so exact equality holds.
    EXPECT_EQ(engine::cubic_point({0, 0}, {0, 10}, {30, 10}, {30, 0}, 0.5), (PathPoint{15, 7.5}));
}

// A fraction given as an expression string, with the expected point.
struct FractionCase {
    std::string t;
    double x, y;
};

TEST(PathGeometry, PointsAtFractions) {
    // Two lines of lengths 10 and 30.
    const std::vector<std::string> two_lines = {path(1, ids({2, 3, 4})), move_to(2, "0", "0"), line_to(3, "10", "0"),
                                                line_to(4, "10", "30")};
    // The total length is 40, so t maps to the distance 40·t. At 0.25, distance 10 is the end of
    // the first line, (10,0). At 0.5, distance 20 is 10 along the second line, (10,10). At 0.125,
    // distance 5 gives (5,0). Fractions below 0 or above 1 give the path's start or end.
    const std::vector<FractionCase> cases = {
        {"0", 0, 0}, {"-1", 0, 0}, {"0.25", 10, 0}, {"0.5", 10, 10}, {"1", 10, 30}, {"2", 10, 30}, {"0.125", 5, 0}};
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(value_in(two_lines, "[1]", path_point_call("x", 1, c.t)), c.x) << c.t;
        EXPECT_DOUBLE_EQ(value_in(two_lines, "[1]", path_point_call("y", 1, c.t)), c.y) << c.t;
    }
    // 10 + 30 = 40.
    EXPECT_DOUBLE_EQ(value_in(two_lines, "[1]", call1("path_length", 1)), 40);

    // A NaN fraction picks the last segment and gives a NaN point.
    const std::string inf = call2("*", "1e300", "1e300");
    // 1e300 squared overflows to infinity, and infinity minus infinity is NaN.
    EXPECT_TRUE(std::isnan(value_in(two_lines, "[1]", path_point_call("y", 1, call2("-", inf, inf)))));

    // Moves only: every fraction is the first move.
    const std::vector<std::string> moves = {path(1, ids({2, 3})), move_to(2, "4", "5"), move_to(3, "6", "7")};
    // Only x = 4 of the first move is checked, for three fractions.
    for (const char* t : {"0", "0.5", "1"}) EXPECT_EQ(value_in(moves, "[1]", path_point_call("x", 1, t)), 4) << t;

    // Zero-length segments: the start inside, the end at 1.
    const std::vector<std::string> dots = {path(1, ids({2, 3, 4})), move_to(2, "1", "1"), line_to(3, "1", "1"),
                                           move_to(4, "8", "8")};
    EXPECT_EQ(value_in(dots, "[1]", path_point_call("x", 1, "0.5")), 1);
    // At fraction 1 the point is the path's end, which the trailing move set to (8,8).
    EXPECT_EQ(value_in(dots, "[1]", path_point_call("x", 1, "1")), 8);

    // Along a cubic the point follows the curve's parameter.
    const std::vector<std::string> curve = {path(1, ids({2, 3})), move_to(2, "0", "0"),
                                            cubic_to(3, 30, 0, 10, 0, -10, 0)};
    // The controls resolve to (10,0) and (20,0). Then x(0.5) = 10·3/8 + 20·3/8 + 30/8 = 15.
    EXPECT_NEAR(value_in(curve, "[1]", path_point_call("x", 1, "0.5")), 15, 1e-9);
}

TEST(PathGeometry, Errors) {
    // Asking a rect for a path point fails. The message prints the whole node, so any change to
    // Rect's fields, defaults or debug formatting changes this expected text.
    auto r = eval_in({rect(1, {{"x", "10"}, {"y", "20"}, {"width", "30"}, {"height", "40"}})}, "[1]",
                     path_point_call("x", 1, "0.5"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "expected path node, got Rect { position: Position { x: AttrExpr(Const(10.0)), y: "
              "AttrExpr(Const(20.0)) }, size: Size { width: AttrExpr(Const(30.0)), height: AttrExpr(Const(40.0)) }, "
              "z_level: AttrExpr(Const(0.0)), style: Style { fill_color: AttrExpr(Const(Some(Color(Color(Color { r: "
              "1.0, g: 0.0, b: 0.0, a: 1.0 }))))), stroke_color: AttrExpr(Const(None)), stroke_width: "
              "AttrExpr(Const(0.0)), alpha: AttrExpr(Const(1.0)) } }");

    // With no roots, only the expression is evaluated. A rect among a path's children fails the
    // walk, and the error names the offending child.
    r = eval_in({path(1, ids({2, 3})), move_to(2, "0", "0"), rect(3)}, "[]", call1("path_length", 1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "unexpected node kind in path children: NodeId(3)");

    // An empty document: node 5 does not exist.
    r = eval_in({}, "[]", call1("path_length", 5));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "node NodeId(5) not found");
}

TEST(PathGeometry, CoordinateCaughtByTheGuardCountsZero) {
    // The line's x asks for the path's length, which reads that x again.
    const std::vector<std::string> nodes = {path(1, ids({2, 3})), move_to(2, "0", "0"),
                                            line_to(3, call1("path_length", 1), "4")};
    // The line's x reads the length of its own path. While that length is computed, the re-entrant
    // read of x counts as 0, so the inner length is that of (0,0)→(0,4), which is 4. That 4 then
    // becomes the outer x.
    auto def = parse(scene(nodes, "[1]"));
    auto s = engine::build_scene(def, 0, engine::SceneSelector::Global());
    ASSERT_TRUE(s) << s.error();
    // The scene's first child is the rendered path node 1. Its children[0] is the move and
    // children[1] is the line.
    const auto& p = std::get<renderer_core::PathNode>(s->children[0].kind);
    // Inside, the line ran from (0,0) to (0,4): length 4.
    EXPECT_EQ(p.children[1], (renderer_core::PathCommand{renderer_core::PathLine{3, 4, 4}}));
}

class TextPositions : public ::testing::Test {
protected:
    // Runs once before the suite's tests. Text measuring and positioning below go through
    // renderer_core.
    static void SetUpTestSuite() { renderer_core::Resources::init(); }
};

TEST_F(TextPositions, ChildrenSitInTheirBlock) {
    // Block 1: "ab"; block 2: group 4 of "cd" and "ef"; block 3: an empty group.
    const std::vector<std::string> nodes = {text(1, ids({2, 4, 7}), {{"x", "100"}}),
                                            t_span(2, "ab"),
                                            t_group(4, ids({5, 6})),
                                            t_span(5, "cd"),
                                            t_span(6, "ef"),
                                            t_group(7, "[]")};
    auto def = parse(scene(nodes, "[1]"));
    engine::EvalContext ctx(def.scenes()[0], 0);
    // Returns (-1,-1) on an error, so the later equality checks fail instead of dereferencing an
    // error.
    auto pos = [&](int id) {
        auto p = engine::text_child_position(*def.scenes()[0].find_node(NodeId{static_cast<std::uint32_t>(id)}), ctx);
        EXPECT_TRUE(p) << p.error();
        return p ? *p : std::pair{-1.0f, -1.0f};
    };
    // Evaluates one text child alone and measures it as a one-element span. This gives that
    // block's own width and height.
    auto block = [&](int id) {
        auto child = engine::eval_text_child(ctx, *def.scenes()[0].find_node(NodeId{static_cast<std::uint32_t>(id)}));
        EXPECT_TRUE(child);
        return renderer_core::measure_text(std::span<const renderer_core::TextChild>(&*child, 1));
    };
    const float first_height = block(2).height;
    ASSERT_GT(first_height, 0);
    // The first block starts at y = 0.
    EXPECT_EQ(pos(2).second, 0);
    // The second block, group 4, starts one first-block height down, and both of its spans share
    // that y.
    EXPECT_EQ(pos(5).second, first_height);
    EXPECT_EQ(pos(6).second, first_height);
    // A group takes the position of its first span.
    EXPECT_EQ(pos(4), pos(5));
    // Within a block, span 6 starts where span 5 ends, one "cd" width to the right.
    EXPECT_NEAR(pos(6).first - pos(5).first, block(5).width, 0.01);
    // Not in any block with glyphs: (0, 0).
    EXPECT_EQ(pos(7), (std::pair{0.0f, 0.0f}));

    // default_x / default_y widen the same position.
    EXPECT_EQ(value_in(nodes, "[1]", call1("default_y", 6)), static_cast<double>(first_height));
}

// Group 3's first span is empty. The group's y comes out as 0, while span 5 ("cd") lies below
// block 1 at a positive y.
TEST_F(TextPositions, EmptyFirstSpanHidesTheGroup) {
    const std::vector<std::string> nodes = {text(1, ids({2, 3})), t_span(2, "ab"), t_group(3, ids({4, 5})),
                                            t_span(4, ""), t_span(5, "cd")};
    EXPECT_EQ(value_in(nodes, "[1]", call1("default_y", 3)), 0);
    EXPECT_GT(value_in(nodes, "[1]", call1("default_y", 5)), 0);
}

TEST_F(TextPositions, WalksThatFindNoTextFail) {
    // Each case is a document, the node asked for, and the expected error.
    struct Case {
        std::vector<std::string> nodes;
        int asked;
        std::string message;
    };
    // These cases are: a span with no parent; a span under a text group whose parent is a plain
    // group; a two-group parent loop; and a group listing itself as its child.
    const std::vector<Case> cases = {
        {{t_span(5, "x")}, 5, "node NodeId(5) has no Text ancestor"},
        {{group(1, ids({2})), t_group(2, ids({5})), t_span(5, "x")}, 5, "node NodeId(5) has no Text ancestor"},
        // A loop of parent links among unreachable nodes.
        {{t_group(2, ids({3})), t_group(3, ids({2, 5})), t_span(5, "x")}, 5, "node NodeId(5) has no Text ancestor"},
        {{t_group(3, ids({3}))}, 3, "node NodeId(3) has no Text ancestor"},
    };
    // Each case has no roots and asks for default_x, which needs the Text ancestor.
    for (const auto& c : cases) {
        auto r = eval_in(c.nodes, "[]", call1("default_x", c.asked));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.message);
    }
}

}  // namespace

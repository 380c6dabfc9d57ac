// Float functions: arithmetic, default sizes and positions (row, column,
// centre), layout sizes of turned groups, image aspect, node transforms.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "doc_builder.hpp"
#include "engine/eval.hpp"
#include "probe.hpp"
#include "renderer_core/image_cache.hpp"
#include "renderer_core/resources.hpp"
#include "support/log.hpp"

namespace {

using namespace evaltest;
using engine::NodeId;

class FloatFunctions : public ::testing::Test {
protected:
    // Runs once before the suite's tests, which evaluate image sizes and text through
    // renderer_core.
    static void SetUpTestSuite() { renderer_core::Resources::init(); }
};

struct ArithmeticCase {
    std::string expr;
    double expected;
};

TEST_F(FloatFunctions, ArithmeticTable) {
    // A divisor of 5e-7 is treated as zero and gives 0, while −1e-6 is divided normally. The norm
    // cases fit a divided by the length of (a,b): 3/5 = 0.6 and −2/2 = −1. A very short vector
    // such as (0.005, 0.005) gives 0. The nested-array and object forms are also accepted.
    const std::vector<ArithmeticCase> cases = {
        {call2("+", "1", "2"), 3},
        {call2("-", "1", "2"), -1},
        {call2("*", "1.5", "-2"), -3},
        {call2("/", "3", "2"), 1.5},
        {call2("/", "3", "0.0000005"), 0},
        {call2("/", "3", "-0.000001"), -3 / 0.000001},
        {call2("norm", "3", "4"), 0.6},
        {call2("norm", "0.005", "0.005"), 0},
        {call2("norm", "-2", "0"), -1},
        {"[\"+\", 1, [\"*\", 2, 3]]", 7},
        {"{\"fn\":2,\"a\":1,\"b\":2}", 3},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(value_in({}, "[]", c.expr), c.expected) << c.expr;
}

TEST_F(FloatFunctions, ArithmeticEventsOpenOutermostFirstAndCloseInnermostFirst) {
    // The expression is 1 + (2·3), set as rect 1's x.
    auto def = parse(scene({rect(1, {{"x", call2("+", "1", call2("*", "2", "3"))}})}, "[1]"));
    engine::EvalContext ctx(def.scenes()[0], 0);
    support::log::ScopedCapture capture;
    const auto& x = def.scenes()[0].find_node(NodeId{1})->kind.get_if<engine::NodeKind::Rect>()->position.x;
    ASSERT_EQ(*engine::eval_float(x, ctx), 7);
    std::vector<std::string> messages;
    for (const auto& e : capture.events())
        if (e.target == "engine::eval") messages.push_back(e.message);
    // Each call logs when it opens and again with its result, so the inner Mul closes before the
    // outer Add.
    EXPECT_EQ(messages, (std::vector<std::string>{"Call::Add", "Call::Mul", "Call::Mul result", "Call::Add result"}));
    // The last event is Add's result: a = 1, b = Mul's 6, result 7. Its fields are compared in
    // logged order.
    const auto& add_result = capture.events().back();
    EXPECT_EQ(add_result.fields, (std::vector<std::pair<std::string, std::string>>{
                                     {"a", "1"}, {"b", "6"}, {"result", "7"}}));
}

TEST_F(FloatFunctions, NaNOperandsPassTheDivisionGuards) {
    const std::string inf = call2("*", "1e300", "1e300");
    // The guards test for near-zero divisors and short vectors, and a NaN operand is caught by
    // neither, so NaN propagates.
    const std::string nan = call2("-", inf, inf);
    EXPECT_TRUE(std::isnan(value_in({}, "[]", call2("/", "1", nan))));
    EXPECT_TRUE(std::isnan(value_in({}, "[]", call2("norm", "1", nan))));
}

TEST_F(FloatFunctions, RowDefaultWidthAndPositions) {
    // Visible widths 10 and 30 with an invisible 20 between them, gap 5.
    const std::vector<std::string> nodes = {
        group(1, ids({2, 3, 4}), {{"layout", row(5, 0.5)}, {"height", "50"}}),
        rect(2, {{"width", "10"}, {"height", "20"}}), with_frames(rect(3, {{"width", "20"}}), 50),
        rect(4, {{"width", "30"}, {"height", "10"}})};
    // Rect 3 is hidden at frame 0 and adds neither width nor a gap: 10 + 5 + 30 = 45.
    EXPECT_EQ(value_in(nodes, "[1]", call1("default_width", 1)), 45);
    EXPECT_EQ(value_in(nodes, "[1]", call1("default_x", 2)), 0);
    // 10 + 5 = 15.
    EXPECT_EQ(value_in(nodes, "[1]", call1("default_x", 4)), 15);
    // Across the row: (parent height - child height) × align.
    EXPECT_EQ(value_in(nodes, "[1]", call1("default_y", 2)), 15);
    // (50 − 10) × 0.5 = 20.
    EXPECT_EQ(value_in(nodes, "[1]", call1("default_y", 4)), 20);
    // A row's default height is its tallest child, invisible ones included.
    EXPECT_EQ(value_in(nodes, "[1]", call1("default_height", 1)), 20);
    // Once the middle child shows, it takes its slot.
    EXPECT_EQ(value_in(nodes, "[1]", call1("default_width", 1), 60), 70);
    EXPECT_EQ(value_in(nodes, "[1]", call1("default_x", 4), 60), 40);
}

TEST_F(FloatFunctions, ColumnAndCenterLayouts) {
    // A column with gap 2 and align 1. Rect 2 is hidden at frame 0 and shown from frame 50.
    const std::vector<std::string> column_nodes = {
        group(1, ids({2, 3}), {{"layout", column(2, 1)}, {"width", "100"}}),
        with_frames(rect(2, {{"width", "60"}, {"height", "20"}}), 50), rect(3, {{"width", "40"}, {"height", "10"}})};
    EXPECT_EQ(value_in(column_nodes, "[1]", call1("default_width", 1)), 60);  // widest, invisible included
    // Only the shown rect 3 counts toward height.
    EXPECT_EQ(value_in(column_nodes, "[1]", call1("default_height", 1)), 10);
    EXPECT_EQ(value_in(column_nodes, "[1]", call1("default_x", 3)), 60);  // align 1: flush right
    EXPECT_EQ(value_in(column_nodes, "[1]", call1("default_y", 3)), 0);   // the invisible sibling adds nothing
    // At frame 50 rect 2 shows, so rect 3 starts at 20 + 2 = 22.
    EXPECT_EQ(value_in(column_nodes, "[1]", call1("default_y", 3), 50), 22);

    const std::vector<std::string> center_nodes = {group(1, ids({2}), {{"width", "100"}, {"height", "50"}}),
                                                   ellipse(2, {{"width", "40"}, {"height", "10"}})};
    // With no layout the child is centred: (100 − 40)/2 = 30 and (50 − 10)/2 = 20. The group's
    // default width is its child's width, 40.
    EXPECT_EQ(value_in(center_nodes, "[1]", call1("default_x", 2)), 30);
    EXPECT_EQ(value_in(center_nodes, "[1]", call1("default_y", 2)), 20);
    EXPECT_EQ(value_in(center_nodes, "[1]", call1("default_width", 1)), 40);

    // Empty rows and columns have size 0 along their main axis.
    EXPECT_EQ(value_in({group(1, "[]", {{"layout", row(5, 0)}})}, "[1]", call1("default_width", 1)), 0);
    EXPECT_EQ(value_in({group(1, "[]", {{"layout", column(5, 0)}})}, "[1]", call1("default_height", 1)), 0);
}

TEST_F(FloatFunctions, RootsAreCentredInTheScene) {
    // A root's default position is (scene size − own size)/2. These values work out to a scene of
    // 640 by 360.
    EXPECT_EQ(value_in({rect(1, {{"width", "100"}})}, "[1]", call1("default_x", 1)), 270);
    EXPECT_EQ(value_in({rect(1, {{"height", "60"}})}, "[1]", call1("default_y", 1)), 150);
    // Path commands, paths and layers have no default position.
    EXPECT_EQ(value_in({path(1, "[]")}, "[1]", call1("default_x", 1)), 0);
    EXPECT_EQ(value_in({move_to(1, "5", "5")}, "[]", call1("default_y", 1)), 0);
}

TEST_F(FloatFunctions, TurnedGroupReservesItsBoundingBox) {
    const std::string turned = group(2, "[]", {{"width", "40"}, {"height", "10"}, {"rotation", "90"},
                                               {"pivot_x", "0.5"}, {"pivot_y", "0.5"}});
    const std::vector<std::string> nodes = {group(1, ids({3, 2}), {{"layout", row(0, 0)}}), rect(3, {{"width", "7"}}),
                                            turned};
    auto def = parse(scene(nodes, "[1]"));
    engine::EvalContext ctx(def.scenes()[0], 0);
    const engine::Node& g = *def.scenes()[0].find_node(NodeId{2});
    // A 40×10 group turned 90° about its centre draws a box 10 wide and 40 tall.
    EXPECT_NEAR(*engine::layout_width(g, ctx), 10, 1e-9);
    EXPECT_NEAR(*engine::layout_height(g, ctx), 40, 1e-9);
    // The centre is (20,5), so the turned box spans x 15..25 and y −15..25. Its top-left corner,
    // (15,−15), is the offset.
    auto off = engine::group_box_offset(g, ctx);
    ASSERT_TRUE(off);
    EXPECT_NEAR(off->first, 15, 1e-9);
    EXPECT_NEAR(off->second, -15, 1e-9);
    // Its slot in the row starts at 7; its position is shifted so the drawn box begins there.
    EXPECT_NEAR(value_in(nodes, "[1]", call1("default_x", 2)), 7 - 15, 1e-9);
    // Other kinds have no box offset.
    EXPECT_EQ(*engine::group_box_offset(*def.scenes()[0].find_node(NodeId{3}), ctx), (std::pair{0.0, 0.0}));
}

// Default positions need a group parent, and rect 2's parent is an image.
TEST_F(FloatFunctions, DefaultPositionUnderANonGroupParentIsAnError) {
    auto r = eval_in({image(1, "x.png", ids({2})), rect(2)}, "[1]", call1("default_x", 2));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "node NodeId(2) has no default position: its parent NodeId(1) is not a group");
}

TEST_F(FloatFunctions, ImageAspectAndLayerSizes) {
    // A 200×100 SVG, so its aspect is 2.
    const auto svg = temp_file("wide.svg", "<svg xmlns='http://www.w3.org/2000/svg' width='200' height='100'/>");
    const std::string file = svg.string();
    struct Case {
        std::string width, height, expr;
        double expected;
    };
    // Given one side, the other follows the aspect: a height of 50 gives a width of 100, and a
    // width of 50 gives a height of 25. When each side asks for the other's default, the natural
    // 200×100 is used.
    const std::vector<Case> cases = {
        {"10", "50", call1("default_width", 1), 100},
        {"50", "10", call1("default_height", 1), 25},
        {call1("default_width", 1), call1("default_height", 1), call1("default_width", 1), 200},
        {call1("default_width", 1), call1("default_height", 1), call1("default_height", 1), 100},
        // The layer's default size is the whole image's natural size.
        {"10", "10", call1("default_width", 2), 200},
        {"10", "10", call1("default_height", 2), 100},
    };
    for (const auto& c : cases) {
        // Node 2 is a layer inside image 1, and its own 3×4 size does not change its default size.
        const std::vector<std::string> nodes = {
            image(1, file, ids({2}), {{"width", c.width}, {"height", c.height}}),
            layer(2, "x", {{"width", "3"}, {"height", "4"}})};
        EXPECT_DOUBLE_EQ(value_in(nodes, "[1]", c.expr), c.expected) << c.width << " " << c.height << " " << c.expr;
    }
    // Images that do not load, and layers outside images, have size 0.
    EXPECT_EQ(value_in({image(1, "nope.png", "[]", {{"height", "50"}})}, "[1]", call1("default_width", 1)), 0);
    EXPECT_EQ(value_in({layer(2, "x")}, "[]", call1("default_width", 2)), 0);
    // The layer sits under a group, not an image.
    EXPECT_EQ(value_in({group(1, ids({2})), layer(2, "x")}, "[]", call1("default_height", 2)), 0);
}

TEST_F(FloatFunctions, DefaultSizesOfShapesAreZero) {
    // The same check runs for each kind, each as node 1 alone.
    for (const std::string& n : {rect(1), ellipse(1), path(1, "[]"), close_path(1), line_to(1, "3", "4")})
        EXPECT_EQ(value_in({n}, "[]", call1("default_width", 1)), 0) << n;
}

TEST_F(FloatFunctions, NodeTransforms) {
    const std::vector<std::string> turned = {group(1, ids({2}), {{"rotation", "90"}}), rect(2), rect(3)};
    // Rotating 90° takes the point (1,0) in group 1's space to (0,1) in root rect 3's space.
    EXPECT_NEAR(value_in(turned, "[1,3]", transform_call("x", 1, 3, "1", "0")), 0, 1e-12);
    EXPECT_NEAR(value_in(turned, "[1,3]", transform_call("y", 1, 3, "1", "0")), 1, 1e-12);
    // A rect inside the group lives in the group's space too.
    EXPECT_NEAR(value_in(turned, "[1,3]", transform_call("y", 2, 3, "1", "0")), 1, 1e-12);

    const std::vector<std::string> shifted = {group(1, ids({2, 4}), {{"x", "100"}, {"y", "50"}}), rect(2), rect(3),
                                              rect(4)};
    // The group's x and y shift its children: (0,0) in rect 2's space is (100,50) in rect 3's.
    EXPECT_EQ(value_in(shifted, "[1,3]", transform_call("x", 2, 3, "0", "0")), 100);
    EXPECT_EQ(value_in(shifted, "[1,3]", transform_call("y", 2, 3, "0", "0")), 50);
    // The reverse direction takes (100,50) back to (0,0).
    EXPECT_EQ(value_in(shifted, "[1,3]", transform_call("x", 3, 2, "100", "50")), 0);
    EXPECT_EQ(value_in(shifted, "[1,3]", transform_call("y", 3, 2, "100", "50")), 0);
    // Siblings share a space; a node maps to itself unchanged, even a missing one.
    EXPECT_EQ(value_in(shifted, "[1,3]", transform_call("x", 2, 4, "7", "8")), 7);
    EXPECT_EQ(value_in(shifted, "[1,3]", transform_call("y", 77, 77, "7", "8")), 8);

    // Scale and pivot, there and back again.
    const std::vector<std::string> scaled = {
        group(1, ids({2}), {{"x", "10"}, {"scale_x", "2"}, {"scale_y", "0.5"}, {"pivot_x", "0.5"}, {"pivot_y", "0.5"},
                            {"rotation", "30"}}),
        rect(2), rect(3)};
    // The point (12,34) is mapped out through scale, pivot and a 30° turn, then back. The loose
    // 1e-4 tolerance covers std::to_string, which keeps only six decimals.
    const double there_x = value_in(scaled, "[1,3]", transform_call("x", 2, 3, "12", "34"));
    const double there_y = value_in(scaled, "[1,3]", transform_call("y", 2, 3, "12", "34"));
    EXPECT_NEAR(value_in(scaled, "[1,3]",
                         transform_call("x", 3, 2, std::to_string(there_x), std::to_string(there_y))),
                12, 1e-4);
    EXPECT_NEAR(value_in(scaled, "[1,3]",
                         transform_call("y", 3, 2, std::to_string(there_x), std::to_string(there_y))),
                34, 1e-4);

    // group_transform only works on groups; a rect fails.
    auto def = parse(scene({rect(7)}, "[7]"));
    engine::EvalContext ctx(def.scenes()[0], 0);
    auto gt = engine::group_transform(*def.scenes()[0].find_node(NodeId{7}), ctx);
    ASSERT_FALSE(gt);
    EXPECT_EQ(gt.error(), "node NodeId(7) has no group transform (not a group)");
}

// Parent links among nodes that no root reaches may loop; walks upward end.
TEST_F(FloatFunctions, ParentLinkLoopsEndTheAncestorWalk) {
    // 10 and 11 list each other and no root reaches them; 10 lists 5 last, so
    // 5's parent is 10 even though 5 also sits under the root group 1.
    std::vector<std::string> nodes = {group(1, ids({5})), rect(5), group(11, ids({10})),
                                      group(10, ids({11, 5}), {{"x", "3"}}), rect(6)};
    // Nodes 10 and 11 are never reached from the roots.
    auto def = parse(scene(nodes, "[1,6]"));
    engine::EvalContext ctx(def.scenes()[0], 0);
    // The walk from 5 goes up to 10, then 11, and stops before revisiting 10.
    const auto chain = engine::ancestor_chain(ctx, NodeId{5});
    EXPECT_EQ(chain, (std::vector<NodeId>{NodeId{10}, NodeId{11}}));
    auto p = engine::node_transform(NodeId{5}, NodeId{6}, 0, 0, ctx);
    ASSERT_TRUE(p) << p.error();
    // Of the two ancestors, only group 10 has an offset, x = 3.
    EXPECT_EQ(p->first, 3);

    // A long loop (past the short-walk check) ends as well.
    nodes = {rect(1)};
    const int n = 200;
    // A ring of 200 groups, 100 to 299, each listing the next as its child and the last listing
    // the first.
    for (int i = 0; i < n; ++i) nodes.push_back(group(100 + i, ids({100 + (i + 1) % n})));
    auto long_def = parse(scene(nodes, "[1]"));
    engine::EvalContext long_ctx(long_def.scenes()[0], 0);
    // Every group in the ring appears exactly once in the chain from node 150.
    EXPECT_EQ(engine::ancestor_chain(long_ctx, NodeId{150}).size(), static_cast<std::size_t>(n));
}

}  // namespace

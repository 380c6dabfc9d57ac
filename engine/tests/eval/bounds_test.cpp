// Node bounds: boxes in scene coordinates, group transforms in f32, failures
// absorbed.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "doc_builder.hpp"
#include "engine/bounds.hpp"
#include "renderer_core/resources.hpp"
#include "renderer_core/text_layout.hpp"

namespace {

using namespace evaltest;
using engine::NodeId;
using renderer_core::NodeBounds;

// Parses a scene built from the given nodes and roots and asks for all node bounds at the given
// frame. When that fails, it records a non-fatal failure and returns an empty map, so the lookups
// that follow fail on a missing node.
engine::NodeBoundsMap bounds_of(const std::vector<std::string>& nodes, const std::string& roots,
                                std::uint32_t frame = 0) {
    auto def = parse(scene(nodes, roots));
    auto b = engine::all_node_bounds(def, frame, engine::SceneSelector::Global());
    EXPECT_TRUE(b);
    return b ? *b : engine::NodeBoundsMap{};
}

// A 1e-4 tolerance on each field absorbs float rounding from rotation and scaling.
void expect_near(const NodeBounds& got, const NodeBounds& want) {
    EXPECT_NEAR(got.x, want.x, 1e-4);
    EXPECT_NEAR(got.y, want.y, 1e-4);
    EXPECT_NEAR(got.width, want.width, 1e-4);
    EXPECT_NEAR(got.height, want.height, 1e-4);
}

// A call that names node 99, which no case defines. Cases put it in a member to check which
// fallback a failing value gets.
const std::string kMissing = call1("default_width", 99);

// One table row. name becomes the test-name suffix, and id is the node whose box is checked
// against expected.
struct BoundsCase {
    const char* name;
    std::vector<std::string> nodes;
    std::string roots;
    int id;
    NodeBounds expected;
};

class BoundsTable : public ::testing::TestWithParam<BoundsCase> {};

TEST_P(BoundsTable, Box) {
    const BoundsCase& c = GetParam();
    auto map = bounds_of(c.nodes, c.roots);
    auto it = map.find(NodeId{static_cast<std::uint32_t>(c.id)});
    // ASSERT stops the test before it->second is read when the node has no box.
    ASSERT_NE(it, map.end());
    expect_near(it->second, c.expected);
}

// In turned_group, the 100x50 group at (10,20) has its centre at (60,45). Turned 90 degrees about
// that centre, it becomes 50x100 at (35,-5). In scaled_group_child, the child's x of 1 is scaled
// by 2 and offset by 10, giving 12, and the 10x10 rect becomes 20x30. In last_visit_wins, node 3
// is reached through both groups and group 2 comes last.
INSTANTIATE_TEST_SUITE_P(
    Bounds, BoundsTable,
    ::testing::Values(
        BoundsCase{"rect", {rect(1, {{"x", "10"}, {"y", "20"}, {"width", "30"}, {"height", "40"}})}, "[1]", 1,
                   {10, 20, 30, 40}},
        BoundsCase{"invisible_root", {with_frames(rect(1, {{"x", "5"}}), 50, 60)}, "[1]", 1, {5, 0, 10, 10}},
        BoundsCase{"turned_group",
                   {group(1, "[]", {{"x", "10"}, {"y", "20"}, {"width", "100"}, {"height", "50"}, {"rotation", "90"},
                                    {"pivot_x", "0.5"}, {"pivot_y", "0.5"}})},
                   "[1]", 1, {35, -5, 50, 100}},
        BoundsCase{"rect_in_group", {group(1, ids({2}), {{"x", "100"}}), rect(2)}, "[1]", 2, {100, 0, 10, 10}},
        BoundsCase{"layer_ignores_image_position", {image(1, "x.png", ids({2}), {{"x", "100"}}), layer(2, "a")}, "[1]",
                   2, {0, 0, 10, 10}},
        BoundsCase{"path_at_parent_origin", {group(1, ids({2}), {{"x", "100"}}), path(2, ids({3})), move_to(3, "5", "6")},
                   "[1]", 2, {100, 0, 0, 0}},
        BoundsCase{"path_command", {group(1, ids({2}), {{"x", "100"}}), path(2, ids({3})), move_to(3, "5", "6")},
                   "[1]", 3, {105, 6, 0, 0}},
        BoundsCase{"scaled_group_child",
                   {group(1, ids({2}), {{"x", "10"}, {"scale_x", "2"}, {"scale_y", "3"}}), rect(2, {{"x", "1"}})}, "[1]",
                   2, {12, 0, 20, 30}},
        BoundsCase{"failing_scale_counts_one",
                   {group(1, ids({2}), {{"scale_x", kMissing}, {"scale_y", "2"}}), rect(2)}, "[1]", 2, {0, 0, 10, 20}},
        BoundsCase{"failing_x_counts_zero", {rect(1, {{"x", kMissing}, {"y", "3"}})}, "[1]", 1, {0, 3, 10, 10}},
        BoundsCase{"last_visit_wins",
                   {group(1, ids({3}), {{"x", "10"}}), group(2, ids({3}), {{"x", "50"}}), rect(3)}, "[1,2]", 3,
                   {50, 0, 10, 10}}),
    [](const ::testing::TestParamInfo<BoundsCase>& p) { return std::string(p.param.name); });

TEST(Bounds, OnlyReachableNodesGetBoxes) {
    // Roots 1 and 3 reach nodes 1, 3 and 4. Node 2 is in the document but is never listed as a
    // child, so it gets no box.
    auto map = bounds_of({rect(1), rect(2), group(3, ids({4})), rect(4)}, "[1,3]");
    EXPECT_EQ(map.size(), 3u);
    EXPECT_FALSE(map.contains(NodeId{2}));
}

TEST(Bounds, TextUsesItsMeasuredSize) {
    // Initialises renderer resources before the text node is measured.
    renderer_core::Resources::init();
    auto map = bounds_of({text(1, ids({2}), {{"x", "7"}, {"y", "8"}}), t_span(2, "abc")}, "[1]");
    const NodeBounds& t = map.at(NodeId{1});
    EXPECT_EQ(t.x, 7);
    EXPECT_EQ(t.y, 8);
    EXPECT_GT(t.width, 0);
    EXPECT_GT(t.height, 0);
    // Text children have no position of their own: their box starts at the parent's origin.
    const NodeBounds& span = map.at(NodeId{2});
    EXPECT_EQ(span.x, 0);
    // With a single span, the span's width is expected to equal the text node's measured width.
    EXPECT_EQ(span.width, t.width);
}

}  // namespace

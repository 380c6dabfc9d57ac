// GET /tree/{n}, GET /trees and GET /node-bounds on the real server.
#include <gtest/gtest.h>

#include "animation_runs.hpp"
#include "common/json_document.hpp"

namespace {

using qs_test::http_get;
using test_common::json_elements;
using test_common::json_member;
using test_common::json_number;

// Each test starts with the two-scene animation loaded. SetUp calls the base first so the server
// is running before the load, and an ASSERT failing in SetUp stops the test before its body runs.
class Trees : public qs_test::AnimationServerTest {
protected:
    void SetUp() override {
        qs_test::AnimationServerTest::SetUp();
        ASSERT_TRUE(qs_test::load_animation(server(), qs_test::two_scene_animation())) << server().out();
    }
};

// The exact JSON for frame 0 of the first scene: 40 × 30 with one red 10 × 10 rect, id 1, at (2,
// 3). It is compared byte for byte, so any change in member order or number text such as "2.0"
// breaks OneFrame and RangesOfFrames.
const std::string kSceneA0 =
    R"({"width":40.0,"height":30.0,"fill_color":"#ffffff","children":[{"id":1,"kind":"rect","x":2.0,"y":3.0,)"
    R"("width":10.0,"height":10.0,"fill_color":"#ff0000","stroke_color":null,"stroke_width":0.0,"alpha":1.0,"z_level":0.0}]})";

// Frame 0 must match kSceneA0 exactly. The cases check only the width and the count of children,
// where width 40 means the first scene and 20 the second.
TEST_F(Trees, OneFrame) {
    auto r = http_get(port(), api("/tree/0"));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body, kSceneA0);
    struct Case {
        std::string route, query;
        double width;
        std::size_t children;
    } cases[] = {
        {"/tree/10", "", 20, 0},            // second scene, its bar hidden before frame 3
        {"/tree/13", "", 20, 1},
        {"/tree/3", "scene=1", 20, 1},
        {"/tree/3", "scene=9", 20, 1},      // past the last scene: the last
        {"/tree/9999", "", 20, 1},          // past the end: evaluated
        {"/tree/4294967295", "", 20, 1},
    };
    // Route and query go with every failure so a failing case can be told apart from the others.
    for (const auto& c : cases) {
        auto t = http_get(port(), api(c.route, c.query));
        ASSERT_EQ(t.status, 200) << c.route << '?' << c.query << ": " << t.body;
        EXPECT_EQ(json_number(t.body, "width"), c.width) << c.route << '?' << c.query;
        // A missing "children" member reads as "" and so counts as zero children, not as an error.
        EXPECT_EQ(json_elements(json_member(t.body, "children").value_or("")).size(), c.children)
            << c.route << '?' << c.query;
    }
}

// /trees returns an array of {"n", "scene"} objects with both ends inclusive. from=8&to=12 gives
// five entries, n = 8 through 12: entry 1 (n = 9) is still the first scene (width 40), and entry 2
// (n = 10) is the second (width 20).
TEST_F(Trees, RangesOfFrames) {
    auto one = http_get(port(), api("/trees", "from=0&to=0"));
    ASSERT_EQ(one.status, 200);
    EXPECT_EQ(one.header("content-type"), "application/json");
    EXPECT_EQ(one.body, R"([{"n":0,"scene":)" + kSceneA0 + "}]");

    auto list = json_elements(http_get(port(), api("/trees", "from=8&to=12")).body);
    ASSERT_EQ(list.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(json_number(list[i], "n"), double(8 + i));
    EXPECT_EQ(json_number(json_member(list[1], "scene").value_or(""), "width"), 40.0);
    EXPECT_EQ(json_number(json_member(list[2], "scene").value_or(""), "width"), 20.0);

    // A range that starts and ends at 4294967295, the largest 32-bit unsigned value, still yields
    // exactly one entry. "n" is compared as raw text, not as a parsed number.
    auto last = json_elements(http_get(port(), api("/trees", "from=4294967295&to=4294967295")).body);
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(json_member(last[0], "n"), "4294967295");

    // Each refusal is a 400 with an exact body: a reversed range, a range of 10,001 frames, a
    // missing `to` and a repeated `to`, the last two reported by the query-string parser.
    struct Case {
        std::string query, body;
    } refused[] = {
        {"from=5&to=4", "invalid range"},
        {"from=0&to=10000", "range too large"},
        {"from=7", "Failed to deserialize query string: missing field `to`"},
        {"to=7&to=8", "Failed to deserialize query string: duplicate field `to`"},
    };
    for (const auto& c : refused) {
        auto r = http_get(port(), api("/trees", c.query));
        EXPECT_EQ(r.status, 400) << c.query;
        EXPECT_EQ(r.body, c.body) << c.query;
    }
}

// The failing animation is loaded as "failing". Asking for 1..7 gives a 500 in plain text naming
// the missing node, and a WARN line naming the handler and its from/to. Since 0..3 still succeeds
// and /tree/4 fails the same way, frame 4 is the first frame that cannot be built.
TEST_F(Trees, TheFirstFailingFrameEndsTheRange) {
    ASSERT_TRUE(qs_test::load_animation(server(), qs_test::failing_after_frame_3_animation(), "failing"));
    auto r = http_get(port(), api("/trees", "from=1&to=7"));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, "node NodeId(99) not found");
    EXPECT_TRUE(server().wait_for_log(
        "WARN server::service: build_scene failed in trees_handler from=1 to=7 error=node NodeId(99) not found"))
        << server().out();

    EXPECT_EQ(http_get(port(), api("/trees", "from=0&to=3")).status, 200);
    auto t = http_get(port(), api("/tree/4"));
    EXPECT_EQ(t.status, 500);
    EXPECT_EQ(t.body, "node NodeId(99) not found");
    EXPECT_TRUE(server().wait_for_log(
        "WARN server::service: build_scene failed in tree_handler frame=4 error=node NodeId(99) not found"))
        << server().out();
}

// Node bounds are keyed by node id and include nodes hidden at that frame. With no query this is
// frame 0 of the first scene (node 1). Frame 0 of scene 1 and global frame 10 both give node 5,
// although it is hidden at frame 0.
TEST_F(Trees, NodeBoundsOfEveryNodeVisibleOrNot) {
    struct Case {
        std::string query;
        std::string body;
    } cases[] = {
        {"", R"({"1":{"x":2.0,"y":3.0,"width":10.0,"height":10.0}})"},
        {"frame=0&scene=1", R"({"5":{"x":1.0,"y":1.0,"width":8.0,"height":4.0}})"},  // hidden at frame 0
        {"frame=10", R"({"5":{"x":1.0,"y":1.0,"width":8.0,"height":4.0}})"},
    };
    for (const auto& c : cases) {
        auto r = http_get(port(), api("/node-bounds", c.query));
        EXPECT_EQ(r.status, 200) << c.query;
        EXPECT_EQ(r.header("content-type"), "application/json");
        EXPECT_EQ(r.body, c.body) << c.query;
    }
    // An animation of 3 frames, 10 × 10, with no roots and no nodes, loaded as "empty", has no
    // bounds at all: the body is "{}".
    ASSERT_TRUE(qs_test::load_animation(server(), "[" + qs_test::anim_scene("empty", 3, 10, 10, "[]", "[]") + "]", "empty"));
    EXPECT_EQ(http_get(port(), api("/node-bounds")).body, "{}");
}

}  // namespace

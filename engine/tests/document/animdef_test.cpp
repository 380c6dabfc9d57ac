// The checked definition: node references, cycles, parents, frame queries,
// key frames, summaries, and documents built to stress the checks.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "doc_builders.hpp"
#include "engine/animdef.hpp"

namespace {

using namespace doc_test;
using engine::AnimationDef;
using engine::NodeId;
using engine::SceneSelector;

// Builds JSON array text such as "[3,4]"; after the opening bracket the size is 1, so only later
// ids get a leading comma.
std::string ids(std::initializer_list<int> list) {
    std::string out = "[";
    for (int id : list) out += (out.size() > 1 ? "," : "") + std::to_string(id);
    return out + "]";
}

// result holds the exact error text, or "ok" when the document must be accepted.
struct CheckCase {
    const char* name;
    std::string doc;
    std::string result;  // "ok" or the error
};

// Makes gtest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class SceneChecks : public ::testing::TestWithParam<CheckCase> {};

TEST_P(SceneChecks, Result) { EXPECT_EQ(error_of(GetParam().doc), GetParam().result); }

// Cycle paths list the nodes from the root down to the node whose child repeats one already on the
// path. Shared children and repeated roots are not cycles. Missing children are reported even in
// unreachable groups, while unreachable cycles are not, and a cycle reached from the roots is
// reported before a missing child of an unlinked group. Errors carry their scene index, and the
// first failing scene wins.
INSTANTIATE_TEST_SUITE_P(
    Definition, SceneChecks,
    ::testing::Values(
        CheckCase{"TwoGroupCycle", scene(roots("[1]"), {group(1, "[2]"), group(2, "[1]")}),
                  "scene 0: cycle detected; path: [NodeId(1), NodeId(2)]"},
        CheckCase{"SelfChild", scene(roots("[1]"), {group(1, "[3]"), group(3, "[3]")}),
                  "scene 0: cycle detected; path: [NodeId(1), NodeId(3)]"},
        CheckCase{"RootSelfChild", scene(roots("[7]"), {group(7, "[7]")}), "scene 0: cycle detected; path: [NodeId(7)]"},
        CheckCase{"SharedChild", scene(roots("[1,2]"), {group(1, "[5]"), group(2, "[5]"), rect(5)}), "ok"},
        CheckCase{"RootTwice", scene(roots("[1,1]"), {rect(1)}), "ok"},
        CheckCase{"MissingRoot", scene(roots("[1,9]"), {rect(1)}), "scene 0: node NodeId(9) not found"},
        CheckCase{"MissingChild", scene(roots("[1]"), {group(1, "[2]")}), "scene 0: node NodeId(2) not found"},
        CheckCase{"MissingChildOfUnreachable", scene(roots("[1]"), {rect(1), group(2, "[3]")}),
                  "scene 0: node NodeId(3) not found"},
        CheckCase{"UnreachableCycleIgnored", scene(roots("[1]"), {rect(1), group(2, "[3]"), group(3, "[2]")}), "ok"},
        CheckCase{"CycleBeforeUnlinkedChild", scene(roots("[1]"), {group(4, "[99]"), group(1, "[1]")}),
                  "scene 0: cycle detected; path: [NodeId(1)]"},
        CheckCase{"ReplacedRecordStillLinksChildren", scene(roots("[1]"), {group(1, "[8]"), rect(1)}),
                  "scene 0: node NodeId(8) not found"},
        CheckCase{"ReplacedRecordIsNotWalked", scene(roots("[1]"), {group(1, "[1]"), rect(1)}), "ok"},
        CheckCase{"PathChildrenAreChecked",
                  scene(roots("[1]"), {merge({{"id", "1"}, {"kind", "\"path\""}, {"z_level", "0"}, {"crop_start", "0"},
                                              {"crop_end", "1"}, {"children", "[2]"}},
                                             kStyle)}),
                  "scene 0: node NodeId(2) not found"},
        CheckCase{"SecondSceneFails", "[" + scene({}) + "," + scene(roots("[3]"), {}) + "]",
                  "scene 1: node NodeId(3) not found"},
        CheckCase{"FirstSceneErrorWins", "[" + scene(roots("[4]"), {}) + "," + scene(roots("[3]"), {}) + "]",
                  "scene 0: node NodeId(4) not found"}));

// Node 5 is listed by groups 1, 2 and 9; its parent is the last of these records, even though
// group 9 is unreachable, while roots have no parent.
TEST(Definition, ParentsAreTheLastListingRecord) {
    auto def = parse_ok(scene(roots("[1,2]"), {group(1, "[5]"), group(2, "[5]"), rect(5), group(9, "[5]")}));
    const auto& s = def.scenes()[0];
    EXPECT_EQ(s.find_node(NodeId{5})->parent, NodeId{9});  // even an unreachable record counts
    EXPECT_FALSE(s.find_node(NodeId{1})->parent.has_value());

    // The earlier of two records with one id still names its children as parent.
    auto replaced = parse_ok(scene(roots("[1]"), {group(1, "[2]"), rect(2), rect(1)}));
    // The later rect(1) replaces group 1 as the stored node, yet node 2 keeps 1 as its parent and
    // only two nodes are stored.
    const auto& r = replaced.scenes()[0];
    EXPECT_TRUE(r.find_node(NodeId{1})->kind.is<engine::NodeKind::Rect>());
    EXPECT_EQ(r.find_node(NodeId{2})->parent, NodeId{1});
    EXPECT_EQ(r.nodes().size(), 2u);
    EXPECT_EQ(r.find_node(NodeId{3}), nullptr);
}

TEST(Definition, FrameQueries) {
    auto def = parse_ok("[" + scene(kHeader.with("frames", "10"), {}) + "," + scene(kHeader.with("frames", "0"), {}) +
                        "," + scene(kHeader.with("frames", "5"), {}) + "]");
    // Starts are running sums of frame counts: 0, then 10, then 10 again because scene 1 has no
    // frames.
    EXPECT_EQ(std::vector<std::uint32_t>(def.starts().begin(), def.starts().end()),
              (std::vector<std::uint32_t>{0, 10, 10}));
    EXPECT_EQ(def.frame_count(SceneSelector::Global()), 15u);
    EXPECT_EQ(def.frame_count(SceneSelector::Scene(0)), 10u);
    EXPECT_EQ(def.frame_count(SceneSelector::Scene(1)), 0u);
    // A scene index past the end selects the last scene, which has 5 frames.
    EXPECT_EQ(def.frame_count(SceneSelector::Scene(99)), 5u);

    struct Case {
        std::uint32_t frame;
        SceneSelector selector;
        std::size_t scene;
        std::uint32_t local;
    };
    // Global frame 10 skips the empty scene 1 and lands in scene 2. Frames past the end stay in
    // the last scene with local = frame - start, e.g. 4294967295 - 10 = 4294967285. A scene
    // selector passes the frame through unclamped (30 in a 10-frame scene), and index 7 falls back
    // to the last scene.
    const Case cases[] = {
        {0, SceneSelector::Global(), 0, 0},   {9, SceneSelector::Global(), 0, 9},
        {10, SceneSelector::Global(), 2, 0},  {14, SceneSelector::Global(), 2, 4},
        {20, SceneSelector::Global(), 2, 10}, {4294967295u, SceneSelector::Global(), 2, 4294967285u},
        {3, SceneSelector::Scene(1), 1, 3},   {30, SceneSelector::Scene(0), 0, 30},
        {4, SceneSelector::Scene(7), 2, 4},
    };
    for (const Case& c : cases) {
        auto at = def.scene_at_frame(c.frame, c.selector);
        EXPECT_EQ(at.index, c.scene) << c.frame;
        EXPECT_EQ(&at.scene, &def.scenes()[c.scene]);
        EXPECT_EQ(at.frame, c.local) << c.frame;
    }

    auto two = parse_ok("[" + scene({}) + "," + scene({}) + "]");
    EXPECT_EQ(two.scene_at_frame(0, SceneSelector::Scene(7)).index, 1u);

    // No parse gives a definition without scenes; the placeholder counts one frame.
    const AnimationDef none;
    // Both the global and the per-scene count of a definition without scenes are one.
    EXPECT_EQ(none.frame_count(SceneSelector::Global()), 1u);
    EXPECT_EQ(none.frame_count(SceneSelector::Scene(0)), 1u);
}

TEST(Definition, KeyFramesAndSummaries) {
    auto plain = parse_ok("[" + scene(kHeader.with("frames", "10"), {rect(1)}) + "," +
                          scene(kHeader.with("frames", "5"), {rect(1)}) + "]");
    // Each scene's key frames include frame 0 even when no node sets start or end.
    EXPECT_EQ(plain.scenes()[0].key_frames(), (std::vector<std::uint32_t>{0}));
    EXPECT_EQ(plain.key_frames(), (std::vector<std::uint32_t>{0, 10}));

    auto def = parse_ok("[" +
                        scene(kHeader.with("frames", "10").with("name", "\"A\"").with("cues", "[30,10,10]"),
                              {rect(1).with("start", "5").with("end", "3"), rect(2).with("end", "40"),
                               rect(3).with("start", "2")},
                              R"(,"info":{"x": [1, 2]})") +
                        "," + scene(kHeader.with("frames", "5"), {rect(1).with("end", "5")}) + "]");
    // Frame 0 plus every node start (5, 2) and end (3, 40), sorted and deduplicated; 40 is kept
    // although the scene has only 10 frames.
    EXPECT_EQ(def.scenes()[0].key_frames(), (std::vector<std::uint32_t>{0, 2, 3, 5, 40}));
    // Scene 1's {0, 5} are shifted by its start 10 to {10, 15} and merged with scene 0's list.
    EXPECT_EQ(def.key_frames(), (std::vector<std::uint32_t>{0, 2, 3, 5, 10, 15, 40}));
    auto sums = def.scene_summaries();
    ASSERT_EQ(sums.size(), 2u);
    EXPECT_EQ(sums[0].name.view(), "A");
    EXPECT_EQ(sums[0].key_frames, (std::vector<std::uint32_t>{0, 2, 3, 5, 40}));
    // Cue frames keep their given order and duplicates.
    EXPECT_EQ(sums[0].cue_frames, (std::vector<std::uint32_t>{30, 10, 10}));
    EXPECT_EQ(sums[0].frame_count, 10u);
    // The info object is stored as compact JSON text; a scene without info gets "null", and a
    // scene without a name gets "Scene".
    EXPECT_EQ(sums[0].info.text, R"({"x":[1,2]})");
    EXPECT_EQ(sums[1].name.view(), "Scene");
    EXPECT_EQ(sums[1].key_frames, (std::vector<std::uint32_t>{0, 5}));
    EXPECT_EQ(sums[1].info.text, "null");
}

// ---- Frame range ----------------------------------------------------------------

TEST(FrameRange, TotalPastU32IsRefused) {
    auto frames = [](const std::string& n) { return scene(kHeader.with("frames", n), {}); };
    // 4294967295 + 1 frames is one past the u32 range.
    EXPECT_EQ(error_of("[" + frames("4294967295") + "," + frames("1") + "]"),
              "animation has more than 4294967295 frames");
    // Three scenes of 2^31 frames each overflow even though every single count fits.
    EXPECT_EQ(error_of("[" + frames("2147483648") + "," + frames("2147483648") + "," + frames("2147483648") + "]"),
              "animation has more than 4294967295 frames");
    // Scene errors come first.
    EXPECT_EQ(error_of("[" + frames("4294967295") + "," + scene(roots("[1]"), {}) + "]"),
              "scene 1: node NodeId(1) not found");

    // A total of exactly 4294967295 frames is accepted. Frame 4294967294 is the single frame of
    // scene 1, and 4294967295 lies past the end, so it goes to the zero-frame last scene.
    auto full = parse_ok("[" + frames("4294967294") + "," + frames("1") + "," + frames("0") + "]");
    EXPECT_EQ(full.frame_count(SceneSelector::Global()), 4294967295u);
    EXPECT_EQ(full.scene_at_frame(4294967294u, SceneSelector::Global()).index, 1u);
    EXPECT_EQ(full.scene_at_frame(4294967295u, SceneSelector::Global()).index, 2u);
}

TEST(FrameRange, GlobalKeyFramesDoNotWrap) {
    auto def = parse_ok("[" + scene(kHeader.with("frames", "10"), {}) + "," +
                        scene(kHeader.with("frames", "5"), {rect(1).with("end", "4294967290"), rect(2).with("end", "4294967285")}) + "]");
    // 10 + 4294967290 is past the frame range and names no frame; it must not wrap to 4.
    EXPECT_EQ(def.key_frames(), (std::vector<std::uint32_t>{0, 10, 4294967295u}));
    // 10 + 4294967285 = 4294967295 still fits, so it appears in the global list; the local list
    // keeps both large ends unchanged.
    EXPECT_EQ(def.scenes()[1].key_frames(), (std::vector<std::uint32_t>{0, 4294967285u, 4294967290u}));
}

// ---- Stress documents ------------------------------------------------------------

// Groups 1..n, each holding the next; the last holds `last_children`.
std::string chain(int n, const std::string& last_children) {
    // Builds the JSON by hand so that 100000 nodes need no builder objects per level.
    std::string out = R"({"scene":)" + roots("[1]").json() + R"(,"nodes":[)";
    for (int i = 1; i <= n; ++i) {
        if (i > 1) out += ",";
        out += group(i, i < n ? "[" + std::to_string(i + 1) + "]" : last_children).json();
    }
    return out + "]}";
}

// A 100000-deep chain must parse, fail on a missing bottom child, and report a cycle back to node
// 1 without exhausting the stack.
TEST(StressDocuments, DeepChainDoesNotOverflow) {
    constexpr int kDepth = 100000;
    auto def = parse_ok(chain(kDepth, "[]"));
    const auto& s = def.scenes()[0];
    EXPECT_EQ(s.nodes().size(), static_cast<std::size_t>(kDepth));
    EXPECT_EQ(s.find_node(NodeId{kDepth})->parent, NodeId{kDepth - 1});

    EXPECT_EQ(error_of(chain(kDepth, "[100001]")), "scene 0: node NodeId(100001) not found");

    std::string cycle = error_of(chain(kDepth, "[1]"));
    // The cycle path holds all 100000 ids, so only its start and end are compared.
    EXPECT_EQ(cycle.rfind("scene 0: cycle detected; path: [NodeId(1), NodeId(2), NodeId(3), ", 0), 0u);
    const std::string tail = "NodeId(99999), NodeId(100000)]";
    ASSERT_GE(cycle.size(), tail.size());
    EXPECT_EQ(cycle.substr(cycle.size() - tail.size()), tail);
}

// Levels of two groups, each holding both groups of the next level: 2^levels
// root-to-leaf paths through shared subtrees. Walking every path would never
// end; each subtree must be walked once.
std::string diamond(int levels, const std::string& bottom_children) {
    // Level l holds groups 2l+1 and 2l+2, each listing both groups of level l+1; 60 levels give
    // 120 nodes but 2^60 root-to-leaf paths.
    std::vector<Members> nodes;
    for (int level = 0; level < levels; ++level) {
        int a = 2 * level + 1, b = 2 * level + 2;
        std::string next = level + 1 < levels ? ids({a + 2, b + 2}) : bottom_children;
        nodes.push_back(group(a, next));
        nodes.push_back(group(b, next));
    }
    return scene(roots("[1,2]"), nodes);
}

TEST(StressDocuments, SharedSubtreesAreCheckedInLinearTime) {
    constexpr int kLevels = 60;
    auto def = parse_ok(diamond(kLevels, "[]"));
    EXPECT_EQ(def.scenes()[0].nodes().size(), 2u * kLevels);
    EXPECT_EQ(error_of(diamond(kLevels, "[500]")), "scene 0: node NodeId(500) not found");
    // A back edge from the bottom: the path is the first one walked, through the "a" groups.
    std::string cycle = error_of(diamond(kLevels, "[1]"));
    // The "a" groups have odd ids, so the path runs 1, 3, 5 and ends at 117 and 119, the "a"
    // groups of the last two levels.
    EXPECT_EQ(cycle.rfind("scene 0: cycle detected; path: [NodeId(1), NodeId(3), NodeId(5), ", 0), 0u) << cycle.substr(0, 200);
    EXPECT_NE(cycle.find("NodeId(117), NodeId(119)]"), std::string::npos);
}

}  // namespace

// Hostile documents: very deep trees, shared subtrees that multiply, and
// default-size chains that grow exponentially end quickly with a clear error
// (or a result), never with a stack overflow or a hang.

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <string>
#include <vector>

#include "doc_builder.hpp"
#include "engine/bounds.hpp"
#include "engine/eval.hpp"
#include "probe.hpp"
#include "renderer_core/resources.hpp"

namespace {

using namespace evaltest;
using engine::EvalLimits;
using engine::SceneSelector;

const std::string kTooDeep = "evaluation nested too deeply (more than 1000 levels)";
const std::string kTooMuchStack = "evaluation nested too deeply (more than 512 KiB of stack)";

// Unoptimised and sanitised builds have larger frames: there the stack
// backstop ends deep walks before the level count does.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kLargeFrames = true;
constexpr int kBelowLimit = 120;
#elif !defined(__OPTIMIZE__)
constexpr bool kLargeFrames = true;
constexpr int kBelowLimit = 300;
#else
constexpr bool kLargeFrames = false;
constexpr int kBelowLimit = 900;
#endif

// ThreadSanitizer keeps its per-thread state in static TLS (768 KiB of it),
// which glibc carves out of each thread's own stack: a 1 MiB thread would have
// less left than the stack backstop allows, so there the small stack is larger.
#if defined(__SANITIZE_THREAD__)
constexpr std::size_t kSmallStack = std::size_t{4} << 20;
#else
constexpr std::size_t kSmallStack = std::size_t{1} << 20;
#endif

void expect_too_deep(const std::string& error) {
    if (kLargeFrames) EXPECT_TRUE(error == kTooDeep || error == kTooMuchStack) << error;
    else EXPECT_EQ(error, kTooDeep);
}
const std::string kTooLarge = "scene too large (more than 500000 nodes)";
const std::string kTooCostly = "evaluation too costly (more than 10000000 attribute evaluations)";

// Runs fn on a thread with a small stack, so that a limit too high for the
// stacks evaluation runs on (pool workers, runtime threads) would crash here.
void on_small_stack(const std::function<void()>& fn, std::size_t stack_bytes = kSmallStack) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stack_bytes);
    pthread_t thread;
    auto* task = new std::function<void()>(fn);
    ASSERT_EQ(pthread_create(
                  &thread, &attr,
                  [](void* p) -> void* {
                      auto* f = static_cast<std::function<void()>*>(p);
                      (*f)();
                      delete f;
                      return nullptr;
                  },
                  task),
              0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

// Groups 1..depth each holding the next; the last holds a rect.
std::string group_chain(int depth, const std::string& group_extra_width = "") {
    std::vector<std::string> nodes;
    nodes.reserve(depth + 1);
    for (int i = 1; i <= depth; ++i) {
        if (group_extra_width.empty()) nodes.push_back(group(i, ids({i + 1})));
        else nodes.push_back(group(i, ids({i + 1}), {{"width", group_extra_width}, {"layout", column(0, 0)}}));
    }
    nodes.push_back(rect(depth + 1));
    return scene(nodes, "[1]");
}

class Limits : public ::testing::Test {
protected:
    static void SetUpTestSuite() { renderer_core::Resources::init(); }
};

TEST_F(Limits, HundredThousandDeepChainEndsWithAnError) {
    auto def = parse(group_chain(100000));
    on_small_stack([&] {
        auto s = engine::build_scene(def, 0, SceneSelector::Global());
        ASSERT_FALSE(s);
        expect_too_deep(s.error());
        // Bounds never fail: they stop descending at the same depth.
        auto b = engine::all_node_bounds(def, 0, SceneSelector::Global());
        ASSERT_TRUE(b);
        if (kLargeFrames) EXPECT_LE(b->size(), 1000u);
        else EXPECT_EQ(b->size(), 1000u);
    });
}

TEST_F(Limits, ChainsBelowTheLimitEvaluateWhole) {
    auto def = parse(group_chain(kBelowLimit));
    on_small_stack([&] {
        auto s = engine::build_scene(def, 0, SceneSelector::Global());
        ASSERT_TRUE(s) << s.error();
        int depth = 0;
        const renderer_core::SceneNode* n = &s->children[0];
        while (const auto* g = std::get_if<renderer_core::GroupNode>(&n->kind)) {
            ++depth;
            n = &g->children[0];
        }
        EXPECT_EQ(depth, kBelowLimit);
        EXPECT_EQ(engine::all_node_bounds(def, 0, SceneSelector::Global())->size(), kBelowLimit + 1u);
    });
}

// The evaluation path that uses the most stack per level: default widths that
// reach down a chain of groups through their width attributes.
TEST_F(Limits, DeepDefaultWidthChainsFitTheStack) {
    const auto svg = temp_file("deep.svg",
                               "<svg xmlns='http://www.w3.org/2000/svg' width='600' height='30'>"
                               "<text x='0' y='20' font-family='Quill Fixture'>deep</text></svg>");
    const int shallow = kLargeFrames ? 100 : 300;  // three levels of evaluation per group
    for (int depth : {shallow, 20000}) {
        std::vector<std::string> nodes;
        for (int i = 1; i <= depth; ++i)
            nodes.push_back(group(i, ids({i + 1}), {{"width", call1("default_width", i)}, {"layout", column(0, 0)}}));
        // At the bottom, text to measure and an SVG image to load, both deep in the stack.
        nodes.push_back(group(depth + 1, ids({depth + 3, depth + 4}),
                              {{"width", call1("default_width", depth + 1)}, {"layout", column(0, 0)}}));
        nodes.push_back(rect(depth + 2, {{"width", call1("default_width", 1)}}));
        nodes.push_back(t_span(depth + 3, "x"));
        nodes.push_back(image(depth + 4, svg.string(), "[]", {{"width", call1("default_width", depth + 4)},
                                                              {"height", "30"}}));
        auto def = parse(scene(nodes, ids({depth + 2})));
        on_small_stack([&] {
            auto s = engine::build_scene(def, 0, SceneSelector::Global());
            if (depth == shallow) {
                // The image at the bottom is widest; its width comes up the chain.
                ASSERT_TRUE(s) << s.error();
                EXPECT_EQ(std::get<renderer_core::RectNode>(s->children[0].kind).width, 600);
            } else {
                ASSERT_FALSE(s);
                expect_too_deep(s.error());
            }
        });
    }
}

TEST_F(Limits, DeepTextGroupsFitTheStack) {
    const int depth = 20000;
    std::vector<std::string> nodes = {text(1, ids({2}))};
    for (int i = 2; i < depth; ++i) nodes.push_back(t_group(i, ids({i + 1})));
    nodes.push_back(t_span(depth, "deep"));
    auto def = parse(scene(nodes, "[1]"));
    on_small_stack([&] {
        auto s = engine::build_scene(def, 0, SceneSelector::Global());
        ASSERT_FALSE(s);
        expect_too_deep(s.error());
    });
}

// Text positions lay out the whole text again at every level.
TEST_F(Limits, DeepTextPositionChainsFitTheStack) {
    const int spans = 3000;
    std::vector<std::string> nodes;
    std::vector<int> children;
    for (int i = 2; i < spans + 2; ++i) {
        nodes.push_back(t_span(i, "a", {{"font_size", call2("+", "10", call1("default_x", i + 1))}}));
        children.push_back(i);
    }
    std::string list = "[";
    for (int c : children) list += (list.size() > 1 ? "," : "") + std::to_string(c);
    nodes.push_back(t_span(spans + 2, "end"));
    nodes.push_back(text(1, list + "," + std::to_string(spans + 2) + "]"));
    auto def = parse(scene(nodes, "[1]"));
    on_small_stack([&] {
        auto s = engine::build_scene(def, 0, SceneSelector::Global());
        ASSERT_FALSE(s);
        // Its frames are large: the stack backstop ends it before the level count.
        EXPECT_EQ(s.error(), kTooMuchStack);
    });
}

TEST_F(Limits, DiamondDagsHitTheNodeBudget) {
    // Each group lists the next one twice: 2^40 scene nodes.
    std::vector<std::string> nodes;
    for (int i = 1; i <= 40; ++i) nodes.push_back(group(i, ids({i + 1, i + 1})));
    nodes.push_back(rect(41));
    auto def = parse(scene(nodes, "[1]"));
    auto s = engine::build_scene(def, 0, SceneSelector::Global());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), kTooLarge);
    auto b = engine::all_node_bounds(def, 0, SceneSelector::Global());
    ASSERT_TRUE(b);
    EXPECT_EQ(b->size(), 41u);

    // The same through text groups.
    nodes = {text(1, ids({2}))};
    for (int i = 2; i <= 40; ++i) nodes.push_back(t_group(i, ids({i + 1, i + 1})));
    nodes.push_back(t_span(41, "x"));
    auto text_def = parse(scene(nodes, "[1]"));
    s = engine::build_scene(text_def, 0, SceneSelector::Global());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), kTooLarge);

    // Path commands and image layers count as nodes too.
    nodes = {path(1, ids({2, 2, 2, 2})), move_to(2, "0", "0")};
    auto path_def = parse(scene(nodes, "[1]"));
    EXPECT_EQ(engine::build_scene(path_def, 0, SceneSelector::Global(), EvalLimits{.max_nodes = 4}).error(),
              "scene too large (more than 4 nodes)");
}

TEST_F(Limits, ExponentialDefaultWidthChainsHitTheEvaluationBudget) {
    // Row groups whose width is their default width, each holding the next twice:
    // measuring the top one visits 2^40 widths.
    std::vector<std::string> nodes;
    for (int i = 1; i <= 40; ++i)
        nodes.push_back(group(i, ids({i + 1, i + 1}), {{"width", call1("default_width", i)}, {"layout", row(1, 0)}}));
    nodes.push_back(rect(41));
    // The same growth through arithmetic: each width adds the next one twice.
    for (int i = 101; i <= 180; ++i) {
        const std::string next = call1("default_width", i + 1);
        nodes.push_back(group(i, ids({i + 1}), {{"width", call2("+", next, next)}}));
    }
    nodes.push_back(group(181, "[]"));
    for (const std::string& root_width : {call1("default_width", 1), call1("default_width", 101)}) {
        std::vector<std::string> doc_nodes = nodes;
        doc_nodes.push_back(rect(500, {{"width", root_width}}));
        auto def = parse(scene(doc_nodes, "[500]"));
        auto s = engine::build_scene(def, 0, SceneSelector::Global());
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error(), kTooCostly);
        // Bounds absorb the failure: the width counts 0.
        auto b = engine::all_node_bounds(def, 0, SceneSelector::Global());
        ASSERT_TRUE(b);
        EXPECT_EQ(b->at(engine::NodeId{500}).width, 0);
    }
}

TEST_F(Limits, CustomLimitsBindExactly) {
    auto def = parse(scene({group(1, ids({2})), group(2, ids({3})), rect(3)}, "[1]"));
    // Three nodes nested three deep (constant attributes add no depth).
    EXPECT_TRUE(engine::build_scene(def, 0, SceneSelector::Global(), EvalLimits{.max_depth = 3, .max_nodes = 3, .max_evaluations = 1000}));
    EXPECT_EQ(engine::build_scene(def, 0, SceneSelector::Global(), EvalLimits{.max_depth = 3, .max_nodes = 2, .max_evaluations = 1000}).error(),
              "scene too large (more than 2 nodes)");
    EXPECT_EQ(engine::build_scene(def, 0, SceneSelector::Global(), EvalLimits{.max_depth = 2, .max_nodes = 3, .max_evaluations = 1000}).error(),
              "evaluation nested too deeply (more than 2 levels)");
    // 15 attributes per group, 9 per rect, and the scene's width and height.
    EXPECT_TRUE(engine::build_scene(def, 0, SceneSelector::Global(), EvalLimits{.max_depth = 3, .max_nodes = 3, .max_evaluations = 15 * 2 + 9 + 2}));
    EXPECT_EQ(engine::build_scene(def, 0, SceneSelector::Global(), EvalLimits{.max_depth = 3, .max_nodes = 3, .max_evaluations = 15 * 2 + 9 + 1}).error(),
              "evaluation too costly (more than 40 attribute evaluations)");
}

}  // namespace

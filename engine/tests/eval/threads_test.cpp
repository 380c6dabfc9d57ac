// Frames of one AnimationDef evaluated on many threads at once give the same
// scenes as one thread, with SVG images, text and layouts in play.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "doc_builder.hpp"
#include "engine/bounds.hpp"
#include "engine/eval.hpp"
#include "renderer_core/glyph_cache.hpp"
#include "renderer_core/image_cache.hpp"
#include "renderer_core/resources.hpp"

namespace {

using namespace evaltest;
namespace rc = renderer_core;

// Builds a 60-frame scene whose nodes lean on one another through the default_* calls, so that one
// evaluation mixes layout, text measuring and SVG image sizing.
std::string threaded_document() {
    // The two groups labelled for Inkscape become the image's layers, and the text uses the same
    // fixture font family as the other tests.
    const auto svg = temp_file("threads.svg",
                               "<svg xmlns='http://www.w3.org/2000/svg' "
                               "xmlns:inkscape='http://www.inkscape.org/namespaces/inkscape' width='80' height='40'>"
                               "<g inkscape:label='sky'><rect width='80' height='20' fill='#88f'/></g>"
                               "<g inkscape:label='ground'><rect y='20' width='80' height='20' fill='#4a4'/></g>"
                               "<text x='4' y='30' font-family='Quill Fixture' font-size='8'>hi</text></svg>");
    const std::string file = svg.string();
    // Keyframed rotation, height, alpha, x, font sizes and fill make most frames differ, and rect
    // 5's width adds 5 to span 9's default_y, so a text result reaches a shape.
    std::vector<std::string> nodes = {
        group(1, ids({2, 3, 4, 5}),
              {{"layout", row(6, 0.5)},
               {"width", call1("default_width", 1)},
               {"height", "120"},
               {"x", call1("default_x", 1)},
               {"y", call1("default_y", 1)},
               {"rotation", keyframes({kf(0, "0"), kf(60, "90")})}}),
        image(2, file, ids({6, 7}),
              {{"width", call1("default_width", 2)}, {"height", keyframes({kf(0, "20"), kf(60, "80")})},
               {"x", call1("default_x", 2)}, {"y", call1("default_y", 2)}}),
        with_frames(layer(6, "sky", {{"alpha", keyframes({kf(0, "1"), kf(30, "0")})}}), 0, 40),
        layer(7, "ground", {{"x", keyframes({kf(0, "0"), kf(60, "12")})}}),
        text(3, ids({8, 9}),
             {{"x", call1("default_x", 3)}, {"y", call1("default_y", 3)},
              {"font_size", keyframes({kf(0, "12"), kf(60, "30")})}}),
        t_span(8, "frame"),
        t_span(9, "text", {{"font_size", keyframes({kf(0, "10"), kf(60, "20")})}}),
        image(4, file, "[]", {{"width", "30"}, {"height", call1("default_height", 4)}, {"x", call1("default_x", 4)}}),
        rect(5, {{"x", call1("default_x", 5)}, {"width", call2("+", "5", call1("default_y", 9))},
                 {"fill_color", keyframes({kf(0, "\"red\""), kf(60, "{\"expr\":null}")})}}),
    };
    // Only node 1 is a root; the other eight hang below it, which makes the nine nodes the bounds
    // check counts.
    return scene(nodes, "[1]", {{"frames", "60"}});
}

TEST(Threads, ManyFramesOnManyThreadsMatchOneThread) {
    rc::Resources::init();
    auto def = parse(threaded_document());
    const std::uint32_t frames = 60;

    // The reference scenes come from this one thread, built before any worker starts, and are
    // indexed by frame number.
    std::vector<rc::Scene> expected;
    for (std::uint32_t f = 0; f < frames; ++f) {
        auto s = engine::build_scene(def, f, engine::SceneSelector::Global());
        // Stops the test at once, because every later comparison reads expected[f] for all 60
        // frames.
        ASSERT_TRUE(s) << s.error();
        expected.push_back(std::move(*s));
    }
    // The images are measured: the first image is as wide as its height asks.
    const auto& row_group = std::get<rc::GroupNode>(expected[0].children[0].kind);
    // At frame 0 the height keyframe gives 20, and 40 keeps the 80 by 40 SVG's 2:1 proportions.
    EXPECT_EQ(std::get<rc::ImageNode>(row_group.children[0].kind).width, 40);
    // The sky and ground groups of the SVG.
    EXPECT_EQ(std::get<rc::ImageNode>(row_group.children[0].kind).all_svg_layers.size(), 2u);

    // Workers only count here; the expectations are checked on the main thread once every thread
    // has joined.
    std::atomic<int> mismatches{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // Eight threads, three rounds each, each round building all 60 frames.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 3; ++round) {
                for (std::uint32_t i = 0; i < frames; ++i) {
                    // 7 shares no factor with 60, so i from 0 to 59 reaches every frame once per
                    // round, in a stride order shifted by t*11: thread 1 goes 11, 18, 25 and so
                    // on.
                    const std::uint32_t f = (i * 7 + static_cast<std::uint32_t>(t) * 11) % frames;
                    // Jobs empty the image cache when they start; do so while others evaluate.
                    if (t == 0 && i % 10 == 0) rc::clear_image_cache();
                    auto s = engine::build_scene(def, f, engine::SceneSelector::Global());
                    if (!s) {
                        ++failures;
                        // A failed build has no scene to compare and no bounds to check.
                        continue;
                    }
                    // Scenes compare whole with ==, so a difference anywhere in the tree counts as
                    // one mismatch.
                    if (!(*s == expected[f])) ++mismatches;
                    auto b = engine::all_node_bounds(def, f, engine::SceneSelector::Global());
                    // One bounds entry per node of the document: nine.
                    if (!b || b->size() != 9u) ++failures;
                }
                // Thread 1 prunes the glyph cache after each round, while the others may still be
                // laying out text.
                if (t == 1) rc::prune_glyph_cache();
            }
        });
    }
    // Joined before the counters are read, so every increment is in.
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace

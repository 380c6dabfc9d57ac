// GET /frame/{n} draws a frame's bands across the shared pool, and encodes
// its parts there too: the PNG bytes must be exactly those of the frame drawn
// and encoded on one thread, alone and under load.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "animation_runs.hpp"
#include "engine/animdef.hpp"
#include "engine/eval.hpp"
#include "renderer_raster/png.hpp"
#include "renderer_raster/render.hpp"
#include "server/frame_jobs.hpp"

namespace {

using qs_test::http_get;

// Builds a linear two-keyframe track from `from` at frame 0 to `to` at frame `last`;
// std::to_string writes six decimals, so 0.9 becomes 0.900000, which is still valid JSON.
std::string keyframed(double from, double to, int last) {
    return R"({"values":[{"frame":0,"value":)" + std::to_string(from) + R"(,"tr":"L"},{"frame":)" +
           std::to_string(last) + R"(,"value":)" + std::to_string(to) + R"(,"tr":"L"}]})";
}

// Overlapping stroked rectangles and ellipses with alpha, moving across the
// frame, and a thick curve from corner to corner: every band boundary cuts
// through antialiased edges, strokes and blended pixels.
std::string shapes_scene(const std::string& name, int frames, int w, int h, const std::string& fill, int count) {
    std::string nodes = "[", roots = "[";
    for (int i = 0; i < count; ++i) {
        const int id = i + 1;
        // Some shapes start left of the frame: i=0 gives x0=-10, and i=2 in a 640-wide scene gives
        // x0=64 and x1=106.
        const double x0 = (i * 37) % w - 10, x1 = (i * 53) % w;
        const std::string colour = i % 3 == 0 ? "#e03020" : i % 3 == 1 ? "#20a0e0" : "#f0c010";
        // Even i gives a rect and odd i an ellipse. In `i * 7 % 60` the product is taken first, so
        // i=9 gives width 20+63%60=23.
        nodes += (i ? "," : "") + std::string(R"({"id":)") + std::to_string(id) + R"(,"kind":")" +
                 (i % 2 ? "ellipse" : "rect") + R"(","x":)" + keyframed(x0, x1, frames - 1) +
                 R"(,"y":)" + std::to_string((i * 29) % h - 5) + R"(,"width":)" + std::to_string(20 + i * 7 % 60) +
                 R"(,"height":)" + std::to_string(15 + i * 11 % 45) + R"(,"z_level":0,"fill_color":")" + colour +
                 R"(","stroke_color":"#102030","stroke_width":2.5,"alpha":)" + keyframed(0.9, 0.35, frames - 1) + "}";
        roots += (i ? "," : "") + std::to_string(id);
    }
    // Shapes take ids 1..count, the path count+1, and its move and cubic count+2 and count+3, so
    // no id repeats.
    const int path = count + 1;
    nodes += R"(,{"id":)" + std::to_string(path) +
             R"(,"kind":"path","fill_color":null,"stroke_color":"#30d050","stroke_width":7,"alpha":1,"z_level":0,)"
             R"("crop_start":0,"crop_end":1,"children":[)" +
             std::to_string(path + 1) + "," + std::to_string(path + 2) + "]}";
    nodes += R"(,{"id":)" + std::to_string(path + 1) + R"(,"kind":"move","x":3,"y":4})";
    // The control points at (w,0) and (-w/2,h) pull the curve past both side edges. -w/2 is
    // integer division, so w=211 gives -105.
    nodes += R"(,{"id":)" + std::to_string(path + 2) + R"(,"kind":"cubic","x":)" + std::to_string(w - 3) +
             R"(,"y":)" + std::to_string(h - 4) + R"(,"c1_x":)" + std::to_string(w) + R"(,"c1_y":0,"c2_x":)" +
             std::to_string(-w / 2) + R"(,"c2_y":)" + std::to_string(h) + "}";
    nodes += "]";
    // Only the shapes and the path are roots; the move and cubic segments appear only as the
    // path's children.
    roots += "," + std::to_string(path) + "]";
    return R"({"scene":{"name":")" + name + R"(","frames":)" + std::to_string(frames) + R"(,"fill_color":")" + fill +
           R"(","width":)" + std::to_string(w) + R"(,"height":)" + std::to_string(h) + R"(,"children":)" + roots +
           R"(,"cues":[]},"nodes":)" + nodes + R"(,"info":null})";
}

// The second scene's odd 211 × 517 size and dark fill vary band heights and backgrounds from the
// first's 640 × 360.
std::string animation() {
    return "[" + shapes_scene("wide", 12, 640, 360, "#ffffff", 40) + "," +
           shapes_scene("odd", 6, 211, 517, "#203040", 17) + "]";
}

// The frame drawn and encoded on this thread alone.
std::string single_threaded_png(const engine::AnimationDef& animation, std::uint32_t frame,
                                engine::SceneSelector selector, float scale) {
    // On a build failure this records a non-fatal failure and returns an empty string, so the byte
    // comparison fails rather than crashing.
    auto scene = engine::build_scene(animation, frame, selector);
    EXPECT_TRUE(scene.has_value());
    if (!scene) return {};
    auto png = renderer_raster::render_frame_png(*scene, {.scale = scale});
    return std::string(png.begin(), png.end());
}

class BandedPreviews : public qs_test::AnimationServerTest {
protected:
    qs_test::ServerOptions options() override {
        auto o = qs_test::AnimationServerTest::options();
        // A pool with idle threads on any machine.
        o.env.emplace_back("QUILLSPAR_THREADS", "6");
        return o;
    }
    void SetUp() override {
        qs_test::AnimationServerTest::SetUp();
        // The server's output is printed so a failed script run can be diagnosed.
        ASSERT_TRUE(qs_test::load_animation(server(), animation())) << server().out();
    }
};

struct Case {
    std::string target, query;
    std::uint32_t frame;
    engine::SceneSelector selector;
    float scale;
};

// With the first scene 12 frames long, global frame 14 lies past it; Scene(1) cases address the
// second scene by its own frame numbers.
std::vector<Case> cases() {
    const auto global = engine::SceneSelector::Global();
    return {
        {"/frame/0", "", 0, global, 1.0f},
        {"/frame/5", "scale=0.5", 5, global, 0.5f},
        {"/frame/11", "scale=1.37", 11, global, 1.37f},
        {"/frame/3", "scale=3", 3, global, 3.0f},
        {"/frame/0", "scale=0.05", 0, global, 0.05f},
        {"/frame/14", "scale=2", 14, global, 2.0f},  // the second scene
        {"/frame/4", "scene=1&scale=0.75", 4, engine::SceneSelector::Scene(1), 0.75f},
        {"/frame/2", "scene=1&scale=2.5", 2, engine::SceneSelector::Scene(1), 2.5f},
    };
}

TEST_F(BandedPreviews, FramesAreTheBytesOfTheSingleThreadedFrame) {
    auto parsed = engine::parse_animation(animation());
    ASSERT_TRUE(parsed.has_value());
    for (const auto& c : cases()) {
        auto r = http_get(port(), api(c.target, c.query));
        ASSERT_EQ(r.status, 200) << c.target << '?' << c.query << ": " << r.body;
        // The PNGs are compared whole and only the size is printed, keeping binary bytes out of
        // the failure message.
        EXPECT_TRUE(r.body == single_threaded_png(*parsed, c.frame, c.selector, c.scale))
            << c.target << '?' << c.query << ": " << r.body.size() << " bytes";
    }
}

TEST_F(BandedPreviews, ConcurrentPreviewsAndListsKeepTheirBytes) {
    auto parsed = engine::parse_animation(animation());
    ASSERT_TRUE(parsed.has_value());
    const auto all = cases();
    std::vector<std::string> expected;
    for (const auto& c : all) expected.push_back(single_threaded_png(*parsed, c.frame, c.selector, c.scale));
    // Previews from several clients share the pool with a list that holds
    // every worker; each still gets its own frame's bytes.
    std::atomic<int> wrong{0};
    std::vector<std::thread> clients;
    // The list client checks only status; its part is to keep pool workers busy while the previews
    // run.
    clients.emplace_back([&] {
        for (int i = 0; i < 3; ++i)
            if (http_get(port(), api("/frames", "from=0&to=17&scale=1.5")).status != 200) wrong.fetch_add(1);
    });
    // Each preview client walks every case twice from offset t (t=2 starts at case 2), so
    // different clients ask for different frames at the same moment.
    for (int t = 0; t < 4; ++t) {
        clients.emplace_back([&, t] {
            for (std::size_t i = 0; i < 2 * all.size(); ++i) {
                const std::size_t k = (i + std::size_t(t)) % all.size();
                auto r = http_get(port(), api(all[k].target, all[k].query));
                // Mismatches are counted in an atomic and checked once all clients have joined,
                // rather than asserted on each client thread.
                if (r.status != 200 || r.body != expected[k]) wrong.fetch_add(1);
            }
        });
    }
    for (auto& c : clients) c.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace

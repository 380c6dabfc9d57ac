// A frame holds the same bytes whichever threads draw its bands, and however
// busy they are, for generated scenes of every kind of node: curved and
// straight paths, strokes of any width, translucent fills, rotated and
// scaled groups with clips, images (opaque and translucent, rotated, scaled,
// wider than the frame), SVG and text.

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "part_runners.hpp"
#include "support/parallel.hpp"
#include "renderer_core/image_cache.hpp"
#include "renderer_core/resources.hpp"
#include "renderer_raster/png.hpp"
#include "renderer_raster/render.hpp"
#include "record/frame_recording.hpp"
#include "scene_builders.hpp"

namespace {

using namespace raster_test;
using renderer_raster::PixelOrder;
using renderer_raster::render_scene;

// Holds, for the whole suite, a directory named after this process's id with two noise images
// written into it; file() gives their paths, and TearDownTestSuite removes the directory and all
// it holds.
class BandedFrames : public ::testing::Test {
protected:
    // The fontconfig variable is set before Resources::init, so anything loaded through fontconfig
    // from then on uses the fixtures' configuration.
    static void SetUpTestSuite() {
        ::setenv("FONTCONFIG_FILE", QS_FIXTURES_DIR "/fonts.conf", 1);
        Resources::init();
        dir_ = std::filesystem::temp_directory_path() / ("qs-raster-bands-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        // Noise (every sample differs from its neighbours, so any change of
        // where a pixel samples shows), one small and one wide.
        write_noise("noise.png", 37, 29, 1);
        write_noise("wide.png", 900, 23, 2);
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

    // Seeded, so each run writes the same bytes. About one sample in four gets a random alpha and
    // the rest are opaque. Each colour channel is drawn from 0..a, so no channel exceeds its
    // alpha: with a = 100, channels fall in 0..100.
    static void write_noise(const std::string& name, std::uint32_t w, std::uint32_t h, unsigned seed) {
        std::mt19937 rng(seed);
        FramePixmap f;
        f.width = w;
        f.height = h;
        f.pixels.resize(std::size_t(w) * h * 4);
        for (std::size_t i = 0; i < f.pixels.size(); i += 4) {
            const std::uint8_t a = std::uint8_t(rng() % 4 == 0 ? rng() % 256 : 255);
            for (int c = 0; c < 3; ++c) f.pixels[i + c] = std::uint8_t(rng() % (a + 1u));
            f.pixels[i + 3] = a;
        }
        // The encoded PNG is written whole; the file name is relative to the suite's directory.
        const auto png = renderer_raster::encode_frame_png(f);
        std::ofstream(dir_ / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
    }
    static std::string file(const std::string& name) { return (dir_ / name).string(); }

    static inline std::filesystem::path dir_;
};

// Random scenes of a given seed.
class SceneMaker {
public:
    // A scene with everything, or one of only what bands draw exactly (no
    // images, clips or strokes that cairo's stroker draws).
    SceneMaker(unsigned seed, bool everything, std::string noise, std::string wide)
        : rng_(seed), everything_(everything), noise_(std::move(noise)), wide_(std::move(wide)) {}

    // Places most vertical positions a few units from a band's edge (at
    // `scale` pixels per unit), where culling a paint by a pixel too many
    // would show.
    SceneMaker& near_band_edges(float scale) {
        edge_scale_ = scale;
        return *this;
    }

    // The scene is 90 to 330 units on each side on an opaque random background. It holds 6 +
    // (0..13), that is 6 to 19, top-level nodes, each allowed two levels of groups below it. The
    // sizes are kept in w_ and h_ because every later position is drawn relative to them.
    Scene make() {
        Scene s = scene(uniform(90, 330), uniform(90, 330), Color{float(unit()), float(unit()), float(unit()), 1});
        w_ = s.width;
        h_ = s.height;
        const int n = 6 + int(rng_() % 14);
        for (int i = 0; i < n; ++i) s.children.push_back(any_node(2));
        return s;
    }

private:
    double unit() { return std::uniform_real_distribution<double>(0, 1)(rng_); }
    double uniform(double a, double b) { return a + (b - a) * unit(); }
    // Without near_band_edges, y is simply uniform. Otherwise, four times in five it is rounded to
    // the nearest multiple of a band's height in units, then moved by up to 6 pixels either way
    // (±6 / scale units). Because chance() is drawn only when edge_scale_ is set, the same seed
    // gives a different random sequence, and so a different scene, in the two modes.
    double ypos(double a, double b) {
        const double y = uniform(a, b);
        if (edge_scale_ == 0 || chance(0.2)) return y;
        const double band = double(renderer_raster::kBandRows) / edge_scale_;
        return std::round(y / band) * band + uniform(-6, 6) / edge_scale_;
    }
    bool chance(double p) { return unit() < p; }
    Color color() { return Color{float(unit()), float(unit()), float(unit()), 1}; }

    // Fills four times in five. A stroke is possible only for closed shapes, unless everything_ is
    // set. The width table's last entry, 0, is reachable only with everything_, since the index is
    // taken modulo 5 rather than 4. Half the shapes are fully opaque.
    ShapeStyle style(bool closed = true) {
        ShapeStyle st;
        if (chance(0.8)) st.fill_color = color();
        if (chance(0.6) && (everything_ || closed)) {
            st.stroke_color = color();
            const double widths[] = {0.7, 1.5, 3.25, 9, 0};
            st.stroke_width = widths[rng_() % (everything_ ? 5 : 4)];
        }
        st.alpha = chance(0.5) ? 1 : uniform(0.15, 0.95);
        return st;
    }

    // Kinds 0 to 5 are leaves; kind 6, a group, is possible only while depth > 0, so nesting stops
    // after two levels. Without everything_, an image or SVG draw (kinds 4 and 5) is redrawn from
    // kinds 0 to 3.
    SceneNode any_node(int depth) {
        unsigned kind = rng_() % (depth > 0 ? 7 : 6);
        if (!everything_ && (kind == 4 || kind == 5)) kind = rng_() % 4;
        switch (kind) {
            case 0: return rect(uniform(-40, w_), ypos(-40, h_), uniform(2, 160), uniform(2, 160), style());
            case 1: return ellipse(uniform(-40, w_), ypos(-40, h_), uniform(3, 200), uniform(3, 200), style());
            case 2: return path_node();
            case 3: return text();
            case 4: return image(chance(0.5) ? noise_ : wide_);
            case 5: return image(QS_FIXTURES_DIR "/images/layers.svg");
            default: return group_node(depth - 1);
        }
    }

    // Builds 1 to 6 segments: 60% cubics, whose last four numbers are offsets in ±90, and the rest
    // lines. 60% of paths are closed, and `closed` goes on to style() so that open paths are
    // stroked only in scenes with everything.
    SceneNode path_node() {
        std::vector<PathCommand> cmds;
        cmds.push_back(PathMove{0, uniform(-30, w_ + 30), ypos(-30, h_ + 30)});
        const int n = 1 + int(rng_() % 6);
        for (int k = 0; k < n; ++k) {
            if (chance(0.6)) {
                cmds.push_back(PathCubic{0, uniform(-30, w_ + 30), ypos(-30, h_ + 30), uniform(-90, 90),
                                         uniform(-90, 90), uniform(-90, 90), uniform(-90, 90)});
            } else {
                cmds.push_back(PathLine{0, uniform(-30, w_ + 30), ypos(-30, h_ + 30)});
            }
        }
        const bool closed = chance(0.6);
        if (closed) cmds.push_back(PathClose{});
        return path(std::move(cmds), style(closed), chance(0.2) ? uniform(0, 0.4) : 0, chance(0.2) ? uniform(0.6, 1) : 1);
    }

    // The word list includes a line break ("a\nb c"). A stroked first span occurs only in scenes
    // with everything. 40% of texts get a second span.
    SceneNode text() {
        static const char* const words[] = {"Quill", "band edges", "WAVE", "a\nb c", "Spar 42"};
        TextNode t;
        t.x = uniform(-20, w_);
        t.y = ypos(-20, h_);
        TextSpan first = fixture_span(words[rng_() % 5], uniform(6, 60), color(), chance(0.5) ? 1 : uniform(0.2, 0.9));
        if (everything_ && chance(0.3)) first.style.stroke_color = Inheritable<std::optional<Color>>::Value(color());
        t.children.push_back(TextChild{first});
        if (chance(0.4)) t.children.push_back(TextChild{fixture_span(words[rng_() % 5], uniform(6, 40), color())});
        return SceneNode{0, t};
    }

    // Widths reach 1.5 times the scene's width, so some images are wider than the frame. Half of
    // them are translucent.
    SceneNode image(std::string path) {
        ImageNode n;
        n.path = SharedString(std::move(path));
        n.x = uniform(-60, w_);
        n.y = ypos(-60, h_);
        n.width = uniform(5, 1.5 * w_);
        n.height = uniform(5, 0.8 * h_);
        n.keep_aspect = chance(0.3);
        n.alpha = chance(0.5) ? 1 : uniform(0.2, 0.9);
        return SceneNode{0, n};
    }

    // Clips, given as fractions of the group's box, occur only in scenes with everything.
    // Rotation, scale and alpha are each drawn by chance, and 1 to 4 children follow.
    SceneNode group_node(int depth) {
        GroupNode g = group(uniform(-20, w_), ypos(-20, h_), uniform(20, w_), uniform(20, h_), {});
        if (chance(0.6)) g.rotation = uniform(-180, 180);
        if (chance(0.5)) {
            g.scale_x = uniform(0.3, 2.5);
            g.scale_y = chance(0.5) ? g.scale_x : uniform(0.3, 2.5);
        }
        g.pivot_x = uniform(0, 1);
        g.pivot_y = uniform(0, 1);
        if (everything_ && chance(0.4)) {
            g.clip_x = uniform(0, 0.4);
            g.clip_y = uniform(0, 0.4);
            g.clip_w = uniform(0.3, 1);
            g.clip_h = uniform(0.3, 1);
        }
        if (chance(0.3)) g.alpha = uniform(0.2, 0.9);
        const int n = 1 + int(rng_() % 4);
        for (int i = 0; i < n; ++i) g.children.push_back(any_node(depth));
        return node(std::move(g));
    }

    std::mt19937 rng_;
    bool everything_;
    std::string noise_, wide_;
    double w_ = 0, h_ = 0;
    float edge_scale_ = 0;
};

// Counts differing bytes, not pixels, and expects b to be at least as large as a. The first
// differing byte index is turned into a pixel: byte 4·width + 8 lies in pixel (2, 1).
std::string differences(const FramePixmap& a, const FramePixmap& b) {
    std::size_t pixels = 0;
    int most = 0;
    std::size_t first = 0;
    for (std::size_t i = 0; i < a.pixels.size(); ++i) {
        const int d = std::abs(int(a.pixels[i]) - int(b.pixels[i]));
        if (d == 0) continue;
        if (pixels++ == 0) first = i / 4;
        most = std::max(most, d);
    }
    return std::to_string(pixels) + " bytes differ, by up to " + std::to_string(most) + ", the first at pixel (" +
           std::to_string(first % a.width) + ", " + std::to_string(first / a.width) + ")";
}

// Each of seeds 1 to 180 is rendered at the scale picked by seed % 4. The default render is
// compared with two threads and with the shared pool while all but one of its workers are held.
TEST_F(BandedFrames, RandomScenesGiveTheSameBytesOnAnyThreads) {
    const float scales[] = {1, 1.25f, 0.6f, 2.3f};
    // The shared pool with all but one of its workers held by another run.
    std::atomic<bool> release{false};
    std::atomic<std::size_t> holding{0};
    const std::size_t held = support::shared_pool_size() > 1 ? support::shared_pool_size() - 1 : 0;
    std::thread hold([&] {
        (void)support::run_items_in_shared_pool(held, [&](std::size_t) -> support::Result<void> {
            holding.fetch_add(1);
            while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return {};
        });
    });
    while (holding.load() < held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (unsigned seed = 1; seed <= 180; ++seed) {
        const Scene s = SceneMaker(seed, true, file("noise.png"), file("wide.png")).make();
        const float scale = scales[seed % 4];
        const FramePixmap alone = render_scene(s, scale);
        const FramePixmap two = render_scene(s, scale, PixelOrder::Rgba, two_threads);
        const FramePixmap busy = render_scene(s, scale, PixelOrder::Rgba, support::run_parts_in_shared_pool);
        // A size mismatch stops the test, because differences() reads b by a's indices.
        for (const auto& [name, frame] : {std::pair{"two threads", &two}, {"a busy pool", &busy}}) {
            ASSERT_EQ(frame->pixels.size(), alone.pixels.size());
            EXPECT_TRUE(frame->pixels == alone.pixels)
                << "seed " << seed << ", " << name << ": " << differences(*frame, alone);
        }
    }
    // The holding thread is released and joined before the idle pool is used, or its items would
    // still occupy the workers.
    release.store(true);
    hold.join();
    // And on the whole pool, idle.
    for (unsigned seed = 181; seed <= 200; ++seed) {
        const Scene s = SceneMaker(seed, true, file("noise.png"), file("wide.png")).make();
        EXPECT_TRUE(render_scene(s, 1.5f, PixelOrder::Rgba, support::run_parts_in_shared_pool).pixels ==
                    render_scene(s, 1.5f).pixels)
            << "seed " << seed;
    }
}

// Culling (the recording leaving out what cannot reach the frame, each band
// what cannot reach its rows) changes no byte: every paint drawn into every
// band gives the same frame, for scenes of every kind of node placed at the
// bands' edges.
TEST_F(BandedFrames, CullingChangesNoByte) {
    // near_band_edges is given the very scale the frame is drawn at, so the jitter of up to 6
    // units lands within 6 pixels of a band's cut.
    const float scales[] = {1, 1.25f, 0.6f, 2.3f};
    for (unsigned seed = 1; seed <= 120; ++seed) {
        const float scale = scales[seed % 4];
        const Scene s = SceneMaker(seed, true, file("noise.png"), file("wide.png")).near_band_edges(scale).make();
        const FramePixmap culled = render_scene(s, scale);
        const FramePixmap everything =
            renderer_raster::render_scene_culled(s, scale, PixelOrder::Rgba, {}, renderer_raster::Culling::Off);
        ASSERT_EQ(everything.pixels.size(), culled.pixels.size());
        // The frame with culling off is drawn with every paint in every band, so any paint that
        // culling drops wrongly shows as a byte difference here.
        EXPECT_TRUE(everything.pixels == culled.pixels) << "seed " << seed << ": " << differences(everything, culled);
    }
}

}  // namespace

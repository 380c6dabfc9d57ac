// Image nodes: placement, aspect, opacity paths, SVG layers and OpenRaster
// layers with their hidden names and overrides.

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "renderer_core/image_cache.hpp"
#include "renderer_core/resources.hpp"
#include "renderer_raster/png.hpp"
#include "renderer_raster/render.hpp"
#include "scene_builders.hpp"

namespace {

using namespace raster_test;
using renderer_raster::render_scene;

class ImageDrawing : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ::setenv("FONTCONFIG_FILE", QS_FIXTURES_DIR "/fonts.conf", 1);
        Resources::init();
        dir_ = std::filesystem::temp_directory_path() / ("qs-raster-image-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        // 200 × 100, all red.
        write_png("red.png", 200, 100, [](std::uint32_t, std::uint32_t) { return Px{255, 0, 0, 255}; });
        // 2 × 1: red, blue.
        write_png("pair.png", 2, 1, [](std::uint32_t x, std::uint32_t) {
            return x == 0 ? Px{255, 0, 0, 255} : Px{0, 0, 255, 255};
        });
        std::ofstream(dir_ / "shifted.svg")
            << R"(<svg xmlns="http://www.w3.org/2000/svg" xmlns:inkscape="http://www.inkscape.org/namespaces/inkscape" width="20" height="10">
<g inkscape:label="a"><rect x="0" y="0" width="10" height="10" fill="#ff0000"/></g>
<g inkscape:label="b"><rect x="10" y="0" width="10" height="10" fill="#0000ff"/></g></svg>)";
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }
    void SetUp() override { clear_image_cache(); }

    template <typename F>
    static void write_png(const std::string& name, std::uint32_t w, std::uint32_t h, F pixel) {
        FramePixmap f;
        f.width = w;
        f.height = h;
        f.pixels.resize(std::size_t(w) * h * 4);
        for (std::uint32_t y = 0; y < h; ++y) {
            for (std::uint32_t x = 0; x < w; ++x) {
                const Px p = pixel(x, y);
                std::uint8_t* d = f.pixels.data() + (std::size_t(y) * w + x) * 4;
                d[0] = std::uint8_t(p.r);
                d[1] = std::uint8_t(p.g);
                d[2] = std::uint8_t(p.b);
                d[3] = std::uint8_t(p.a);
            }
        }
        const auto png = renderer_raster::encode_frame_png(f);
        std::ofstream(dir_ / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
    }
    static std::string file(const std::string& name) { return (dir_ / name).string(); }
    static std::string fixture(const std::string& name) { return std::string(QS_FIXTURES_DIR) + "/images/" + name; }

    static inline std::filesystem::path dir_;
};

FramePixmap draw(std::vector<SceneNode> nodes, double w, double h, float scale = 1) {
    Scene s = scene(w, h);
    s.children = std::move(nodes);
    return render_scene(s, scale);
}

TEST_F(ImageDrawing, MissingImageDrawsNothingAndTheFrameGoesOn) {
    const FramePixmap f =
        draw({SceneNode{0, image(file("missing.png"), 0, 0, 10, 10)}, rect(10, 0, 10, 10, fill(blue))}, 20, 10);
    EXPECT_EQ(count_pixels(f, is_blueish), 100);
    EXPECT_EQ(at(f, 5, 5), (Px{255, 255, 255, 255}));
}

TEST_F(ImageDrawing, KeepAspectCentresTheImageInItsBox) {
    ImageNode n = image(file("red.png"), 10, 10, 100, 100);
    n.keep_aspect = true;
    FramePixmap f = draw({SceneNode{0, n}}, 120, 120);
    EXPECT_EQ(count_pixels(f, is_reddish), 100 * 50);
    EXPECT_FALSE(is_reddish(at(f, 50, 34)));
    EXPECT_TRUE(is_reddish(at(f, 50, 35)));
    EXPECT_TRUE(is_reddish(at(f, 50, 84)));
    EXPECT_FALSE(is_reddish(at(f, 50, 85)));

    n.keep_aspect = false;
    f = draw({SceneNode{0, n}}, 120, 120);
    EXPECT_EQ(count_pixels(f, is_reddish), 100 * 100);
}

TEST_F(ImageDrawing, TranslucentImagesAreRasterisedAtNodeResolution) {
    // 2 × 1 pixels in a 2 × 1 box at frame scale 10: at full opacity the
    // image is sampled bilinearly (a soft edge between red and blue); below
    // it goes through a node-unit offscreen drawn with nearest sampling
    // (a hard edge).
    auto edge = [&](double alpha) {
        ImageNode n = image(file("pair.png"), 0, 0, 2, 1);
        n.alpha = alpha;
        const FramePixmap f = draw({SceneNode{0, n}}, 2, 1, 10);
        return std::pair{at(f, 8, 5), at(f, 11, 5)};
    };
    for (double alpha : {1.0, 1.0000005}) {
        const auto [left, right] = edge(alpha);
        EXPECT_GT(left.b, 20) << alpha;  // blended across the edge
        EXPECT_GT(right.r, 20) << alpha;
    }
    for (double alpha : {0.999, 0.5}) {
        const auto [left, right] = edge(alpha);
        const int keep = int(std::lround(255 * (1 - alpha)));
        EXPECT_TRUE(near(left, {255, keep, keep, 255})) << alpha;
        EXPECT_TRUE(near(right, {keep, keep, 255, 255})) << alpha;
    }
}

TEST_F(ImageDrawing, HugeTranslucentBoxesRasteriseOnlyWhatShows) {
    // The node-unit offscreen of a 10^6 × 10^6 box would need 4 TB; only the
    // part that reaches the frame is made.
    ImageNode n = image(file("red.png"), -500000, -500000, 1e6, 1e6);
    n.alpha = 0.5;
    const FramePixmap f = draw({SceneNode{0, n}}, 40, 30, 2);
    for (auto [x, y] : {std::pair{0u, 0u}, {79u, 59u}, {40u, 30u}}) {
        EXPECT_TRUE(near(at(f, x, y), {255, 128, 128, 255})) << x << "," << y;
    }
}

TEST_F(ImageDrawing, SvgLayersFollowHiddenNamesAndOverrides) {
    // Fixture: 40 × 10, layer "left" red at 0..10, "right" green at 10..20,
    // unlabelled blue content at 20..30 that belongs to every layer.
    auto draw_layers = [&](auto tweak, float scale = 1) {
        ImageNode n = image(fixture("layers.svg"), 0, 0, 40, 10);
        tweak(n);
        return draw({SceneNode{0, n}}, 40, 10, scale);
    };
    const FramePixmap whole = draw_layers([](ImageNode&) {});
    EXPECT_TRUE(is_reddish(at(whole, 5, 5)));
    EXPECT_TRUE(near(at(whole, 15, 5), {0, 255, 0, 255}));
    EXPECT_TRUE(is_blueish(at(whole, 25, 5)));
    EXPECT_EQ(at(whole, 35, 5), (Px{255, 255, 255, 255}));

    const FramePixmap only_left = draw_layers([](ImageNode& n) { n.hidden_layers = {SharedString("right")}; });
    EXPECT_TRUE(is_reddish(at(only_left, 5, 5)));
    EXPECT_EQ(at(only_left, 15, 5), (Px{255, 255, 255, 255}));
    EXPECT_TRUE(is_blueish(at(only_left, 25, 5)));

    // Hiding every layer name (the fixture also has "hidden" and "") leaves nothing.
    const FramePixmap none = draw_layers([](ImageNode& n) {
        for (const SharedString& name : image_layer_names(n.path.view())) n.hidden_layers.push_back(name);
        EXPECT_EQ(n.hidden_layers.size(), 4u);
    });
    EXPECT_EQ(count_pixels(none, [](const Px& p) { return p.r < 250 || p.g < 250; }), 0);
}

TEST_F(ImageDrawing, LayerOverridesShiftInNodeUnitsAndScaleOpacity) {
    // Layers "a" (red, 0..10) and "b" (blue, 10..20), each at half opacity:
    // a shifted 5 units right, b 10 units right, which moves it out of the
    // 20-unit box. At frame scale 2 a unit is 2 pixels.
    auto layer = [](const char* name, double alpha, double x) {
        ImageLayer l;
        l.layer_name = SharedString(name);
        l.alpha = alpha;
        l.x = x;
        return l;
    };
    ImageNode n = image(file("shifted.svg"), 0, 0, 20, 10);
    n.layers = {layer("a", 0.5, 5), layer("b", 0.5, 10)};
    Scene s = scene(30, 10);
    s.children = {SceneNode{0, n}};
    FramePixmap f = render_scene(s, 2);
    EXPECT_EQ(at(f, 9, 10), (Px{255, 255, 255, 255}));
    EXPECT_TRUE(near(at(f, 11, 10), {255, 128, 128, 255}, 3));
    EXPECT_TRUE(near(at(f, 29, 10), {255, 128, 128, 255}, 3));
    EXPECT_EQ(at(f, 31, 10), (Px{255, 255, 255, 255}));
    EXPECT_EQ(at(f, 45, 10), (Px{255, 255, 255, 255}));  // b beyond the box: clipped below full opacity

    // Alpha 0 skips the layer.
    n.layers = {layer("a", 0, 0)};
    s.children = {SceneNode{0, n}};
    f = render_scene(s, 2);
    EXPECT_EQ(count_pixels(f, is_reddish), 0);
    EXPECT_TRUE(is_blueish(at(f, 30, 10)));
}

TEST_F(ImageDrawing, OpenRasterLayersArePlacedOnTheScaledCanvas) {
    // Fixture: canvas 40 × 30, layer "top" (2 × 2 pixels) at (10, 20), layer
    // "bottom" without pixels. Top-left pixel of "top": (255, 128, 0) at alpha 128.
    ImageNode n = image(fixture("layers.ora"), 0, 0, 40, 30);
    FramePixmap f = draw({SceneNode{0, n}}, 40, 30);
    EXPECT_TRUE(near(at(f, 10, 20), {255, 191, 127, 255}, 3));
    EXPECT_TRUE(near(at(f, 10, 21), {10, 20, 30, 255}, 3));
    EXPECT_EQ(at(f, 9, 20), (Px{255, 255, 255, 255}));
    EXPECT_EQ(at(f, 12, 20), (Px{255, 255, 255, 255}));

    // Scaled by 0.5 into a 20 × 15 box: the layer lands at (5, 10) node units.
    n = image(fixture("layers.ora"), 0, 0, 20, 15);
    f = draw({SceneNode{0, n}}, 20, 15, 4);
    auto ink = [](const Px& p) { return p.b < 250; };
    EXPECT_GT(count_pixels(f, ink), 0);
    for (std::uint32_t y = 0; y < f.height; ++y) {
        for (std::uint32_t x = 0; x < f.width; ++x) {
            if (ink(at(f, x, y))) {
                EXPECT_TRUE(x >= 18 && x < 26 && y >= 38 && y < 46) << x << "," << y;
            }
        }
    }

    n = image(fixture("layers.ora"), 0, 0, 40, 30);
    n.hidden_layers = {SharedString("top"), SharedString("bottom")};
    EXPECT_EQ(count_pixels(draw({SceneNode{0, n}}, 40, 30), ink), 0);

    ImageLayer moved;
    moved.layer_name = SharedString("top");
    moved.x = 5;
    n.hidden_layers.clear();
    n.layers = {moved};
    f = draw({SceneNode{0, n}}, 40, 30);
    EXPECT_TRUE(near(at(f, 15, 21), {10, 20, 30, 255}, 3));
}

// A frame's images are resolved once, before its bands: a band drawn after
// the cache was cleared and the file replaced or removed (as a job that
// begins meanwhile does) still shows the picture the frame began with, so no
// frame holds two versions of a file, and no band decodes it again.
TEST_F(ImageDrawing, AFramesImagesAreResolvedOnceForAllItsBands) {
    const std::string png = file("changing.png"), svg = file("changing.svg");
    const auto write_first = [&] {
        write_png("changing.png", 30, 20, [](std::uint32_t x, std::uint32_t y) {
            return Px{int(x * 8), int(y * 12), 200, 255};
        });
        std::ofstream(svg) << R"(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10">)"
                           << R"(<rect width="10" height="10" fill="#00ff00"/></svg>)";
    };
    struct Change {
        std::string name;
        std::function<void()> apply;
    };
    const std::vector<Change> changes = {
        {"replaced",
         [&] {
             write_png("changing.png", 31, 20, [](std::uint32_t, std::uint32_t) { return Px{255, 255, 0, 255}; });
             std::ofstream(svg) << R"(<svg xmlns="http://www.w3.org/2000/svg" width="12" height="10">)"
                                << R"(<rect width="12" height="10" fill="#ff00ff"/></svg>)";
         }},
        {"removed",
         [&] {
             std::filesystem::remove(png);
             std::filesystem::remove(svg);
         }},
    };
    // Both images run down the whole frame, through all of its bands.
    Scene s = scene(120, 900);
    s.children = {SceneNode{0, image(png, 0, 0, 60, 900)}, SceneNode{0, image(svg, 60, 0, 60, 900)}};
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        write_first();
        clear_image_cache();
        const FramePixmap whole = render_scene(s, 1);
        ASSERT_GT(whole.height, 2 * renderer_raster::kBandRows);
        // Another job begins after the first band: it clears the cache and
        // the file changes.
        clear_image_cache();
        std::size_t bands = 0;
        const support::PartRunner clearing = [&](std::size_t n, const std::function<void(std::size_t)>& part) {
            for (std::size_t i = 0; i < n; ++i) {
                part(i);
                ++bands;
                if (i == 0) {
                    clear_image_cache();
                    change.apply();
                }
            }
        };
        const FramePixmap drawn = render_scene(s, 1, renderer_raster::PixelOrder::Rgba, clearing);
        EXPECT_GT(bands, 2u);
        EXPECT_TRUE(drawn.pixels == whole.pixels);
        // The change itself shows in the next frame.
        clear_image_cache();
        EXPECT_FALSE(render_scene(s, 1).pixels == whole.pixels);
    }
}

}  // namespace

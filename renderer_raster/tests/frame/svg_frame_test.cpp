// SVG documents in a frame: at full opacity librsvg draws straight onto the
// frame (its blend modes meet the scene beneath, what it draws beyond its
// box is kept), band by band, the same bytes as one drawing onto one
// surface; below full opacity each distinct image is rendered once per frame
// and kept for the next frames, and a frame of many of them stays small.

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "part_runners.hpp"
#include "renderer_core/image_cache.hpp"
#include "renderer_core/resources.hpp"
#include "renderer_draw/cairo_handles.hpp"
#include "renderer_draw/svg_draw.hpp"
#include "renderer_raster/render.hpp"
#include "record/frame_recording.hpp"
#include "scene_builders.hpp"

namespace {

using namespace raster_test;
using renderer_raster::render_scene;

class SvgFrames : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ::setenv("FONTCONFIG_FILE", QS_FIXTURES_DIR "/fonts.conf", 1);
        Resources::init();
        dir_ = std::filesystem::temp_directory_path() / ("qs-raster-svg-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }
    void SetUp() override { clear_image_cache(); }

    static std::string write(const std::string& name, const std::string& text) {
        std::ofstream(dir_ / name) << text;
        return (dir_ / name).string();
    }

    static inline std::filesystem::path dir_;
};

// The scene beneath the document: a white frame with a red bar across it,
// as cairo draws it onto one surface, then the document drawn by librsvg
// under `t` (the image node's units to frame pixels).
FramePixmap drawn_directly(std::uint32_t w, std::uint32_t h, float scale, const std::string& svg_path,
                           const renderer_draw::Affine& t, double box_w, double box_h) {
    renderer_draw::CairoSurface surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(w), int(h)));
    renderer_draw::CairoContext cr(cairo_create(surface.get()));
    cairo_set_source_rgba(cr.get(), 1, 1, 1, 1);
    cairo_paint(cr.get());
    cairo_scale(cr.get(), scale, scale);
    cairo_rectangle(cr.get(), 0, 20, 400, 32);
    cairo_set_source_rgba(cr.get(), 1, 0, 0, 1);
    cairo_fill(cr.get());
    const cairo_matrix_t m{t.a, t.b, t.c, t.d, t.e, t.f};
    cairo_set_matrix(cr.get(), &m);
    const ImageResourcePtr svg = load_image(svg_path);
    const auto& content = std::get<SvgContent>(svg->content);
    EXPECT_TRUE(renderer_draw::draw_svg(*content.tree, cr.get(), box_w, box_h));
    cairo_surface_flush(surface.get());
    FramePixmap f;
    f.width = w;
    f.height = h;
    f.pixels.resize(std::size_t(w) * h * 4);
    const unsigned char* data = cairo_image_surface_get_data(surface.get());
    const int stride = cairo_image_surface_get_stride(surface.get());
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            const unsigned char* p = data + std::size_t(y) * stride + x * 4;
            std::uint8_t* d = f.pixels.data() + (std::size_t(y) * w + x) * 4;
            d[0] = p[2];
            d[1] = p[1];
            d[2] = p[0];
            d[3] = p[3];
        }
    }
    return f;
}

// The largest difference of any byte.
int most_difference(const FramePixmap& a, const FramePixmap& b) {
    int most = 0;
    for (std::size_t i = 0; i < a.pixels.size(); ++i) most = std::max(most, std::abs(int(a.pixels[i]) - int(b.pixels[i])));
    return most;
}

TEST_F(SvgFrames, OpaqueDocumentsAreLibrsvgsOwnDrawingOntoTheFrame) {
    const std::string blend = write("blend.svg", R"(<svg xmlns="http://www.w3.org/2000/svg" width="100" height="60">
<rect x="0" y="0" width="100" height="60" fill="#00ff00" style="mix-blend-mode:multiply"/>
<circle cx="50" cy="30" r="25" fill="#0000ff" style="mix-blend-mode:screen" opacity="0.7"/></svg>)");
    // Its bar reaches far beyond the 100 × 60 box on both sides.
    const std::string beyond = write("beyond.svg", R"(<svg xmlns="http://www.w3.org/2000/svg" width="100" height="60" overflow="visible">
<rect x="-80" y="10" width="300" height="12" fill="#0000ff"/>
<g opacity="0.5"><rect x="20" y="-40" width="20" height="160" fill="#ff00ff"/></g></svg>)");
    struct Case {
        const char* name;
        std::string path;
        double x, y, w, h;
        float scale;
        double rotation;
    };
    const std::vector<Case> cases = {
        {"blend", blend, 60, 5, 100, 60, 1, 0},
        {"blend, scaled, across bands", blend, 30, 0, 200, 120, 2.5f, 0},
        {"blend, turned", blend, 100, 40, 100, 60, 1.5f, 30},
        {"beyond the box", beyond, 80, 60, 100, 60, 1, 0},
        {"beyond the box, scaled, turned", beyond, 100, 50, 100, 60, 2, 20},
        {"beyond the box, stretched", beyond, 50, 30, 240, 30, 1.25f, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GroupNode g = group(c.x, c.y, c.w, c.h, {SceneNode{0, image(c.path, 0, 0, c.w, c.h)}});
        g.rotation = c.rotation;
        g.pivot_x = g.pivot_y = 0;
        const Scene s = scene(400, 200, white, {rect(0, 20, 400, 32, fill(red)), node(std::move(g))});
        const FramePixmap frame = render_scene(s, c.scale);
        const FramePixmap two = render_scene(s, c.scale, renderer_raster::PixelOrder::Rgba, two_threads);
        EXPECT_TRUE(frame.pixels == two.pixels);
        const float th = float(c.rotation) * 0.017453292f;
        // The walker's composition: the frame's scale, then the group's.
        const renderer_draw::Affine t =
            renderer_draw::Affine::scale(c.scale, c.scale) *
            (renderer_draw::Affine::translate(float(c.x), float(c.y)) * renderer_draw::Affine::rotate(th));
        const FramePixmap direct = drawn_directly(frame.width, frame.height, c.scale, c.path, t, c.w, c.h);
        ASSERT_EQ(direct.pixels.size(), frame.pixels.size());
        // A band's clip rounds an edge of a turned document by two levels at most.
        EXPECT_LE(most_difference(frame, direct), c.rotation == 0 ? 0 : 2);
    }
}

// A translucent image's offscreen is rendered once for all the nodes that
// show it alike, kept for the next frame while its file, box and opacity
// stay, and let go of when the image cache is cleared.
TEST_F(SvgFrames, TranslucentImagesAreRenderedOncePerFrameAndKept) {
    const std::string icon = write("icon.svg", R"(<svg xmlns="http://www.w3.org/2000/svg" width="20" height="20">
<circle cx="10" cy="10" r="8" fill="#0080ff" opacity="0.6"/></svg>)");
    Scene s = scene(400, 300);
    for (int i = 0; i < 40; ++i) s.children.push_back(SceneNode{0, image(icon, (i % 10) * 40, (i / 10) * 70, 30, 30, 0.5)});
    s.children.push_back(SceneNode{0, image(icon, 0, 0, 31, 30, 0.5)});  // another box
    s.children.push_back(SceneNode{0, image(icon, 0, 0, 30, 30, 0.25)});  // another opacity
    const auto offscreens = [&] {
        renderer_raster::FrameRecording r;
        std::vector<std::size_t> order(s.children.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        renderer_raster::record_nodes(s.children, order, 1, 400, 300, r);
        renderer_raster::prepare_offscreens(std::span(&r, 1), 400, 300, {});
        // Held, not just their addresses: a freed offscreen's address may be
        // given to the next one.
        std::vector<std::shared_ptr<const renderer_raster::ImageOffscreen>> out;
        for (const auto& svg : r.svgs) out.push_back(svg.offscreen);
        return out;
    };
    const auto first = offscreens();
    ASSERT_EQ(first.size(), 42u);
    for (std::size_t i = 0; i < 40; ++i) {
        ASSERT_NE(first[i], nullptr);
        EXPECT_EQ(first[i], first[0]) << i;
        EXPECT_EQ(first[i]->plan.width, 30);
    }
    EXPECT_NE(first[40], first[0]);
    EXPECT_NE(first[41], first[0]);
    EXPECT_NE(first[40], first[41]);
    // The next frame takes the same pixels; after a clear they are made again.
    EXPECT_EQ(offscreens(), first);
    const FramePixmap kept = render_scene(s, 1);
    clear_image_cache();
    const auto again = offscreens();
    EXPECT_NE(again[0], first[0]);
    EXPECT_TRUE(render_scene(s, 1).pixels == kept.pixels);
}

// What one frame holds of its offscreens is bounded: images beyond the
// bound are rendered band by band, to the same pixels.
TEST_F(SvgFrames, AFrameHoldsItsOffscreensWithinItsBound) {
    const std::string doc = write("plain.svg", R"(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10">
<rect x="0" y="0" width="10" height="10" fill="#0000ff"/></svg>)");
    // 40 boxes of 8 MB each, each a unit wider than the last.
    Scene s = scene(2000, 1000);
    for (int i = 0; i < 40; ++i) s.children.push_back(SceneNode{0, image(doc, 0, 0, 2000 + i, 1000, 0.05)});
    renderer_raster::FrameRecording r;
    std::vector<std::size_t> order(s.children.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    renderer_raster::record_nodes(s.children, order, 1, 2000, 1000, r);
    renderer_raster::prepare_offscreens(std::span(&r, 1), 2000, 1000, {});
    std::size_t held = 0, prepared = 0;
    for (const auto& svg : r.svgs) {
        if (!svg.offscreen) continue;
        ++prepared;
        held += svg.offscreen->plan.bytes;
    }
    EXPECT_LE(held, renderer_raster::kFrameOffscreenBytes);
    EXPECT_GT(prepared, 0u);
    EXPECT_LT(prepared, 40u);
    r = {};
    const FramePixmap f = render_scene(s, 1);
    EXPECT_TRUE(f.pixels == render_scene(s, 1, renderer_raster::PixelOrder::Rgba, two_threads).pixels);
    // Forty layers of 5 % blue over white, each where the one before left it.
    double white = 255;
    for (int i = 0; i < 40; ++i) white -= std::round(white * 0.05);
    for (auto [x, y] : {std::pair{10u, 10u}, {1000u, 500u}, {1990u, 990u}})
        EXPECT_TRUE(near(at(f, x, y), {int(white), int(white), 255, 255}, 8)) << x << "," << y;
}

// Hundreds of nodes of one document covering the frame, opaque and a
// hair below opaque, hold far less than a frame's worth each.
TEST_F(SvgFrames, ManyNodesOfOneDocumentStaySmall) {
    const std::string doc = write("cover.svg", R"(<svg xmlns="http://www.w3.org/2000/svg" width="192" height="108">
<rect x="0" y="0" width="192" height="108" fill="#204080" opacity="0.02"/>
<circle cx="96" cy="54" r="40" fill="#ff8000" opacity="0.03"/></svg>)");
    for (double alpha : {1.0, 0.999}) {
        SCOPED_TRACE(alpha);
        Scene s = scene(960, 540);
        for (int i = 0; i < 400; ++i) s.children.push_back(SceneNode{0, image(doc, 0, 0, 960, 540, alpha)});
        const FramePixmap f = render_scene(s, 1, renderer_raster::PixelOrder::Rgba, two_threads);
        EXPECT_FALSE(at(f, 480, 270) == (Px{255, 255, 255, 255}));
    }
    rusage usage{};
    ASSERT_EQ(getrusage(RUSAGE_SELF, &usage), 0);
    // An offscreen of the frame held per node would be 800 MiB.
    EXPECT_LT(usage.ru_maxrss, 400L * 1024);  // KiB
}

}  // namespace

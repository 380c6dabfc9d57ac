// Frame sizes, background, letterboxing, the caller's buffer and tiling.

#include <sys/resource.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "renderer_draw/cairo_handles.hpp"
#include "renderer_raster/png.hpp"
#include "renderer_raster/render.hpp"
#include "part_runners.hpp"
#include "scene_builders.hpp"

namespace {

using namespace raster_test;
using renderer_raster::render_into_buffer;
using renderer_raster::render_scene;
using renderer_raster::render_scene_letterboxed;
using renderer_raster::RenderError;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

struct SizeCase {
    double width, height;
    float scale;
    std::uint32_t want_w, want_h;
};

TEST(RenderScene, FrameSizeFollowsSceneSizeAndScale) {
    const SizeCase cases[] = {
        {300, 200, 1, 300, 200},     {300, 200, 0.5f, 150, 100}, {300, 200, 0.01f, 3, 2},
        {2, 2, 1.25f, 3, 3},         {0.4, 5, 1, 1, 5},          {-10, 5, 1, 1, 5},
        {nan, 5, 1, 1, 5},           {10, 5, std::nanf(""), 1, 1}, {1, 100000, 1, 1, 100000},
    };
    for (const auto& c : cases) {
        const FramePixmap f = render_scene(scene(c.width, c.height), c.scale);
        EXPECT_EQ(f.width, c.want_w) << c.width << "x" << c.height << " at " << c.scale;
        EXPECT_EQ(f.height, c.want_h) << c.width << "x" << c.height << " at " << c.scale;
        EXPECT_EQ(f.pixels.size(), std::size_t(f.width) * f.height * 4);
    }
}

TEST(RenderScene, OversizedFramesFailWithTheirMessage) {
    const std::pair<double, double> sizes[] = {
        {1e9, 1},                                       // wider than the row limit
        {std::numeric_limits<double>::infinity(), 1},
        {20000, 20000},                                 // above the pixel cap, not the width limit
        {1, 1e12},                                      // a tall frame that would exhaust memory
    };
    for (auto [w, h] : sizes) {
        try {
            (void)render_scene(scene(w, h), 1);
            ADD_FAILURE() << w << "x" << h << " rendered";
        } catch (const RenderError& e) {
            if (w <= double(renderer_raster::max_frame_width) && w * h > double(renderer_raster::max_frame_pixels))
                EXPECT_TRUE(std::string(e.what()).starts_with("invalid scene dimensions: ") &&
                            std::string(e.what()).ends_with(" is more than the 268435456 (2^28) pixels of a frame"))
                    << e.what();
            else
                EXPECT_STREQ(e.what(), "invalid scene dimensions");
        }
    }
}

// Limits this process's address space to what it uses now plus `headroom`
// bytes, renders, and exits 0 when the render failed with `message` (or,
// without one, when it succeeded).
[[noreturn]] void render_under_memory_limit(const Scene& s, std::size_t headroom, const char* message) {
    std::ifstream status("/proc/self/status");
    std::size_t vm_kib = 0;
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmSize:", 0) == 0) vm_kib = std::stoul(line.substr(7));
    }
    const rlim_t limit = rlim_t(vm_kib) * 1024 + headroom;
    const rlimit lim{limit, limit};
    if (vm_kib == 0 || setrlimit(RLIMIT_AS, &lim) != 0) std::_Exit(4);
    try {
        (void)render_scene(s, 1);
    } catch (const RenderError& e) {
        std::_Exit(message && std::string(e.what()) == message ? 0 : 2);
    } catch (...) {
        std::_Exit(3);
    }
    std::_Exit(message ? 1 : 0);
}

TEST(RenderSceneDeathTest, RunningOutOfMemoryIsARenderFailure) {
    // A frame below the pixel cap whose buffer cannot be allocated. A
    // sanitizer's operator new ends the process where the real one throws
    // std::bad_alloc, so only its plain allocations (pixman's) are tried there.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_EXIT(render_under_memory_limit(scene(16000, 16000), 256u << 20, "invalid scene dimensions"),
                ::testing::ExitedWithCode(0), "");
#endif
    // A frame with a clipped group: its offscreen holds one band, so the
    // frame draws with little more memory than its own...
    GroupNode g = group(0, 0, 8000, 8000, {rect(0, 0, 8000, 8000, fill(red))});
    g.clip_w = 0.9;
    Scene clipped = scene(8000, 8000);
    clipped.children.push_back(SceneNode{0, g});
    const std::size_t frame_bytes = std::size_t(8000) * 8000 * 4;
    EXPECT_EXIT(render_under_memory_limit(clipped, frame_bytes + (48u << 20), nullptr), ::testing::ExitedWithCode(0), "");
    // ...and where not even that is left, the offscreen is the failure.
    EXPECT_EXIT(render_under_memory_limit(clipped, frame_bytes + (1u << 20), "offscreen pixmap"),
                ::testing::ExitedWithCode(0), "");
}

TEST(RenderScene, BackgroundIsSetNotBlended) {
    const std::pair<Color, Px> cases[] = {
        {{1, 0, 0, 0.5f}, {128, 0, 0, 128}},
        {{1.2f, 0, 0, 1}, {0, 0, 0, 255}},
        {{std::nanf(""), 0, 0, 1}, {0, 0, 0, 255}},
        {{0.3f, 0.6f, 0.9f, 0}, {0, 0, 0, 0}},
        {{0.2f, 0.4f, 0.6f, 1}, {51, 102, 153, 255}},
    };
    for (const auto& [color, want] : cases) {
        const FramePixmap f = render_scene(scene(4, 3, color), 1);
        for (std::uint32_t y = 0; y < 3; ++y) {
            for (std::uint32_t x = 0; x < 4; ++x) EXPECT_EQ(at(f, x, y), want);
        }
    }
}

TEST(RenderScene, TallAndWideFramesRenderAcrossTiles) {
    // Taller than a cairo surface may be: drawn in tiles, seamlessly.
    Scene tall = scene(1, 100000, white);
    tall.children.push_back(rect(0, 30000, 1, 40000, fill(red)));
    tall.children.push_back(rect(0, 99990, 1, 10, fill(blue)));
    const FramePixmap f = render_scene(tall, 1);
    ASSERT_EQ(f.height, 100000u);
    EXPECT_EQ(at(f, 0, 29999), (Px{255, 255, 255, 255}));
    for (std::uint32_t y : {30000u, 32766u, 32767u, 65533u, 65534u, 69999u}) {  // across both tile seams
        EXPECT_EQ(at(f, 0, y), (Px{255, 0, 0, 255})) << y;
    }
    EXPECT_EQ(at(f, 0, 70000), (Px{255, 255, 255, 255}));
    EXPECT_EQ(at(f, 0, 99989), (Px{255, 255, 255, 255}));
    EXPECT_EQ(at(f, 0, 99999), (Px{0, 0, 255, 255}));
    EXPECT_EQ(count_pixels(f, is_reddish), 40000);

    Scene wide = scene(40000, 2, white);
    wide.children.push_back(ellipse(30000, 0, 8000, 2, fill(blue)));
    const FramePixmap w = render_scene(wide, 1);
    ASSERT_EQ(w.width, 40000u);
    EXPECT_TRUE(is_blueish(at(w, 32767, 1)));
    EXPECT_TRUE(is_blueish(at(w, 32768, 0)));
    EXPECT_EQ(at(w, 29990, 1), (Px{255, 255, 255, 255}));
}

// Bands drawn in any order, on any thread, give the frame drawn whole: shapes,
// translucent curves and strokes and a clipped group all cross band seams.
TEST(RenderScene, BandsOnOtherThreadsGiveTheSamePixels) {
    Scene s = scene(203, 157, white);
    auto translucent = [](Color c, double alpha, double width) {
        renderer_core::ShapeStyle st = fill(c, alpha);
        st.stroke_color = Color{0, 0, 0, 1};
        st.stroke_width = width;
        return st;
    };
    for (int i = 0; i < 12; ++i) {
        const double x = -20 + 19.37 * i, y = 3.3 + 11.1 * i;
        s.children.push_back(ellipse(x, y, 60.5, 45.25, translucent(Color{0.9f, 0.2f, 0.1f * float(i % 10), 1}, 0.55, 2)));
        s.children.push_back(rect(y, x, 33.3, 70.7, translucent(blue, 0.4, 3)));
    }
    s.children.push_back(node(group(10.5, 20.25, 120, 90, {ellipse(-30, -30, 200, 150, translucent(green, 0.7, 0))})));
    for (float scale : {1.25f, 3.0f}) {
        const FramePixmap alone = render_scene(s, scale);
        ASSERT_GT(alone.height, 2 * renderer_raster::kBandRows);
        const FramePixmap banded = render_scene(s, scale, renderer_raster::PixelOrder::Rgba, raster_test::two_threads);
        ASSERT_EQ(banded.width, alone.width);
        ASSERT_EQ(banded.height, alone.height);
        EXPECT_TRUE(banded.pixels == alone.pixels) << "scale " << scale;
    }
}

// A frame kept in the drawing's byte order holds the same pixels with red
// and blue swapped, and encodes to the same file.
TEST(RenderScene, DrawingByteOrderHoldsTheSamePixels) {
    Scene s = scene(97, 61, Color{0.2f, 0.4f, 0.9f, 0.5f});
    s.children.push_back(ellipse(10, 5, 60, 40, fill(Color{0.9f, 0.3f, 0.1f, 1}, 0.6)));
    s.children.push_back(rect(40, 20, 50, 30, fill(Color{0.1f, 0.8f, 0.2f, 1}, 1)));
    const FramePixmap rgba = render_scene(s, 1);
    const FramePixmap bgra = render_scene(s, 1, renderer_raster::PixelOrder::Bgra);
    const FramePixmap banded = render_scene(s, 2.5f, renderer_raster::PixelOrder::Bgra, raster_test::two_threads);
    const FramePixmap rgba_large = render_scene(s, 2.5f);
    EXPECT_EQ(rgba.order, renderer_raster::PixelOrder::Rgba);
    for (const auto& [f, expected] : {std::pair{&bgra, &rgba}, {&banded, &rgba_large}}) {
        EXPECT_EQ(f->order, renderer_raster::PixelOrder::Bgra);
        ASSERT_EQ(f->pixels.size(), expected->pixels.size());
        const auto& want = expected->pixels;
        for (std::size_t i = 0; i < want.size(); i += 4) {
            const Px swapped{f->pixels[i + 2], f->pixels[i + 1], f->pixels[i], f->pixels[i + 3]};
            ASSERT_EQ(swapped, (Px{want[i], want[i + 1], want[i + 2], want[i + 3]})) << "pixel " << i / 4;
        }
        EXPECT_EQ(renderer_raster::encode_frame_png(*f), renderer_raster::encode_frame_png(*expected));
    }
}

TEST(Letterbox, CentresTheScaledFrameOnBlack) {
    Scene s = scene(300, 200, white);
    const FramePixmap f = render_scene_letterboxed(s, 1920, 1080);
    ASSERT_EQ(f.width, 1920u);
    ASSERT_EQ(f.height, 1080u);
    for (std::uint32_t y : {0u, 539u, 1079u}) {
        EXPECT_EQ(at(f, 0, y), (Px{0, 0, 0, 255}));
        EXPECT_EQ(at(f, 149, y), (Px{0, 0, 0, 255}));
        EXPECT_EQ(at(f, 150, y), (Px{255, 255, 255, 255}));
        EXPECT_EQ(at(f, 1769, y), (Px{255, 255, 255, 255}));
        EXPECT_EQ(at(f, 1770, y), (Px{0, 0, 0, 255}));
        EXPECT_EQ(at(f, 1919, y), (Px{0, 0, 0, 255}));
    }
}

TEST(Letterbox, OddDifferenceWidensTheLowerBarAndKeepsPremultipliedColour) {
    // A 1 x 1 scene in 4 x 2: the frame is 2 x 2 at (1, 0). Its translucent red
    // lands on black as the premultiplied bytes, made opaque.
    Scene s = scene(1, 1, Color{1, 0, 0, 0.5f});
    const FramePixmap f = render_scene_letterboxed(s, 5, 2);
    ASSERT_EQ(f.width, 5u);
    EXPECT_EQ(at(f, 0, 0), (Px{0, 0, 0, 255}));
    EXPECT_EQ(at(f, 1, 0), (Px{128, 0, 0, 255}));
    EXPECT_EQ(at(f, 2, 1), (Px{128, 0, 0, 255}));
    EXPECT_EQ(at(f, 3, 0), (Px{0, 0, 0, 255}));
    EXPECT_EQ(at(f, 4, 0), (Px{0, 0, 0, 255}));
}

TEST(Letterbox, ExactSizeIsReturnedUnchanged) {
    Scene s = scene(64, 36, Color{0, 0, 1, 0.5f});
    const FramePixmap f = render_scene_letterboxed(s, 64, 36);
    EXPECT_EQ(at(f, 10, 10), (Px{0, 0, 128, 128}));
}

TEST(Letterbox, FrameLargerThanTargetCopiesOnlyTheIntersection) {
    // Negative sizes give a negative scale; the frame then comes out taller
    // than the target and must be cut, not written out of bounds.
    Scene s = scene(-10, -1000, red);
    const FramePixmap f = render_scene_letterboxed(s, 100, 100);
    ASSERT_EQ(f.width, 100u);
    ASSERT_EQ(f.height, 100u);
    EXPECT_EQ(f.pixels.size(), 100u * 100u * 4u);
    EXPECT_EQ(at(f, 50, 50), (Px{255, 0, 0, 255}));
}

TEST(Letterbox, InvalidTargetsFail) {
    const std::pair<std::uint32_t, std::uint32_t> targets[] = {{0, 100}, {100, 0}, {536870912, 1}, {20000, 20000}};
    for (auto [w, h] : targets) {
        try {
            (void)render_scene_letterboxed(scene(300, 200), w, h);
            ADD_FAILURE() << w << "x" << h << " rendered";
        } catch (const RenderError& e) {
            if (std::uint64_t(w) * h > renderer_raster::max_frame_pixels)
                EXPECT_EQ(std::string(e.what()), "invalid target resolution: " + std::to_string(w) + "x" +
                                                     std::to_string(h) +
                                                     " is more than the 268435456 (2^28) pixels of a frame");
            else
                EXPECT_STREQ(e.what(), "invalid target resolution") << w << "x" << h;
        }
    }
}

TEST(RenderIntoBuffer, WritesXrgbWordsIntoAsMuchBufferAsThereIs) {
    Scene s = scene(4, 2, Color{1, 128.0f / 255.0f, 0, 1});
    std::vector<std::uint32_t> shorter(5, 0xDEADBEEF);
    render_into_buffer(s, 4, 2, shorter);
    for (std::uint32_t w : shorter) EXPECT_EQ(w, 0x00FF8000u);

    std::vector<std::uint32_t> longer(10, 0xDEADBEEF);
    render_into_buffer(s, 4, 2, longer);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(longer[i], 0x00FF8000u);
    EXPECT_EQ(longer[8], 0xDEADBEEFu);
    EXPECT_EQ(longer[9], 0xDEADBEEFu);

    Scene translucent = scene(1, 1, Color{1, 0, 0, 0.5f});
    std::vector<std::uint32_t> one(1);
    render_into_buffer(translucent, 1, 1, one);
    EXPECT_EQ(one[0], 0x00800000u);
}

}  // namespace

TEST(RenderIntoBuffer, BandsOnOtherThreadsGiveTheSameWords) {
    Scene s = scene(203, 157, Color{0.3f, 0.6f, 0.9f, 0.7f});
    for (int i = 0; i < 9; ++i) {
        s.children.push_back(ellipse(-15 + 23.1 * i, 4.5 + 15.2 * i, 50.5, 41.25, fill(Color{0.9f, 0.2f, 0.4f, 1}, 0.6)));
        s.children.push_back(rect(7.7 * i, 150 - 17.3 * i, 40.3, 22.7, fill(blue, 0.45)));
    }
    struct Case {
        std::uint32_t w, h;
        std::size_t buffer;  // words
    } cases[] = {
        {203, 157, 203 * 157},      // no letterbox
        {400, 157, 400 * 157},      // bars left and right
        {203, 500, 203 * 500},      // bars above and below
        {401, 301, 1000},           // a buffer shorter than the frame
        {97, 61, 97 * 61 + 9},      // a longer one, one band
    };
    for (const auto& c : cases) {
        std::vector<std::uint32_t> whole(c.buffer, 0xDEADBEEF), banded(c.buffer, 0xDEADBEEF);
        render_into_buffer(s, c.w, c.h, whole);
        render_into_buffer(s, c.w, c.h, banded, raster_test::two_threads);
        EXPECT_TRUE(banded == whole) << c.w << "x" << c.h;
    }
}

// Drawn in its place in the buffer, a frame gives the words of the
// letterboxed frame: every word written, bars black, colours as on black.
TEST(RenderIntoBuffer, GivesTheLetterboxedFrameAsWords) {
    Scene s = scene(203, 157, Color{0.3f, 0.6f, 0.9f, 0.7f});
    for (int i = 0; i < 9; ++i) {
        s.children.push_back(ellipse(-15 + 23.1 * i, 4.5 + 15.2 * i, 50.5, 41.25, fill(Color{0.9f, 0.2f, 0.4f, 1}, 0.6)));
        s.children.push_back(rect(7.7 * i, 150 - 17.3 * i, 40.3, 22.7, fill(blue, 0.45)));
    }
    const std::pair<std::uint32_t, std::uint32_t> targets[] = {
        {203, 157}, {406, 314}, {400, 157}, {401, 157}, {203, 500}, {203, 501}, {97, 61}, {1, 1}, {1000, 70},
    };
    for (auto [w, h] : targets) {
        for (const support::PartRunner& parts : {support::PartRunner{}, support::PartRunner(raster_test::two_threads)}) {
            const FramePixmap expected = render_scene_letterboxed(s, w, h, renderer_raster::PixelOrder::Bgra);
            std::vector<std::uint32_t> words(std::size_t(w) * h, 0xDEADBEEF);
            render_into_buffer(s, w, h, words, parts);
            for (std::size_t i = 0; i < words.size(); ++i) {
                std::uint32_t e;
                std::memcpy(&e, expected.pixels.data() + i * 4, 4);
                ASSERT_EQ(words[i], e & 0x00FFFFFFu) << w << "x" << h << ", word " << i;
            }
        }
    }
    // Wider than the target, as negative sizes can make it: cut, not drawn in place.
    Scene wide = scene(-40, -10, Color{0, 1, 0, 1});
    const FramePixmap cut = render_scene_letterboxed(wide, 20, 30, renderer_raster::PixelOrder::Bgra);
    std::vector<std::uint32_t> words(20 * 30, 0xDEADBEEF);
    render_into_buffer(wide, 20, 30, words);
    for (std::size_t i = 0; i < words.size(); ++i) {
        std::uint32_t e;
        std::memcpy(&e, cut.pixels.data() + i * 4, 4);
        ASSERT_EQ(words[i], e & 0x00FFFFFFu) << "word " << i;
    }
}

TEST(RenderScene, ARecycledFrameStartsAsTheNewBackground) {
    Scene busy = scene(120, 80, white);
    busy.children.push_back(rect(0, 0, 120, 80, fill(blue, 1)));
    Scene plain = scene(100, 60, Color{0, 1, 0, 0.5f});
    // Larger, equal and smaller frames after one handed back.
    for (float scale : {1.0f, 1.2f, 0.5f}) {
        FramePixmap used = render_scene(busy, 1.2f);
        renderer_raster::recycle_frame(std::move(used));
        EXPECT_TRUE(used.pixels.empty());
        const FramePixmap next = render_scene(plain, scale);
        ASSERT_EQ(next.pixels.size(), std::size_t(next.width) * next.height * 4);
        for (std::size_t i = 0; i < next.pixels.size(); i += 4)
            ASSERT_EQ((Px{next.pixels[i], next.pixels[i + 1], next.pixels[i + 2], next.pixels[i + 3]}), (Px{0, 128, 0, 128}))
                << "scale " << scale << ", pixel " << i / 4;
    }
}

namespace {

// A stroked cubic many bands tall, opaque and translucent, thin and wide:
// each band strokes only the pieces of it that can reach its rows, and the
// bands meet without a gap or a seam: the frame is cairo's curve stroked
// whole but for the pieces' own flattening (a few levels on an edge).
using renderer_draw::CairoContext;
using renderer_draw::CairoSurface;

TEST(RenderScene, CurvesTallerThanABandMatchTheCurveStrokedWhole) {
    struct Case {
        double width, alpha;
    } cases[] = {{1.5, 1}, {7, 1}, {3, 0.6}, {24, 0.8}};
    for (const auto& c : cases) {
        Scene s = scene(300, 900, white);
        renderer_core::ShapeStyle st;
        st.stroke_color = Color{0.1f, 0.3f, 0.8f, 1};
        st.stroke_width = c.width;
        st.alpha = c.alpha;
        // From (20, 880) to (280, 15); the controls are relative to the ends.
        s.children.push_back(path({renderer_core::PathMove{0, 20, 880},
                                   renderer_core::PathCubic{0, 280, 15, 400, -300, -450, 600}},
                                  st));
        const FramePixmap frame = render_scene(s, 1, renderer_raster::PixelOrder::Bgra);
        ASSERT_GT(frame.height, 8 * renderer_raster::kBandRows);

        std::vector<std::uint8_t> whole(frame.pixels.size());
        CairoSurface surface(cairo_image_surface_create_for_data(whole.data(), CAIRO_FORMAT_ARGB32, 300, 900, 300 * 4));
        CairoContext cr(cairo_create(surface.get()));
        cairo_set_source_rgb(cr.get(), 1, 1, 1);
        cairo_paint(cr.get());
        cairo_move_to(cr.get(), 20, 880);
        cairo_curve_to(cr.get(), 20 + 400, 880 - 300, 280 - 450, 15 + 600, 280, 15);
        cairo_set_line_width(cr.get(), c.width);
        cairo_set_line_cap(cr.get(), CAIRO_LINE_CAP_BUTT);
        cairo_set_line_join(cr.get(), CAIRO_LINE_JOIN_MITER);
        cairo_set_miter_limit(cr.get(), 4);
        cairo_set_source_rgba(cr.get(), 0.1, 0.3, 0.8, c.alpha);
        cairo_stroke(cr.get());
        cairo_surface_flush(surface.get());

        int most = 0;
        std::size_t inked = 0;
        for (std::size_t i = 0; i < whole.size(); ++i) {
            most = std::max(most, std::abs(int(whole[i]) - int(frame.pixels[i])));
            if (i % 4 == 0 && whole[i] != 255) ++inked;
        }
        EXPECT_GT(inked, 900u) << "width " << c.width;
        EXPECT_LE(most, 12) << "width " << c.width << ", alpha " << c.alpha;
    }
}

}  // namespace

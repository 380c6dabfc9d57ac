// The raster memory owner: memory that cannot be had at any site fails the
// frame (never a frame with a paint missing), and what is kept between
// frames stays within the one bound over the process whatever the frames.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "paint/image_offscreen.hpp"
#include "memory/kept_memory.hpp"
#include "memory/offscreen_memory.hpp"
#include "support/parallel.hpp"
#include "memory/raster_memory.hpp"
#include "renderer_core/image_cache.hpp"
#include "renderer_core/resources.hpp"
#include "renderer_raster/png.hpp"
#include "renderer_raster/render.hpp"
#include "scene_builders.hpp"

namespace {

using namespace raster_test;
using renderer_raster::kept_raster_bytes;
using renderer_raster::MemorySite;
using renderer_raster::refuse_memory_once;
using renderer_raster::release_recycled_frames;
using renderer_raster::RenderError;

// Drawn on the shared pool, whose runs carry a part's error back to the caller.

// A text node of one stroked span.
SceneNode stroked_text(double x, double y, const std::string& text) {
    TextSpan span = fixture_span(text, 14, green, 0.8);
    span.style.stroke_color = Inheritable<std::optional<Color>>::Value(blue);
    TextNode t;
    t.x = x;
    t.y = y;
    t.children = {TextChild{std::move(span)}};
    return SceneNode{0, std::move(t)};
}

// A scene of 200 × 150 whose paints take memory at every site: a clip group
// holding a translucent curved fill (a coverage mask) and glyphs, translucent
// and opaque raster images and SVG documents, glyphs across bands, and
// enough nodes to be walked in chunks.
Scene every_site_scene() {
    Scene s = scene(200, 150);
    GroupNode clipped = group(10, 10, 80, 80, {ellipse(0, 0, 80, 80, fill(red, 0.5)), rect(5, 5, 20, 20, fill(blue)),
                                               stroked_text(2, 30, "Quill\nspar")});
    clipped.clip_x = 0.1;
    clipped.clip_w = 0.8;
    s.children.push_back(node(std::move(clipped)));
    s.children.push_back(SceneNode{0, image(QS_FIXTURES_DIR "/images/blue_20x10.png", 100, 10, 60, 30, 0.6)});
    s.children.push_back(SceneNode{0, image(QS_FIXTURES_DIR "/images/blue_20x10.png", 100, 45, 60, 30, 1)});
    s.children.push_back(SceneNode{0, image(QS_FIXTURES_DIR "/images/layers.svg", 10, 95, 80, 40, 0.7)});
    s.children.push_back(SceneNode{0, image(QS_FIXTURES_DIR "/images/layers.svg", 100, 95, 80, 40, 1)});
    for (int i = 0; i < 40; ++i) s.children.push_back(rect(2 + 4 * i, 140, 3, 6, fill(green, 0.8)));
    s.children.push_back(stroked_text(60, 20, "band\nedges\nglyphs"));
    return s;
}

// Translucent images only, one of them placed twice: their offscreens are
// all the frame's own (rendered before the bands, the shared one once).
Scene translucent_images_scene() {
    Scene s = scene(200, 150);
    for (double x : {10.0, 110.0})
        s.children.push_back(SceneNode{0, image(QS_FIXTURES_DIR "/images/blue_20x10.png", x, 10, 60, 30, 0.6)});
    s.children.push_back(SceneNode{0, image(QS_FIXTURES_DIR "/images/layers.svg", 10, 60, 160, 80, 0.7)});
    return s;
}

std::vector<std::uint8_t> draw(const Scene& s) {
    return renderer_raster::render_frame_png(s, {.scale = 1.5f}, support::run_parts_in_shared_pool);
}

class RasterMemory : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ::setenv("FONTCONFIG_FILE", QS_FIXTURES_DIR "/fonts.conf", 1);
        Resources::init();
    }
    void TearDown() override {
        for (int site = 0; site < int(MemorySite::Count); ++site) refuse_memory_once(MemorySite(site), -1);
        renderer_raster::bound_kept_raster_memory(SIZE_MAX);
        release_recycled_frames();
    }
};

TEST_F(RasterMemory, MemoryRefusedAtAnySiteFailsTheFrameAndNoPaintGoesMissing) {
    const Scene s = every_site_scene();
    const std::vector<std::uint8_t> whole = draw(s);
    const struct {
        MemorySite site;
        const char* name;
    } sites[] = {{MemorySite::Frame, "frame"},         {MemorySite::Recording, "recording"},
                 {MemorySite::Scratch, "scratch"},     {MemorySite::Offscreen, "offscreen"},
                 {MemorySite::Coverage, "coverage"},   {MemorySite::Encoder, "encoder"}};
    for (const auto& [site, name] : sites) {
        int failed = 0;
        // The nth taking refused, for every taking the frame makes there
        // (and a few more, which the frame never reaches).
        for (int nth = 0; nth < 40; ++nth) {
            // Kept memory or fresh, the same rule: half the runs from each.
            if (nth % 2) release_recycled_frames();
            refuse_memory_once(site, nth);
            try {
                EXPECT_EQ(draw(s), whole) << name << " refused at taking " << nth << ": a paint went missing";
            } catch (const RenderError&) {
                ++failed;
            }
            refuse_memory_once(site, -1);
        }
        EXPECT_GT(failed, 0) << "the frame never takes memory at the " << name << " site";
        EXPECT_LT(failed, 40) << name;
        EXPECT_EQ(draw(s), whole) << "after refusals at the " << name << " site";
    }
}

TEST_F(RasterMemory, OffscreenMemoryRefusedBeforeTheBandsFailsTheFrame) {
    const Scene s = translucent_images_scene();
    const std::vector<std::uint8_t> whole = draw(s);
    int failed = 0;
    for (int nth = 0; nth < 8; ++nth) {
        // Fresh: none of the images' offscreens kept from the frame before.
        release_recycled_frames();
        refuse_memory_once(MemorySite::Offscreen, nth);
        try {
            EXPECT_EQ(draw(s), whole) << "offscreen refused at taking " << nth << ": an image went missing";
        } catch (const RenderError&) {
            ++failed;
        }
        refuse_memory_once(MemorySite::Offscreen, -1);
    }
    // Two offscreens, the shared image's and the document's, taken once each.
    EXPECT_EQ(failed, 2);
    // Kept from the frame before, the offscreens take no memory again.
    (void)draw(s);
    refuse_memory_once(MemorySite::Offscreen, 0);
    EXPECT_EQ(draw(s), whole);
    refuse_memory_once(MemorySite::Offscreen, -1);
    // What they keep counts in the process's bound: with the kept blocks let
    // go, the rendered images still hold their bytes there.
    renderer_raster::release_offscreens();
    const std::size_t with_images = kept_raster_bytes().bytes();
    renderer_raster::release_kept_offscreens();
    renderer_raster::release_offscreens();
    EXPECT_LT(kept_raster_bytes().bytes(), with_images);
}

TEST_F(RasterMemory, KeptMemoryStaysWithinItsBoundOverFramesOfGrowingAndShrinkingSizes) {
    const std::size_t bound = kept_raster_bytes().bound();
    Scene s = every_site_scene();
    std::size_t most = 0;
    // Frames up to 30 MiB: a few of them and their encoders fill the bound.
    for (float scale : {1.0f, 4.0f, 12.0f, 16.0f, 2.0f, 14.0f, 0.5f, 10.0f, 8.0f, 1.0f, 15.0f, 3.0f}) {
        auto frame = renderer_raster::render_scene(s, scale, renderer_raster::PixelOrder::Rgba, support::run_parts_in_shared_pool);
        auto other = renderer_raster::render_scene(s, scale / 2, renderer_raster::PixelOrder::Rgba, support::run_parts_in_shared_pool);
        (void)renderer_raster::encode_frame_png(frame);
        renderer_raster::recycle_frame(std::move(frame));
        renderer_raster::recycle_frame(std::move(other));
        most = std::max(most, kept_raster_bytes().bytes());
        EXPECT_LE(kept_raster_bytes().bytes(), bound) << "after frames at scale " << scale;
    }
    EXPECT_GT(most, std::size_t{32} << 20) << "the frames kept too little to test the bound";

    release_recycled_frames();
    EXPECT_EQ(kept_raster_bytes().bytes(), 0u);
}

// A lowered bound lets go of what is kept beyond it at once, and frames drawn
// meanwhile keep no more than it; the usual bound holds again once raised.
TEST_F(RasterMemory, ALoweredBoundLetsGoAndKeepsWithinIt) {
    const std::size_t usual = kept_raster_bytes().bound();
    const Scene s = every_site_scene();
    const auto draw_some = [&] {
        for (float scale : {4.0f, 8.0f, 6.0f}) {
            auto frame = renderer_raster::render_scene(s, scale, renderer_raster::PixelOrder::Rgba, support::run_parts_in_shared_pool);
            (void)renderer_raster::encode_frame_png(frame);
            renderer_raster::recycle_frame(std::move(frame));
        }
    };
    draw_some();
    ASSERT_GT(kept_raster_bytes().bytes(), std::size_t{4} << 20) << "the frames kept too little to test the bound";
    const std::size_t low = std::size_t{1} << 20;
    renderer_raster::bound_kept_raster_memory(low);
    EXPECT_EQ(kept_raster_bytes().bound(), low);
    EXPECT_LE(kept_raster_bytes().bytes(), low);
    const std::vector<std::uint8_t> whole = draw(s);
    draw_some();
    EXPECT_LE(kept_raster_bytes().bytes(), low);
    EXPECT_EQ(draw(s), whole) << "frames drawn under the lowered bound differ";
    // Raised past the usual bound: the usual one.
    renderer_raster::bound_kept_raster_memory(SIZE_MAX);
    EXPECT_EQ(kept_raster_bytes().bound(), usual);
    draw_some();
    EXPECT_GT(kept_raster_bytes().bytes(), low);
}

struct Bytes {
    std::size_t operator()(const std::vector<char>& v) const { return v.size(); }
};

TEST(KeptMemory, SmallerBuffersGiveWayOnlyWhenThatMakesRoom) {
    renderer_raster::KeptLedger ledger(100);
    renderer_raster::KeptMemory<std::vector<char>, Bytes> kept(8, 100, ledger);
    kept.give(std::vector<char>(30));
    kept.give(std::vector<char>(60));
    // 50 fits only if the 60 went too, which is larger: nothing changes.
    kept.give(std::vector<char>(50));
    EXPECT_EQ(ledger.bytes(), 90u);
    EXPECT_TRUE(kept.take(60));
    EXPECT_TRUE(kept.take(30));
    // 70 in place of the smaller ones that make room for it.
    kept.give(std::vector<char>(20));
    kept.give(std::vector<char>(25));
    kept.give(std::vector<char>(40));
    kept.give(std::vector<char>(70));
    EXPECT_EQ(ledger.bytes(), 70u);
    EXPECT_TRUE(kept.take(70));
    EXPECT_FALSE(kept.take(1));
    // One too large for the bound is freed, the kept ones stay.
    kept.give(std::vector<char>(10));
    kept.give(std::vector<char>(101));
    EXPECT_EQ(ledger.bytes(), 10u);
    EXPECT_TRUE(kept.take(10));
    // Another kind holding the ledger: none is kept past the shared bound.
    renderer_raster::KeptMemory<std::vector<char>, Bytes> other(8, 100, ledger);
    other.give(std::vector<char>(80));
    kept.give(std::vector<char>(30));
    EXPECT_EQ(ledger.bytes(), 80u);
    other.clear();
    EXPECT_EQ(ledger.bytes(), 0u);
}

}  // namespace

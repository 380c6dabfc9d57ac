// The same scene through both back ends of the scene walker: the PDF page,
// rasterised by poppler at one pixel per point, matches the raster frame at
// scale 1 up to anti-aliasing.

#include <cmath>
#include <cstdlib>

#include "../../renderer_pdf/tests/pdf/pdf_test_util.hpp"
#include "renderer_core/resources.hpp"
#include "renderer_raster/render.hpp"

namespace {

using namespace pdf_test;

// Every span of the showcase is 28 points in the fixture font, opaque, with its fill set directly.
TextSpan span(std::string text, Color fill_color) { return fixture_span(std::move(text), 28, fill_color); }

// One scene that puts a stroked fill, a rotated and stretched group, a clipped group, a
// translucent group over overlapping rectangles, a translucent stroked cubic path and text in two
// colours on a 480 by 400 pale background.
Scene showcase() {
    ShapeStyle framed = fill({0.9f, 0.6f, 0.1f, 1});
    framed.stroke_color = Color{0.1f, 0.1f, 0.4f, 1};
    framed.stroke_width = 6;
    GroupNode turned = group(250, 40, 120, 80,
                             {rect(0, 0, 120, 80, fill({0.2f, 0.7f, 0.3f, 1})), ellipse(20, 10, 80, 60, fill(blue))});
    turned.pivot_x = turned.pivot_y = 0.5;
    turned.rotation = 30;
    turned.scale_x = 1.2;
    GroupNode clipped = group(20, 160, 200, 100, {ellipse(0, 0, 200, 100, fill(red))});
    clipped.clip_x = 0.1;
    clipped.clip_w = 0.6;
    clipped.clip_y = 0.2;
    clipped.clip_h = 0.7;
    GroupNode faded = group(260, 180, 150, 100,
                            {rect(0, 0, 100, 60, fill(blue)), rect(50, 30, 100, 60, fill({1, 0, 0, 0.8f}))});
    faded.alpha = 0.6;
    TextNode words;
    words.x = 30;
    words.y = 300;
    words.children = {TextChild{span("Quill 42", black)}, TextChild{span("Spar!", {0.6f, 0.1f, 0.5f, 1})}};
    return scene(480, 400, {0.97f, 0.97f, 0.9f, 1},
                 {rect(20, 20, 180, 110, framed), node(turned), node(clipped), node(faded),
                  path({PathMove{0, 300, 320}, PathCubic{0, 460, 380, 60, -80, -40, 60}, PathLine{0, 300, 390}},
                       [] {
                           ShapeStyle s = stroke({0.3f, 0.3f, 0.3f, 1}, 4);
                           s.fill_color = Color{0.5f, 0.8f, 1, 0.5f};
                           return s;
                       }()),
                  SceneNode{0, words}});
}

TEST(PdfVsRaster, PageMatchesTheRasterFrame) {
    ::setenv("FONTCONFIG_FILE", QS_FIXTURES_DIR "/fonts.conf", 1);
    Resources::init();
    const Scene s = showcase();
    // Scale 1 gives one pixel per point, the resolution the page is rasterised at, so the sizes
    // checked below must match.
    const renderer_raster::FramePixmap frame = renderer_raster::render_scene(s, 1.0f);
    WorkDir dir;
    const auto pdf = dir.write("showcase.pdf", render_ok({s}));
    expect_valid(pdf);
    const auto page = rasterise(dir, pdf);
    ASSERT_TRUE(page);
    ASSERT_EQ(std::uint32_t(page->width), frame.width);
    ASSERT_EQ(std::uint32_t(page->height), frame.height);

    // Edges are anti-aliased differently by cairo and poppler; everything
    // else must agree closely.
    std::size_t far_off = 0, inked_pdf = 0, inked_raster = 0;
    double total = 0;
    for (int y = 0; y < page->height; ++y) {
        for (int x = 0; x < page->width; ++x) {
            const auto p = page->rgb(x, y);
            // The frame has 4 bytes per pixel; only the first three are compared, index by index,
            // with the page's three channels.
            const std::uint8_t* f = &frame.pixels[(std::size_t(y) * frame.width + std::size_t(x)) * 4];
            int worst = 0;
            for (int c = 0; c < 3; ++c) {
                const int d = std::abs(p[std::size_t(c)] - int(f[c]));
                worst = std::max(worst, d);
                total += d;
            }
            // A pixel is far off when any channel differs by more than 48 of 255; under 1% may be,
            // e.g. fewer than 1,920 of the 192,000 pixels of a 480 by 400 page.
            if (worst > 48) ++far_off;
            // Of the scene's colours only black is below 60 in all three channels, so these counts
            // measure the black text span.
            if (p[0] < 60 && p[1] < 60 && p[2] < 60) ++inked_pdf;
            if (f[0] < 60 && f[1] < 60 && f[2] < 60) ++inked_raster;
        }
    }
    const double pixels = double(page->width) * page->height;
    EXPECT_LT(double(far_off) / pixels, 0.01) << far_off;
    // The mean absolute channel difference over the whole page must stay under 1.5 of 255.
    EXPECT_LT(total / (pixels * 3), 1.5);
    // The text is there in both, with about the same coverage.
    EXPECT_GT(inked_raster, 200u);
    // The PDF's ink may differ from the raster's by 15%: with 1,000 raster pixels inked, 850 to
    // 1,150 pass.
    EXPECT_NEAR(double(inked_pdf), double(inked_raster), 0.15 * double(inked_raster));
}

}  // namespace

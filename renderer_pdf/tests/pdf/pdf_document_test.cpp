// Documents and pages: sizes, order, backgrounds and the writer's failures.

#include <cmath>
#include <limits>

#include "pdf_document.hpp"
#include "renderer_core/resources.hpp"
#include "pdf_test_util.hpp"

namespace {

using namespace pdf_test;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// An empty scene list still yields a document: one page of 595 by 842 points, left as white paper,
// which the check reads near its middle.
TEST(PdfDocument, EmptyListGivesOneBlankDefaultPage) {
    WorkDir dir;
    const auto pdf = dir.write("empty.pdf", render_ok({}));
    expect_valid(pdf);
    EXPECT_EQ(page_sizes(pdf), std::vector<std::string>{"595 x 842"});
    const auto page = rasterise(dir, pdf);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->rgb(300, 400), (std::array<int, 3>{255, 255, 255}));
}

// The middle page's 50.5 shows that fractional point sizes are written as given, not rounded; each
// page is rasterised on its own and checked by its centre pixel against its scene's background.
TEST(PdfDocument, OnePagePerSceneInListOrderWithItsSizeInPoints) {
    WorkDir dir;
    const auto pdf = dir.write("three.pdf", render_ok({scene(300, 200, red), scene(100, 50.5, green),
                                                       scene(640, 480, blue)}));
    expect_valid(pdf);
    EXPECT_EQ(page_sizes(pdf), (std::vector<std::string>{"300 x 200", "100 x 50.5", "640 x 480"}));
    const std::array<std::array<int, 3>, 3> backgrounds{{{255, 0, 0}, {0, 255, 0}, {0, 0, 255}}};
    for (int page = 1; page <= 3; ++page) {
        const auto raster = rasterise(dir, pdf, page);
        ASSERT_TRUE(raster);
        EXPECT_EQ(raster->rgb(raster->width / 2, raster->height / 2), backgrounds[std::size_t(page - 1)]) << page;
    }
}

// The bad values cover zero, a negative side, not-a-number, a value too small to stay above 0 in
// f32, values past the f32 range, both infinities and one at the f32 limit, each tried as width
// and as height.
TEST(PdfDocument, InvalidSceneDimensionsFailTheWholeCall) {
    for (double bad : {0.0, -1.0, nan, 1e-50, 1e39, inf, -inf, 3.4028235e38}) {
        for (bool in_width : {true, false}) {
            const Scene broken = in_width ? scene(bad, 100) : scene(100, bad);
            // The broken scene sits between two valid ones, so the test shows that one bad page
            // fails the whole call rather than giving a shorter document.
            const auto pdf = renderer_pdf::render_pdf(std::vector<Scene>{scene(100, 100), broken, scene(100, 100)});
            ASSERT_FALSE(pdf) << bad;
            EXPECT_EQ(pdf.error(), "invalid scene dimensions") << bad;
        }
    }
}

// `render_pdf` also takes scenes held through shared pointers, and page sizes follow the list
// order as with plain scenes.
TEST(PdfDocument, SharedSceneReferencesAreAccepted) {
    const std::vector<std::shared_ptr<const Scene>> scenes{std::make_shared<const Scene>(scene(10, 20)),
                                                           std::make_shared<const Scene>(scene(30, 40))};
    WorkDir dir;
    auto pdf = renderer_pdf::render_pdf(scenes);
    ASSERT_TRUE(pdf) << pdf.error();
    EXPECT_EQ(page_sizes(dir.write("shared.pdf", *pdf)), (std::vector<std::string>{"10 x 20", "30 x 40"}));
}

// cairo keeps coordinates in 24.8 fixed point and writes large sizes in a
// form readers reject: such a page is refused instead of written corrupt.
TEST(PdfDocument, PageBeyondTheWritersRangeIsASerializationError) {
    // Both sizes are finite f32 values, so they get past the dimension check and fail only at the
    // writer, with the page size named after the serialization prefix.
    for (const Scene& s : {scene(1e30, 100), scene(100, 5e6)}) {
        const auto pdf = renderer_pdf::render_pdf(std::vector<Scene>{s});
        ASSERT_FALSE(pdf);
        EXPECT_TRUE(pdf.error().starts_with("PDF serialization error: page size ")) << pdf.error();
    }
    WorkDir dir;
    // A side of 1e6 is still within the writer's range, so this page is written and its size
    // appears in the listing as "1e+06 x 10".
    const auto big = dir.write("big.pdf", render_ok({scene(1e6, 10, red, {rect(0, 0, 1e6, 10, fill(blue))})}));
    expect_valid(big);
    EXPECT_EQ(page_sizes(big), std::vector<std::string>{"1e+06 x 10"});
}

// The first run counts every byte the writer hands the sink, so that the failure points below can
// be placed against the real document length.
TEST(PdfDocument, WriterFailureIsASerializationError) {
    const Scene s = scene(200, 100, white, {rect(10, 10, 50, 50, fill(red))});
    const std::vector<const Scene*> scenes{&s, &s, &s};
    std::size_t total = 0;
    ASSERT_TRUE(renderer_pdf::write_pdf(scenes, [&](std::span<const unsigned char> data) {
        total += data.size();
        return true;
    }));
    // At the header, within the pages, and at the very last bytes of the trailer.
    for (std::size_t fail_after : {std::size_t{0}, std::size_t{1}, total / 2, total - 1}) {
        std::size_t written = 0;
        const auto result = renderer_pdf::write_pdf(scenes, [&](std::span<const unsigned char> data) {
            // The sink refuses the chunk that would carry the running count past the limit, and
            // accepts nothing after it, so the document can never complete.
            if (written + data.size() > fail_after) return false;
            written += data.size();
            return true;
        });
        ASSERT_FALSE(result) << fail_after;
        EXPECT_EQ(result.error(), "PDF serialization error: error while writing to output stream") << fail_after;
    }
}

// Each channel is truncated after scaling to 0..255. For example 0.5 × 255 = 127.5 becomes 127,
// written as 127/255 = 0.498039. A channel of 1.5 becomes 255, -0.2 becomes 0 and not-a-number
// becomes 0. An alpha of 2.0 is clamped to 1, so that case must write no lowered opacity.
TEST(PdfDocument, BackgroundColourIsClampedPerChannelAndNeverRejected) {
    struct Case {
        Color color;
        std::string rgb;
    };
    const Case cases[] = {
        {{1.5f, -0.2f, std::numeric_limits<float>::quiet_NaN(), 1}, "1 0 0 rg"},
        {{0.5f, 0.5f, 1.5f, 1}, "0.498039 0.498039 1 rg"},
        {{0.2f, 0.4f, 0.6f, 2.0f}, "0.2 0.4 0.6 rg"},
    };
    for (const Case& c : cases) {
        WorkDir dir;
        const std::string text = qdf_text(dir, dir.write("bg.pdf", render_ok({scene(50, 50, c.color)})));
        EXPECT_NE(text.find(c.rgb), std::string::npos) << c.rgb << "\n" << text;
        // Opaque: no graphics state lowers the fill opacity.
        EXPECT_EQ(count_matches(text, R"(/ca 0\.)"), 0u) << c.rgb;
    }
}

// A background alpha of 0.5 is written once as a fill opacity; a not-a-number alpha is taken as 1,
// so the rasterised centre pixel is full red over the white paper.
TEST(PdfDocument, BackgroundOpacityIsClampedAndNotANumberIsOpaque) {
    WorkDir dir;
    const std::string half = qdf_text(dir, dir.write("half.pdf", render_ok({scene(50, 50, {1, 0, 0, 0.5f})})));
    EXPECT_EQ(count(half, "/ca 0.5"), 1u) << half;
    const auto nan_alpha =
        dir.write("nan.pdf", render_ok({scene(50, 50, {1, 0, 0, std::numeric_limits<float>::quiet_NaN()})}));
    const auto raster = rasterise(dir, nan_alpha);
    ASSERT_TRUE(raster);
    EXPECT_EQ(raster->rgb(25, 25), (std::array<int, 3>{255, 0, 0}));
}

// A background no one can see is still the page's first rectangle, and
// the nodes drawn over it look as on any other page.
TEST(PdfDocument, InvisibleBackgroundIsStillWrittenAsARectangle) {
    struct Case {
        float alpha;
        bool opacity_zero;  // written with opacity 0 (a tiny alpha may be rounded so too)
    };
    // An alpha of -1 clamps to 0 like 0.0 itself; 0.001 is kept but too faint to show, so all
    // three cases leave the paper white at a corner.
    for (const Case c : {Case{0.0f, true}, Case{-1.0f, true}, Case{0.001f, false}}) {
        WorkDir dir;
        const auto pdf =
            dir.write("clear.pdf", render_ok({scene(50, 40, {0.2f, 0.4f, 0.6f, c.alpha},
                                                    {rect(10, 10, 20, 20, fill({1, 0, 0, 0.5f}))})}));
        expect_valid(pdf);
        const std::string text = qdf_text(dir, pdf);
        const std::string content = page_content(text);
        const auto background = content.find("0 0 50 40 re f");
        ASSERT_NE(background, std::string::npos) << c.alpha << "\n" << content;
        EXPECT_LT(background, content.find("10 10 20 20 re f")) << c.alpha << "\n" << content;
        if (c.opacity_zero) {
            // The pattern needs whitespace after the 0, so it matches only an opacity of exactly
            // zero, not one such as 0.5.
            EXPECT_GE(count_matches(text, R"(/ca 0\s)"), 1u) << c.alpha << "\n" << text;
        }
        const auto raster = rasterise(dir, pdf);
        ASSERT_TRUE(raster);
        EXPECT_EQ(raster->rgb(2, 2), (std::array<int, 3>{255, 255, 255})) << c.alpha;
        // Half-opaque red over white gives 255 for red and about 255 × 0.5 ≈ 128 for green and
        // blue, whatever the invisible background beneath.
        const auto node = raster->rgb(20, 20);  // half red over white paper
        EXPECT_EQ(node[0], 255) << c.alpha;
        EXPECT_NEAR(node[1], 128, 2) << c.alpha;
        EXPECT_NEAR(node[2], 128, 2) << c.alpha;
    }
}

// The red rectangle has the higher order value, so it is drawn last; green and blue share a value
// and keep their list order, hence green, then blue, then red in the content.
TEST(PdfDocument, TopLevelNodesAreDrawnInStableZOrder) {
    WorkDir dir;
    const auto pdf = dir.write("z.pdf", render_ok({scene(100, 100, white,
                                                         {rect(0, 0, 10, 10, fill(red), 2),
                                                          rect(0, 0, 10, 10, fill(green), 1),
                                                          rect(0, 0, 10, 10, fill(blue), 1)})}));
    const std::string text = qdf_text(dir, pdf);
    const auto g = text.find("0 1 0 rg"), b = text.find("0 0 1 rg"), r = text.find("1 0 0 rg");
    ASSERT_NE(g, std::string::npos);
    ASSERT_NE(b, std::string::npos);
    ASSERT_NE(r, std::string::npos);
    EXPECT_LT(g, b);
    EXPECT_LT(b, r);
}

// The blue rectangle at y 90 lands at the bottom of the 100-point page, and the rasterised page is
// 200 × 100 pixels, one pixel per point.
TEST(PdfDocument, PageSpaceStartsTopLeftWithYDown) {
    WorkDir dir;
    const auto pdf = dir.write("corners.pdf", render_ok({scene(200, 100, white,
                                                               {rect(0, 0, 10, 10, fill(red)),
                                                                rect(0, 90, 10, 10, fill(blue))})}));
    const auto raster = rasterise(dir, pdf);
    ASSERT_TRUE(raster);
    EXPECT_EQ(raster->width, 200);
    EXPECT_EQ(raster->height, 100);
    EXPECT_EQ(raster->rgb(5, 5), (std::array<int, 3>{255, 0, 0}));
    EXPECT_EQ(raster->rgb(5, 95), (std::array<int, 3>{0, 0, 255}));
    EXPECT_EQ(raster->rgb(5, 50), (std::array<int, 3>{255, 255, 255}));
}

// This executable never initialises the resources: text is an internal error,
// raised out of the call, and nothing is returned.
TEST(PdfDocument, TextBeforeTheResourcesAreBuiltIsAnInternalError) {
    // Text is the node that needs the resources, so a single span with a fill colour is enough to
    // reach the check.
    TextSpan span;
    span.text = SharedString("A");
    span.style.fill_color = Inheritable<std::optional<Color>>::Value(black);
    TextNode text;
    text.children = {TextChild{span}};
    const std::vector<Scene> scenes{scene(100, 100, white, {SceneNode{0, text}})};
    try {
        (void)renderer_pdf::render_pdf(scenes);
        ADD_FAILURE() << "no error raised";
    } catch (const renderer_core::InternalError& e) {
        EXPECT_STREQ(e.what(), "renderer_core::Resources::init() must be called before rendering");
    }
}

}  // namespace

// Image nodes on PDF pages: raster images embedded once per document, SVG
// documents as vector content, layers and opacity.

#include <cmath>
#include <limits>
#include <set>

#include "pdf_image_cache.hpp"
#include "pdf_test_util.hpp"
#include "renderer_core/image_cache.hpp"
#include "renderer_core/resources.hpp"

namespace {

using namespace pdf_test;
using Rgb = std::array<int, 3>;
// The paper colour that every page here starts from.
constexpr Rgb kWhite{255, 255, 255};

// The resources are set up once for the suite; the image cache is cleared before each test, so
// that embedding counts do not depend on what earlier tests loaded.
class PdfImage : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Resources::init(); }
    void SetUp() override { clear_image_cache(); }

    // A PNG of tests/fixtures/images, written by make_images.py there.
    static std::string png(const std::string& name) { return std::string(QS_FIXTURES_DIR) + "/images/" + name; }

    // Writes the SVG text into the test's work directory and returns its path for an image node.
    std::string svg(const std::string& name, const std::string& text) {
        return dir.write(name, std::vector<std::uint8_t>(text.begin(), text.end())).string();
    }

    // Each call writes a new numbered file in the same directory, so earlier documents stay
    // readable while the test goes on.
    std::optional<Raster> page_of(const std::vector<Scene>& scenes, int page = 1) {
        const auto pdf = dir.write("doc" + std::to_string(++documents) + ".pdf", render_ok(scenes));
        expect_valid(pdf);
        return rasterise(dir, pdf, page);
    }

    WorkDir dir;
    int documents = 0;
};

// An image shown several times lists the same object each time, so the size of the returned set is
// the number of distinct objects of that type.
std::set<int> objects_of(const std::vector<ListedImage>& images, const std::string& type) {
    std::set<int> out;
    for (const ListedImage& i : images) {
        if (i.type == type) out.insert(i.object);
    }
    return out;
}

SceneNode keep_aspect(SceneNode n) {
    std::get<ImageNode>(n.kind).keep_aspect = true;
    return n;
}

// The translucent image has three uses and the opaque one two: five listed images, plus a soft
// mask for each translucent use, makes eight entries but only two image objects.
TEST_F(PdfImage, RasterImageShownOftenIsEmbeddedOncePerDocument) {
    const std::string translucent = png("red_half_8x8.png");
    const std::string opaque = png("red_ramp_on_green_4x4.png");
    const std::vector<Scene> scenes{
        scene(100, 100, white, {image(0, 0, 20, 20, translucent), image(50, 50, 40, 10, translucent), image(0, 50, 10, 10, opaque)}),
        scene(200, 100, white, {image(10, 10, 30, 30, translucent), image(60, 10, 30, 30, opaque)}),
    };
    const auto pdf = dir.write("twice.pdf", render_ok(scenes));
    expect_valid(pdf);
    const auto listed = list_images(pdf);
    EXPECT_EQ(listed.size(), 8u);  // five uses, three of them with a soft mask
    EXPECT_EQ(objects_of(listed, "image").size(), 2u);
    // pdfimages lists a soft mask under its image's object.
    EXPECT_EQ(objects_of(listed, "smask"), std::set<int>{listed[0].object});
    // A second document embeds its own copy.
    const auto again = dir.write("again.pdf", render_ok({scenes[1]}));
    // The embedding cache lives with one document, so the second document writes both of its
    // images again.
    EXPECT_EQ(objects_of(list_images(again), "image").size(), 2u);
}

TEST_F(PdfImage, OneFileUnderSeveralPathsIsEmbeddedOnce) {
    const std::string path = png("blue_4x4.png");
    // The same file reached through a "." component: both nodes should share one embedded image
    // object.
    const std::string dotted = (std::filesystem::path(path).parent_path() / "." / "blue_4x4.png").string();
    const auto pdf = dir.write("one.pdf", render_ok({scene(100, 100, white, {image(0, 0, 20, 20, path),
                                                                          image(50, 50, 20, 20, dotted)})}));
    expect_valid(pdf);
    EXPECT_EQ(objects_of(list_images(pdf), "image").size(), 1u);
}

// The pixel cache holds premultiplied values, but the PDF gets colour and alpha apart: the
// half-opaque red pixel comes out as full red with a soft mask value of 128.
TEST_F(PdfImage, PixelsAreEmbeddedWithStraightAlpha) {
    const std::string path = png("red_half_then_blue_2x1.png");
    const auto pdf = dir.write("px.pdf", render_ok({scene(10, 10, white, {image(0, 0, 2, 1, path)})}));
    const CommandResult r = run("pdfimages " + quoted(pdf) + " " + quoted(dir.path("img")));
    ASSERT_EQ(r.status, 0) << r.output;
    const auto colour = read_pnm(dir.path("img-000.ppm"));
    const auto alpha = read_pnm(dir.path("img-001.ppm"));
    ASSERT_TRUE(colour && alpha);
    EXPECT_EQ(colour->rgb(0, 0), (Rgb{255, 0, 0}));
    EXPECT_EQ(colour->rgb(1, 0), (Rgb{0, 0, 255}));
    EXPECT_EQ(alpha->rgb(0, 0)[0], 128);
    EXPECT_EQ(alpha->rgb(1, 0)[0], 255);
}

TEST(PdfImageSurface, InconsistentPremultipliedPixelsAreClampedToTheirAlpha) {
    // B, G, R, A bytes, as the image cache holds them.
    const std::uint8_t pixels[] = {1, 2, 3, 0, 10, 10, 200, 100, 60, 50, 40, 255};
    const auto surface = renderer_pdf::surface_from_premultiplied({pixels, 3, 1});
    ASSERT_TRUE(surface);
    const auto* words = reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(surface.get()));
    EXPECT_EQ(words[0], 0u);
    EXPECT_EQ(words[1], 0x64640a0au);
    EXPECT_EQ(words[2], 0xff28323cu);
    // A width of 0 gives no surface at all.
    EXPECT_FALSE(renderer_pdf::surface_from_premultiplied({pixels, 0, 1}));
}

// Stretched, the 20 × 10 image fills the 100-point square. With the aspect kept it is 100 × 50, a
// band that covers rows 30 and 70 but leaves rows 10 and 90 white.
TEST_F(PdfImage, PlacementStretchesOrKeepsTheAspect) {
    const std::string wide = png("blue_20x10.png");
    const auto stretched = page_of({scene(200, 100, white, {image(0, 0, 100, 100, wide)})});
    ASSERT_TRUE(stretched);
    EXPECT_EQ(stretched->rgb(50, 10), (Rgb{0, 0, 255}));
    const auto kept = page_of({scene(200, 100, white, {keep_aspect(image(0, 0, 100, 100, wide))})});
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->rgb(50, 10), kWhite);
    EXPECT_EQ(kept->rgb(50, 30), (Rgb{0, 0, 255}));
    EXPECT_EQ(kept->rgb(50, 70), (Rgb{0, 0, 255}));
    EXPECT_EQ(kept->rgb(50, 90), kWhite);
}

// A missing file, an unparsable SVG, and a zero or negative width each draw nothing; the red
// rectangle after them proves the page was still finished.
TEST_F(PdfImage, UnusableImagesDrawNothingAndThePageGoesOn) {
    const std::string ok = png("blue_2x2.png");
    const auto page = page_of({scene(100, 100, white,
                                     {image(0, 0, 50, 50, dir.path("missing.png").string()),
                                      image(0, 0, 50, 50, svg("broken.svg", "<svg")), image(0, 0, 0, 50, ok),
                                      image(0, 0, -5, 50, ok), rect(60, 60, 20, 20, fill(red))})});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->rgb(25, 25), kWhite);
    EXPECT_EQ(page->rgb(70, 70), (Rgb{255, 0, 0}));
}

TEST_F(PdfImage, OpacityBelowOneIsAGroupAndNotANumberIsOpaque) {
    const std::string blue = png("blue_2x2.png");
    auto forms = [&](double alpha) {
        WorkDir d;
        const auto pdf = d.write("a.pdf", render_ok({scene(100, 100, white, {image(0, 0, 50, 50, blue, alpha)})}));
        return count(qdf_text(d, pdf), "/Subtype /Form");
    };
    EXPECT_EQ(forms(1.0), 0u);
    // Only an opacity more than 1e-4 from 1 adds a form group: 1.00005 is within that and adds
    // none, while 0.999 is 0.001 away and adds one. Not-a-number counts as opaque.
    EXPECT_EQ(forms(1.00005), 0u);
    EXPECT_GE(forms(0.999), 1u);
    EXPECT_EQ(forms(std::numeric_limits<double>::quiet_NaN()), 0u);
    struct Case {
        double alpha;
        Rgb expected;
    };
    // Half-opaque blue over white gives about 127 for red and green; 1.5 clamps to opaque and 0
    // leaves the paper.
    for (const Case& c : {Case{std::numeric_limits<double>::quiet_NaN(), {0, 0, 255}}, Case{0.5, {127, 127, 255}},
                          Case{1.5, {0, 0, 255}}, Case{0, kWhite}}) {
        const auto page = page_of({scene(100, 100, white, {image(0, 0, 50, 50, blue, c.alpha)})});
        ASSERT_TRUE(page);
        const Rgb got = page->rgb(25, 25);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[std::size_t(i)], c.expected[std::size_t(i)], 2) << c.alpha;
    }
}

TEST_F(PdfImage, SvgIsDrawnAsVectorContent) {
    const std::string doc = svg("shapes.svg",
                                R"(<svg xmlns="http://www.w3.org/2000/svg" width="20" height="10" viewBox="0 0 20 10">)"
                                R"(<rect x="0" y="0" width="10" height="10" fill="#00ff00"/>)"
                                R"(<circle cx="15" cy="5" r="5" fill="#0000ff"/></svg>)");
    // The 20 × 10 viewBox is drawn at scale 10 on the first page, so the green square covers x
    // 0..100 and the circle is centred at (150, 50) with radius 50; the second page draws it at
    // half opacity.
    const std::vector<Scene> scenes{scene(200, 100, white, {image(0, 0, 200, 100, doc)}),
                                    scene(100, 100, white, {image(0, 0, 100, 100, doc, 0.5)})};
    const auto pdf = dir.write("svg.pdf", render_ok(scenes));
    expect_valid(pdf);
    EXPECT_TRUE(list_images(pdf).empty());
    // Drawn as a form of its own, so that a document librsvg gives up on
    // partway leaves nothing on the page.
    const std::string qdf = qdf_text(dir, pdf);
    EXPECT_NE(page_content(qdf).find(" Do"), std::string::npos) << page_content(qdf);
    EXPECT_NE(qdf.find("0 1 0 rg"), std::string::npos);
    const auto page = rasterise(dir, pdf);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->rgb(50, 50), (Rgb{0, 255, 0}));
    EXPECT_EQ(page->rgb(150, 50), (Rgb{0, 0, 255}));
    // The point (102, 2) lies in the square around the circle but outside its curve.
    EXPECT_EQ(page->rgb(102, 2), kWhite);  // outside the circle
    const auto translucent = rasterise(dir, pdf, 2);
    ASSERT_TRUE(translucent);
    const Rgb half = translucent->rgb(25, 50);
    // Half-opaque green over white keeps green at 255 and leaves red near 127.
    EXPECT_NEAR(half[0], 127, 2);
    EXPECT_EQ(half[1], 255);
}

TEST_F(PdfImage, SvgLayersFollowHiddenNamesAndOverrides) {
    const std::string layers = std::string(QS_FIXTURES_DIR) + "/images/layers.svg";
    // 40 × 10 units: "left" red at 0..10, "right" green at 10..20, unlabelled blue at 20..30.
    SceneNode hidden = image(0, 0, 400, 100, layers);
    std::get<ImageNode>(hidden.kind).hidden_layers = {SharedString("right")};
    const auto page = page_of({scene(400, 100, white, {hidden})});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->rgb(50, 50), (Rgb{255, 0, 0}));
    EXPECT_EQ(page->rgb(150, 50), kWhite);
    EXPECT_EQ(page->rgb(250, 50), (Rgb{0, 0, 255}));

    // Moving the "left" layer 10 node units puts its 100-pixel band at x 10..110, so x 5 is bare
    // paper while x 60 and 105 show it at half opacity.
    SceneNode moved = image(0, 0, 400, 100, layers);
    ImageLayer over;
    over.layer_name = SharedString("left");
    over.alpha = 0.5;
    over.x = 10;  // node units, whatever the image's own scale
    std::get<ImageNode>(moved.kind).layers = {over};
    std::get<ImageNode>(moved.kind).hidden_layers = {SharedString("right")};
    const auto shifted = page_of({scene(400, 100, white, {moved})});
    ASSERT_TRUE(shifted);
    EXPECT_EQ(shifted->rgb(5, 50), kWhite);
    const Rgb half = shifted->rgb(60, 50);
    EXPECT_EQ(half[0], 255);
    EXPECT_NEAR(half[1], 127, 2);
    EXPECT_NEAR(shifted->rgb(105, 50)[1], 127, 2);
}

TEST_F(PdfImage, OpenRasterLayersAreEmbeddedOncePerLayer) {
    const std::string ora = std::string(QS_FIXTURES_DIR) + "/images/layers.ora";
    // 40 × 30 canvas; layer "top" is 2 × 2 at (10, 20); "bottom" cannot be read.
    const std::vector<Scene> scenes{scene(400, 300, white, {image(0, 0, 400, 300, ora)}),
                                    scene(80, 60, white, {image(0, 0, 40, 30, ora)})};
    const auto pdf = dir.write("ora.pdf", render_ok(scenes));
    expect_valid(pdf);
    const auto listed = list_images(pdf);
    // The same layer is used once on each page at different scales, so there is one image object
    // and two listed uses, each with its soft mask.
    EXPECT_EQ(listed.size(), 4u);  // two uses, each with its soft mask
    EXPECT_EQ(objects_of(listed, "image").size(), 1u);
    const auto page = rasterise(dir, pdf);
    ASSERT_TRUE(page);
    // The 2 × 2 layer at (10, 20), at scale 10: page x 100 ..= 120, y 200 ..= 220, its
    // lower-left pixel opaque (10, 20, 30). How it is smoothed is the viewer's choice.
    EXPECT_LT(page->rgb(103, 217)[0], 200);
    // Each point lies 5 pixels outside one side of the layer's page box of x 100..120 and y
    // 200..220.
    for (auto [x, y] : {std::pair{95, 215}, {125, 215}, {105, 195}, {105, 225}}) {
        EXPECT_EQ(page->rgb(x, y), kWhite) << x << ", " << y;
    }
    SceneNode none = image(0, 0, 80, 60, ora);
    // With every layer hidden, nothing is left to embed.
    std::get<ImageNode>(none.kind).hidden_layers = {SharedString("top"), SharedString("bottom")};
    const auto empty = dir.write("none.pdf", render_ok({scene(80, 60, white, {none})}));
    EXPECT_TRUE(list_images(empty).empty());
}

}  // namespace

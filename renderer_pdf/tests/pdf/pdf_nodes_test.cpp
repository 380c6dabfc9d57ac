// Node drawing on a PDF page: what reaches the content stream, and what
// poppler shows of it.

#include <cmath>
#include <limits>

#include "pdf_test_util.hpp"

namespace {

using namespace pdf_test;

// Non-finite values are fed into widths, coordinates, transforms and alphas; `fnan` is the float
// form, because `Color` channels are floats.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr float fnan = std::numeric_limits<float>::quiet_NaN();

using Rgb = std::array<int, 3>;
// Pixels are compared with `Raster::rgb` for exact equality, so every sampled point must sit well
// inside or well outside a shape, away from antialiased edges.
constexpr Rgb kWhite{255, 255, 255}, kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255};

// Matches the stroking path-painting operators `S`, `s`, `B`, `B*`, `b` and `b*` between
// whitespace; the lookahead leaves the trailing space unconsumed, so back-to-back operators are
// each counted.
const char* const kStrokeOp = R"(\s(S|s|B\*?|b\*?)(?=\s))";
// The `B`/`b` forms fill and stroke at once, so they count in both this pattern and `kStrokeOp`.
const char* const kFillOp = R"(\s(f\*?|B\*?|b\*?)(?=\s))";

// Renders one scene into `dir`, checks the file with `qpdf --check`, then rasterises page 1 at one
// pixel per point; returns nullopt when the PPM cannot be read back.
std::optional<Raster> draw(const WorkDir& dir, const Scene& s) {
    const auto pdf = dir.write("page.pdf", render_ok({s}));
    expect_valid(pdf);
    return rasterise(dir, pdf);
}

ShapeStyle fill_and_stroke(Color f, Color s, double width) {
    ShapeStyle style = fill(f);
    style.stroke_color = s;
    style.stroke_width = width;
    return style;
}

TEST(PdfNodes, UnusableStrokeWidthsDropOnlyTheStroke) {
    // Only strictly negative or non-finite widths are listed; zero is the hairline of the next
    // test.
    for (double width : {-1.0, -0.0001, nan, inf, -inf}) {
        const std::string content =
            first_page_content({scene(100, 100, white, {rect(10, 10, 50, 50, fill_and_stroke(red, blue, width))})});
        EXPECT_EQ(count_matches(content, kStrokeOp), 0u) << width << "\n" << content;
        EXPECT_NE(content.find("1 0 0 rg"), std::string::npos) << width;
        // Exactly two fills means the red rectangle is still painted by a plain fill operator, not
        // by a combined fill-and-stroke.
        EXPECT_EQ(count_matches(content, kFillOp), 2u) << width;  // background and rectangle
        EXPECT_EQ(content.find("nan"), std::string::npos) << width;
        EXPECT_EQ(content.find("inf"), std::string::npos) << width;
    }
}

TEST(PdfNodes, StrokeWidthZeroIsWrittenAsThePdfHairline) {
    const std::string content = first_page_content({scene(100, 100, white, {rect(10, 10, 50, 50, stroke(blue, 0))})});
    EXPECT_NE(content.find("0 w"), std::string::npos) << content;
    EXPECT_EQ(count_matches(content, kStrokeOp), 1u) << content;
    WorkDir dir;
    // The half-point offset centres the zero-width edges on pixel row and column 10, so the
    // thinnest line the rasteriser can draw lands on a sampled pixel.
    const auto page = draw(dir, scene(100, 100, white, {rect(10.5, 10.5, 50, 50, stroke(blue, 0))}));
    ASSERT_TRUE(page);
    EXPECT_NE(page->rgb(30, 10), kWhite);  // the top edge shows
}

TEST(PdfNodes, StrokesUseMiterLimitTenButtCapsAndMiterJoins) {
    const std::string content =
        first_page_content({scene(100, 100, white, {rect(10, 10, 50, 50, stroke(blue, 3))})});
    // In PDF operators, `M` is the miter limit, and `0 J` and `0 j` select butt caps and miter
    // joins.
    EXPECT_NE(content.find("3 w"), std::string::npos) << content;
    EXPECT_NE(content.find("10 M"), std::string::npos) << content;
    EXPECT_NE(content.find("0 J"), std::string::npos) << content;
    EXPECT_NE(content.find("0 j"), std::string::npos) << content;
}

// A translucent stroke over its fill: two paintings, the stroke on top.
TEST(PdfNodes, FillAndTranslucentStrokeAreTwoPaintings) {
    ShapeStyle style = fill_and_stroke(red, blue, 10);
    // With alpha 0.5, the test requires the rectangle to appear as a separate `re f` and `re S`.
    style.alpha = 0.5;
    const std::string content = first_page_content({scene(100, 100, white, {rect(20, 20, 50, 50, style)})});
    const auto f = content.find("re f"), s = content.find("re S");
    ASSERT_NE(f, std::string::npos) << content;
    ASSERT_NE(s, std::string::npos) << content;
    EXPECT_LT(f, s);
}

TEST(PdfNodes, SingularOrNonFiniteTransformsSkipTheNodeOnly) {
    // Starts from a valid 50 × 50 group at (10, 10) holding a red square, applies exactly one bad
    // change, and wraps the group as a scene node.
    auto broken = [](auto change) {
        GroupNode g = group(10, 10, 50, 50, {rect(0, 0, 20, 20, fill(red))});
        change(g);
        return node(g);
    };
    const std::vector<SceneNode> cases = {
        broken([](GroupNode& g) { g.scale_x = 0; }),
        broken([](GroupNode& g) { g.scale_y = 1e-30; }),
        broken([](GroupNode& g) { g.scale_x = nan; }),
        broken([](GroupNode& g) { g.x = inf; }),
        broken([](GroupNode& g) { g.rotation = nan; }),
        broken([](GroupNode& g) { g.pivot_x = inf; }),
        rect(inf, 0, 20, 20, fill(red)),
        rect(0, nan, 20, 20, fill(red)),
        ellipse(nan, 0, 20, 20, fill(red)),
    };
    // Each case gets its own directory and document, and the green square follows the bad node, so
    // the page must carry on past it: red fill `1 0 0 rg` absent, green `0 1 0 rg` present.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        WorkDir dir;
        const auto pdf = dir.write("skip.pdf", render_ok({scene(100, 100, white, {cases[i], rect(70, 70, 20, 20, fill(green))})}));
        expect_valid(pdf);
        const std::string content = page_content(qdf_text(dir, pdf));
        EXPECT_EQ(content.find("1 0 0 rg"), std::string::npos) << i << "\n" << content;
        EXPECT_NE(content.find("0 1 0 rg"), std::string::npos) << i;
        EXPECT_EQ(content.find("nan"), std::string::npos) << i;
    }
}

TEST(PdfNodes, PathWithoutInitialMoveStartsAtTheOrigin) {
    const std::string content = first_page_content(
        {scene(200, 100, white, {path({PathLine{0, 100, 50}, PathLine{0, 150, 90}}, stroke(green, 2))})});
    // The first line has no current point, so the content must open with `0 0 m` before the two
    // `l` segments.
    EXPECT_NE(content.find("0 0 m 100 50 l 150 90 l S"), std::string::npos) << content;
}

TEST(PdfNodes, PathsThatCannotBeDrawnDrawNothing) {
    // A lone move, a NaN point in the middle (the whole path goes, not just one segment), a
    // negative or NaN width, and an infinite ellipse width must all leave the red fill colour out.
    const std::vector<SceneNode> cases = {
        path({PathMove{0, 10, 10}}, fill(red)),
        path({PathMove{0, 10, 10}, PathLine{0, nan, 20}, PathLine{0, 30, 30}}, fill(red)),
        rect(10, 10, -1, 20, fill(red)),
        rect(10, 10, nan, 20, fill(red)),
        ellipse(10, 10, inf, 20, fill(red)),
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string content = first_page_content({scene(100, 100, white, {cases[i]})});
        EXPECT_EQ(content.find("1 0 0 rg"), std::string::npos) << i << "\n" << content;
    }
    PathNode cropped;
    cropped.children = {PathMove{0, 0, 0}, PathLine{0, 50, 50}};
    // With crop start equal to crop end, no red stroke colour `1 0 0 RG` may be written.
    cropped.crop_start = cropped.crop_end = 0.5;
    cropped.style = stroke(red, 2);
    EXPECT_EQ(first_page_content({scene(100, 100, white, {SceneNode{0, cropped}})}).find("1 0 0 RG"),
              std::string::npos);
}

TEST(PdfNodes, ColoursAreClampedPerChannelAndOpacitiesMultiply) {
    struct Case {
        ShapeStyle style;
        double group_alpha;
        std::string expected;  // in the content or its resources
    };
    const Case cases[] = {
        {fill({0.5f, 0.5f, 1.5f, 1}), 1, "0.498039 0.498039 1 rg"},
        {fill({fnan, -3, 2, 1}), 1, "0 0 1 rg"},
        {fill({1, 0, 0, 0.5f}, 0.5), 0.5, "/ca 0.125"},
        {fill({0, 0, 1, 1}, 0.5), 2, "0 0 1 rg"},  // 0.5 × 2 clamps to opaque
    };
    for (const Case& c : cases) {
        GroupNode g = group(0, 0, 100, 100, {rect(10, 10, 50, 50, c.style)});
        g.alpha = c.group_alpha;
        WorkDir dir;
        // The whole QDF text is searched, not just the content stream, because `/ca` lives in the
        // resources.
        const std::string text = qdf_text(dir, dir.write("c.pdf", render_ok({scene(100, 100, white, {node(g)})})));
        EXPECT_NE(text.find(c.expected), std::string::npos) << c.expected << "\n" << text;
    }
}

TEST(PdfNodes, AlphaThatIsNotANumberPaintsOpaque) {
    WorkDir dir;
    // One directory serves all draws; each `draw` overwrites `page.pdf` and its raster.
    for (double alpha : {nan, inf}) {
        const auto page = draw(dir, scene(100, 100, white, {rect(10, 10, 50, 50, fill(red, alpha))}));
        ASSERT_TRUE(page);
        EXPECT_EQ(page->rgb(30, 30), kRed) << alpha;
    }
    // Negative infinity paints nothing, unlike NaN and +infinity.
    const auto page = draw(dir, scene(100, 100, white, {rect(10, 10, 50, 50, fill(red, -inf))}));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->rgb(30, 30), kWhite);
}

TEST(PdfNodes, GroupOpacityReachesEachLeafSeparately) {
    // The squares span 10–50 and 30–70, so (15, 15) is covered once and (40, 40) twice.
    GroupNode g = group(0, 0, 100, 100, {rect(10, 10, 40, 40, fill(red)), rect(30, 30, 40, 40, fill(red))});
    g.alpha = 0.5;
    WorkDir dir;
    const auto page = draw(dir, scene(100, 100, white, {node(g)}));
    ASSERT_TRUE(page);
    const Rgb single = page->rgb(15, 15), overlap = page->rgb(40, 40);
    // Half-opaque red over white leaves green at 255 × 0.5 ≈ 128, and a second layer gives 127.5 ×
    // 0.5 ≈ 64; a group composited as one layer would show 128 at the overlap too.
    EXPECT_NEAR(single[1], 128, 2);
    EXPECT_NEAR(overlap[1], 64, 2);
    EXPECT_EQ(overlap[0], 255);
}

TEST(PdfNodes, GroupClipFollowsTheGroupAndAnInvalidClipDrawsUnclipped) {
    struct Case {
        double clip_x, clip_w, scale_x;
        // Expected colours at page x 10, 60, 90 and 160, all sampled on row 25.
        Rgb at_10, at_60, at_90, at_160;
    };
    const Case cases[] = {
        {0.25, 0.5, 1, kWhite, kRed, kWhite, kWhite},
        {0.25, 0.5, 2, kWhite, kRed, kRed, kWhite},  // clip x 50 ..= 150 on the page
        {0, -0.1, 1, kRed, kRed, kRed, kWhite},      // invalid: unclipped
        {nan, 1, 1, kRed, kRed, kRed, kWhite},       // fails every test: no clip
    };
    for (const Case& c : cases) {
        // The red fill covers the whole 100 × 50 group, so only the clip and scale decide what
        // shows.
        GroupNode g = group(0, 0, 100, 50, {rect(0, 0, 100, 50, fill(red))});
        g.clip_x = c.clip_x;
        g.clip_w = c.clip_w;
        g.scale_x = c.scale_x;
        WorkDir dir;
        const auto page = draw(dir, scene(200, 50, white, {node(g)}));
        ASSERT_TRUE(page);
        EXPECT_EQ(page->rgb(10, 25), c.at_10) << c.clip_x << " " << c.clip_w << " " << c.scale_x;
        EXPECT_EQ(page->rgb(60, 25), c.at_60) << c.clip_x << " " << c.clip_w << " " << c.scale_x;
        EXPECT_EQ(page->rgb(90, 25), c.at_90) << c.clip_x << " " << c.clip_w << " " << c.scale_x;
        // x 160 lies beyond the unscaled 100-point rectangle and outside the scaled clip, so it
        // stays white in every case.
        EXPECT_EQ(page->rgb(160, 25), c.at_160) << c.clip_x << " " << c.clip_w << " " << c.scale_x;
    }
}

TEST(PdfNodes, GroupRotatesClockwiseAboutItsPivot) {
    // A 100 × 50 group turned 90° about (50, 25): its top-left corner goes to (75, -25).
    GroupNode g = group(0, 30, 100, 50, {rect(0, 0, 10, 10, fill(red))});
    // Pivot fractions of 0.5 put the pivot at the group's centre, (50, 25) within it.
    g.pivot_x = g.pivot_y = 0.5;
    g.rotation = 90;
    WorkDir dir;
    const auto page = draw(dir, scene(200, 100, white, {node(g)}));
    ASSERT_TRUE(page);
    // (0, 0)–(10, 10) maps to x 65 ..= 75, y 5 ..= 15 on the page.
    EXPECT_EQ(page->rgb(70, 10), kRed);
    // This is where the square would sit without the rotation: the group's top-left corner, 30
    // points down.
    EXPECT_EQ(page->rgb(5, 35), kWhite);
}

TEST(PdfNodes, EllipseIsFourCubicsAndNegativeSizesDrawMirrored) {
    const std::string content = first_page_content({scene(300, 100, white, {ellipse(0, 0, 100, 50, fill(red))})});
    // Exactly four `c` (curveto) operators form the ellipse.
    EXPECT_EQ(count_matches(content, R"(\sc(?=\s))"), 4u) << content;
    EXPECT_NE(content.find("100 25 m"), std::string::npos) << content;  // starts at the right middle
    WorkDir dir;
    // Width -100 from x 200 spans x 100 to 200, the mirror of the positive-width box 200 to 300.
    const auto page = draw(dir, scene(300, 100, white, {ellipse(200, 0, -100, 50, fill(red))}));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->rgb(150, 25), kRed);
    EXPECT_EQ(page->rgb(250, 25), kWhite);
    // (102, 2) is near the box corner but outside the curve, so an ellipse leaves it white where a
    // rectangle would not.
    EXPECT_EQ(page->rgb(102, 2), kWhite);  // outside the curve, inside the box
}

// cairo holds device coordinates in 24.8 fixed point; far-reaching lines are
// cut before it wraps them around onto the page.
TEST(PdfNodes, GeometryFarBeyondThePageIsCutNotWrapped) {
    // 24 bits with sign hold about ±8.39 million, so even 1e7 is out of range, and 3e9 also
    // exceeds a 32-bit int.
    for (double far : {1e7, 1e9, 3e9}) {
        WorkDir dir;
        const auto page = draw(dir, scene(200, 100, white,
                                          {rect(50, 20, far, 30, fill(red)),
                                           path({PathMove{0, 10, 80}, PathLine{0, far, 80}}, stroke(blue, 4)),
                                           path({PathMove{0, -far, 95}, PathLine{0, 20, 95}}, stroke(green, 4))}));
        ASSERT_TRUE(page);
        // Left of the rectangle's start must stay empty, while ink must run right up to the last
        // column.
        EXPECT_EQ(page->rgb(20, 35), kWhite) << far;
        EXPECT_EQ(page->rgb(100, 35), kRed) << far;
        EXPECT_EQ(page->rgb(199, 35), kRed) << far;
        EXPECT_EQ(page->rgb(100, 80), kBlue) << far;
        EXPECT_EQ(page->rgb(5, 80), kWhite) << far;
        EXPECT_EQ(page->rgb(10, 95), kGreen) << far;
        // The green line ends at x 20 with width 4, so x 40 must not be reached by a wrapped
        // coordinate.
        EXPECT_EQ(page->rgb(40, 95), kWhite) << far;
    }
    // Scaled far beyond the page by a finite, invertible transform: still drawn.
    {
        GroupNode huge = group(10, 10, 1, 1, {rect(0, 0, 20, 20, fill(red))});
        // The 20 × 20 square scaled by 1e30 covers everything right of and below (10, 10),
        // including the far corner (199, 99).
        huge.scale_x = huge.scale_y = 1e30;
        WorkDir dir;
        const auto page = draw(dir, scene(200, 100, white, {node(huge)}));
        ASSERT_TRUE(page);
        EXPECT_EQ(page->rgb(5, 5), kWhite);
        EXPECT_EQ(page->rgb(15, 15), kRed);
        EXPECT_EQ(page->rgb(199, 99), kRed);
    }
    // A far clip rectangle still clips; far curves are left out.
    GroupNode g = group(0, 0, 1e9, 100, {rect(0, 0, 200, 100, fill(red)), ellipse(-1e9, 0, 2e9, 100, fill(blue))});
    g.clip_x = 0.25;
    WorkDir dir;
    const auto page = draw(dir, scene(200, 100, white, {node(g)}));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->rgb(100, 50), kWhite);
}

}  // namespace

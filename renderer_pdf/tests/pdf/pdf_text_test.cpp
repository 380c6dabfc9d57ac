// Text on PDF pages: glyph outlines as filled and stroked paths, no fonts and
// no text objects; colours and opacity by the PDF rules.

#include <cmath>
#include <cstdlib>
#include <limits>

#include "pdf_test_util.hpp"
#include "renderer_core/resources.hpp"

namespace {

using namespace pdf_test;

class PdfText : public ::testing::Test {
protected:
    // Runs once per suite and must set `FONTCONFIG_FILE` (overwriting any existing value) before
    // `Resources::init`, so glyphs come from the fixture fonts.
    static void SetUpTestSuite() {
        ::setenv("FONTCONFIG_FILE", QS_FIXTURES_DIR "/fonts.conf", 1);
        Resources::init();
    }
};

TextSpan span(std::string text, std::optional<Color> fill_color = black, double alpha = 1, bool inherited = false) {
    // Every span here goes through `fixture_span` with the fixed value 40.
    return fixture_span(std::move(text), 40, fill_color, alpha, inherited);
}

// Spans become text children in order, one child per span.
SceneNode text_node(double x, double y, std::vector<TextSpan> spans) {
    TextNode t;
    t.x = x;
    t.y = y;
    for (TextSpan& s : spans) t.children.push_back(TextChild{std::move(s)});
    return SceneNode{0, t};
}

const char* const kStrokeOp = R"(\s(S|s|B\*?|b\*?)(?=\s))";
const char* const kFillOp = R"(\s(f\*?|B\*?|b\*?)(?=\s))";

// The bounding box of pixels that are not white.
struct Ink {
    // Sentinels: with no ink, `count` stays 0 and the box stays inverted, so callers check `count`
    // before the bounds.
    int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
    int count = 0;
};
Ink ink_of(const Raster& r) {
    Ink ink;
    for (int y = 0; y < r.height; ++y) {
        for (int x = 0; x < r.width; ++x) {
            const auto p = r.rgb(x, y);
            // Any channel at or below 200 counts as ink, so antialiased edge pixels are included.
            if (p[0] > 200 && p[1] > 200 && p[2] > 200) continue;
            ink.x0 = std::min(ink.x0, x);
            ink.y0 = std::min(ink.y0, y);
            ink.x1 = std::max(ink.x1, x);
            ink.y1 = std::max(ink.y1, y);
            ++ink.count;
        }
    }
    return ink;
}

TEST_F(PdfText, TextIsGlyphOutlinesWithoutFontsOrTextObjects) {
    WorkDir dir;
    const auto pdf = dir.write("text.pdf", render_ok({scene(300, 100, white, {text_node(20, 10, {span("Hello")})})}));
    expect_valid(pdf);
    const CommandResult fonts = run("pdffonts " + quoted(pdf));
    ASSERT_EQ(fonts.status, 0) << fonts.output;
    // With no fonts, `pdffonts` prints only its two header lines.
    EXPECT_EQ(count(fonts.output, "\n"), 2u) << fonts.output;  // the header lines only
    const std::string qdf = qdf_text(dir, pdf);
    EXPECT_EQ(count(qdf, "/Font"), 0u);
    const std::string content = page_content(qdf);
    EXPECT_EQ(count_matches(content, R"(\sBT\s)"), 0u) << content;
    // One fill for the background plus one per glyph of "Hello", the repeated `l` included: 6.
    EXPECT_EQ(count_matches(content, kFillOp), 1u + 5u) << content;  // background, one per glyph
    const auto page = rasterise(dir, pdf);
    ASSERT_TRUE(page);
    const Ink ink = ink_of(*page);
    // Asserted first because an empty page would leave the sentinel bounds.
    ASSERT_GT(ink.count, 100);
    EXPECT_GE(ink.x0, 20);
    EXPECT_GE(ink.y0, 10);
    EXPECT_LT(ink.x1, 300);
}

TEST_F(PdfText, ColoursAreClampedAndNotANumberAlphaIsOpaque) {
    struct Case {
        Color color;
        double alpha;
        std::string expected;
    };
    const Case cases[] = {
        {{1.5f, 0, 0, 1}, 1, "1 0 0 rg"},
        {{std::numeric_limits<float>::quiet_NaN(), 1, 0, 1}, 1, "0 1 0 rg"},
    };
    for (const Case& c : cases) {
        const std::string content =
            first_page_content({scene(200, 100, white, {text_node(0, 0, {span("I", c.color, c.alpha)})})});
        EXPECT_NE(content.find(c.expected), std::string::npos) << c.expected << "\n" << content;
    }
    WorkDir dir;
    const auto pdf = dir.write(
        "nan.pdf", render_ok({scene(200, 100, white,
                                    {text_node(0, 0, {span("II", black, std::numeric_limits<double>::quiet_NaN())})})}));
    const auto page = rasterise(dir, pdf);
    ASSERT_TRUE(page);
    // More than 50 ink pixels shows that a NaN alpha did not hide the glyphs.
    EXPECT_GT(ink_of(*page).count, 50);
    EXPECT_EQ(count_matches(page_content(qdf_text(dir, pdf)), R"(/ca 0\.)"), 0u);
}

TEST_F(PdfText, FillAndStrokeOfEachGlyphWithMiterLimitTen) {
    TextSpan s = span("HI", blue, 0.5);
    s.style.stroke_color = Inheritable<std::optional<Color>>::Value(red);
    s.style.stroke_width = Inheritable<double>::Value(2);
    const std::string content = first_page_content({scene(200, 100, white, {text_node(0, 0, {s})})});
    // One background fill plus a fill and a stroke for each of the two glyphs.
    EXPECT_EQ(count_matches(content, kFillOp), 1u + 2u) << content;
    EXPECT_EQ(count_matches(content, kStrokeOp), 2u) << content;
    EXPECT_NE(content.find("10 M"), std::string::npos) << content;
    EXPECT_NE(content.find("2 w"), std::string::npos) << content;
    const auto fill = content.find("0 0 1 rg"), stroke = content.find("1 0 0 RG");
    ASSERT_NE(fill, std::string::npos);
    ASSERT_NE(stroke, std::string::npos);
    // The blue fill colour must be set before the red stroke colour in the stream.
    EXPECT_LT(fill, stroke);
}

TEST_F(PdfText, HighlightingWithoutAThemeUsesTheDefaultTheme) {
    auto node_with = [](std::optional<std::string> theme) {
        SceneNode n = text_node(0, 0, {span("int main() { return 0; }", black, 1, true)});
        auto& t = std::get<TextNode>(n.kind);
        t.sh_language = SharedString("cpp");
        if (theme) t.sh_theme = SharedString(*theme);
        return n;
    };
    const std::string implicit = first_page_content({scene(600, 100, white, {node_with(std::nullopt)})});
    const std::string named = first_page_content({scene(600, 100, white, {node_with("InspiredGitHub")})});
    // Identical streams show that a missing theme draws exactly like the named one.
    EXPECT_EQ(implicit, named);
    // Token colours replace the inherited black somewhere.
    EXPECT_GT(count_matches(implicit, R"(\srg\s)") - count(implicit, "0 0 0 rg"), 1u) << implicit;
}

}  // namespace

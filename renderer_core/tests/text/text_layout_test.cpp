// Layout relations on the fixture font (units per em 1000, ascender 800,
// descender 200): at 10 px "a" advances 4, "b" 4.1, a space 2.5; bold adds
// 1 px per 100 units, italic 0.4 px at 10 px.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "renderer_core/glyph_cache.hpp"
#include "renderer_core/text_layout.hpp"
#include "text_test_support.hpp"

namespace {

using namespace renderer_core;
using text_test::SpanSpec;

// Pango positions are in 1/1024 px.
constexpr float kUnit = 1.0f / 1024;

// Resources are set up once for the whole suite. Each layout builds its spans, then borrows the
// shared text context for the call only.
class TextLayoutTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { text_test::init_fixture_resources(); }

    // `spans` must outlive the layout call, because `refs` hands layout_spans pointers into it.
    LaidOutText lay_out(const std::vector<SpanSpec>& specs) {
        std::vector<TextSpan> spans;
        for (const auto& s : specs) spans.push_back(text_test::make_span(s));
        // The borrow lasts until this function returns, so a test that holds its own borrow makes
        // this call throw InternalError.
        auto context = TEXT_CONTEXT.borrow();
        return layout_spans(*context, text_test::refs(spans));
    }
    float width_of(const std::string& text, double size = 10) { return lay_out({{text, size}}).width; }
};

// Top y of a glyph's outline: the bars of the fixture font start at a
// bottom corner and go up, so the second point is the top.
float outline_top(const GlyphOutline& g) {
    // Starts at +infinity so that the smallest y wins (y grows downward). A glyph whose commands
    // carry no y returns infinity.
    float top = std::numeric_limits<float>::infinity();
    for (const auto& c : g.commands())
        std::visit(
            [&](const auto& cmd) {
                // Only command types with a `y` member take part; Close, which ends each outline,
                // has none.
                if constexpr (requires { cmd.y; }) top = std::min(top, cmd.y);
            },
            c);
    return top;
}

// The largest y is the lowest point, which is the baseline for letters that stand on it. It is
// -infinity when no command carries a y.
float outline_bottom(const GlyphOutline& g) {
    float bottom = -std::numeric_limits<float>::infinity();
    for (const auto& c : g.commands())
        std::visit(
            [&](const auto& cmd) {
                if constexpr (requires { cmd.y; }) bottom = std::max(bottom, cmd.y);
            },
            c);
    return bottom;
}

// At 10 px one unit is 0.01 px, so "a" at 400 units gives 4 and at 20 px gives 8. " a" is the
// space plus "a": 2.5 + 4 = 6.5.
TEST_F(TextLayoutTest, AdvancesOfTheFixtureFont) {
    struct Case {
        std::string text;
        double size;
        float width;
    } cases[] = {
        {"a", 10, 4.0f}, {"b", 10, 4.1f}, {"A", 10, 6.0f}, {"0", 10, 5.0f}, {"a", 20, 8.0f}, {" a", 10, 6.5f},
    };
    // Positions come in 1/1024 px, so one Pango unit is the tolerance.
    for (const auto& c : cases) EXPECT_NEAR(width_of(c.text, c.size), c.width, kUnit) << c.text << " at " << c.size;
}

TEST_F(TextLayoutTest, WidthsAddUpAndTrailingWhiteSpaceIsLeftOut) {
    const float a = width_of("Hello");
    const float b = width_of("World");
    // The space is measured as a difference, because a lone trailing space adds no width (see
    // below).
    const float space = width_of(" x") - width_of("x");
    EXPECT_NEAR(space, 2.5f, kUnit);
    // Each width is rounded to Pango units, so a sum of two may be off by two units.
    EXPECT_NEAR(width_of("HelloWorld"), a + b, 2 * kUnit);
    EXPECT_NEAR(width_of("Hello World"), a + space + b, 2 * kUnit);
    // Trailing spaces and tabs leave the width exactly that of "Hello".
    EXPECT_FLOAT_EQ(width_of("Hello   "), a);
    EXPECT_FLOAT_EQ(width_of("Hello \t "), a);
    EXPECT_FLOAT_EQ(width_of("   "), 0.0f);
}

TEST_F(TextLayoutTest, GlyphsFollowPenPositionsOnTheBaseline) {
    const LaidOutText l = lay_out({{"abc"}});
    ASSERT_EQ(l.glyphs.size(), 3u);
    EXPECT_FLOAT_EQ(l.glyphs[0].x, 0.0f);
    EXPECT_NEAR(l.glyphs[1].x, 4.0f, kUnit);
    // 4 + 4.1 = 8.1, two rounded advances.
    EXPECT_NEAR(l.glyphs[2].x, 8.1f, 2 * kUnit);
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& g = l.glyphs[i];
        EXPECT_EQ(g.text_offset, i);
        EXPECT_EQ(g.span_index, 0u);
        // Small letters are 500 units high and stand on the baseline at y = 8.
        EXPECT_NEAR(outline_bottom(g), 8.0f, 1e-4f);
        // The baseline is at 8 and the letter is 500 units (5 px) tall, so its top is at 8 − 5 =
        // 3.
        EXPECT_NEAR(outline_top(g), 3.0f, 1e-4f);
        const auto commands = g.commands();
        ASSERT_FALSE(commands.empty());
        const auto* move = std::get_if<MoveTo>(&commands.front());
        ASSERT_NE(move, nullptr);
        EXPECT_NEAR(move->x, g.x + 0.5f, 1e-4f);  // 50 units of side bearing
        EXPECT_TRUE(std::holds_alternative<Close>(commands.back()));
    }
    // One line: ascent 8 plus descent 2.
    EXPECT_FLOAT_EQ(l.height, 10.0f);
}

TEST_F(TextLayoutTest, SecondLineLiesOneLineHeightLower) {
    const LaidOutText one = lay_out({{"ab"}});
    // The line feed yields no glyph: "ab\nab" gives 4.
    const LaidOutText two = lay_out({{"ab\nab"}});
    ASSERT_EQ(two.glyphs.size(), 4u);
    EXPECT_FLOAT_EQ(two.height, 2 * one.height);
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& first = two.glyphs[i];
        const auto& second = two.glyphs[i + 2];
        EXPECT_FLOAT_EQ(second.x, first.x);
        EXPECT_NEAR(outline_top(second) - outline_top(first), one.height, 1e-4f);
    }
    // "ab\n" takes bytes 0 to 2, so the second line's "a" is byte 3.
    EXPECT_EQ(two.glyphs[2].text_offset, 3u);
    EXPECT_FLOAT_EQ(two.width, one.width);
}

TEST_F(TextLayoutTest, WidthIsTheWidestLineAndLongLinesNeverWrap) {
    std::string long_line(2000, 'm');
    const LaidOutText l = lay_out({{"ab\n" + long_line + "\nc"}});
    // Three lines of 10 px. The 2000-letter line is not wrapped.
    EXPECT_FLOAT_EQ(l.height, 30.0f);
    EXPECT_NEAR(l.width, width_of(long_line), kUnit);
    EXPECT_GT(l.width, 10000.0f);
}

TEST_F(TextLayoutTest, TrailingLineFeedAddsAnEmptyLine) {
    // "ab\n" gives 2 lines (20 px) and "a\n\nb" gives 3 lines (30 px).
    EXPECT_FLOAT_EQ(lay_out({{"ab\n"}}).height, 20.0f);
    EXPECT_FLOAT_EQ(lay_out({{"a\n\nb"}}).height, 30.0f);
}

TEST_F(TextLayoutTest, LineHeightsAreWholeUnits) {
    // ascent 0.8 em and descent 0.2 em, each rounded: 13 px gives 10 + 3.
    struct Case {
        double size;
        float height;
    } cases[] = {{10, 10}, {13, 13}, {16, 16}, {12.3, 12}, {0.4, 0}};
    for (const auto& c : cases) {
        const LaidOutText l = lay_out({{"ab", c.size}});
        EXPECT_FLOAT_EQ(l.height, c.height) << c.size;
        ASSERT_FALSE(l.glyphs.empty());
        // The baseline sits at the rounded ascent, e.g. round(9.84) = 10 for 12.3 px.
        EXPECT_NEAR(outline_bottom(l.glyphs[0]), std::round(0.8 * c.size), 1e-3) << c.size;
    }
}

TEST_F(TextLayoutTest, SpansMapToTheirGlyphs) {
    // "ab" then "CD" in bold at 20 px: the separator between them has no width.
    const LaidOutText l = lay_out({{"ab"}, {"CD", 20, text_test::kFixtureFamily, 700}});
    ASSERT_EQ(l.glyphs.size(), 4u);
    const std::uint32_t offsets[] = {0, 1, 5, 6};
    const std::size_t span_of[] = {0, 0, 1, 1};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(l.glyphs[i].text_offset, offsets[i]);
        EXPECT_EQ(l.glyphs[i].span_index, span_of[i]);
    }
    // C starts where "ab" at 10 px ends: 4 + 4.1.
    EXPECT_NEAR(l.glyphs[2].x, 8.1f, 2 * kUnit);
    // Bold C: (620 + 100) units at 20 px.
    EXPECT_NEAR(l.glyphs[3].x - l.glyphs[2].x, 14.4f, 2 * kUnit);
    // The line takes the larger font's metrics: 16 + 4.
    EXPECT_FLOAT_EQ(l.height, 20.0f);
    // The 10 px glyphs share the line's baseline at the 20 px ascent, 16.
    EXPECT_NEAR(outline_bottom(l.glyphs[0]), 16.0f, 1e-4f);
}

TEST_F(TextLayoutTest, WeightAndStyleChooseTheFace) {
    // Advance of "a" at 10 px: regular 4, bold 5, italic 4.4.
    struct Case {
        double weight;
        bool italic;
        float advance;
    } cases[] = {
        {400, false, 4.0f},
        {700, false, 5.0f},
        {900, false, 5.0f},
        {400, true, 4.4f},
        {std::numeric_limits<double>::quiet_NaN(), false, 4.0f},  // NaN is normal
        {5000, false, 5.0f},                                       // clamped to 1000
        {std::numeric_limits<double>::infinity(), false, 5.0f},
        {-50, false, 4.0f},  // clamped to 1
        {-std::numeric_limits<double>::infinity(), false, 4.0f},
    };
    for (const auto& c : cases) {
        // The "x" glyph's x is the advance of "a", so it shows which face and style were used.
        const LaidOutText l = lay_out({{"ax", 10, text_test::kFixtureFamily, c.weight, c.italic}});
        ASSERT_EQ(l.glyphs.size(), 2u) << c.weight;
        EXPECT_NEAR(l.glyphs[1].x, c.advance, 2 * kUnit) << c.weight << " italic " << c.italic;
    }
}

TEST_F(TextLayoutTest, OutlinesKeepQuadraticAndCubicSegments) {
    // `probe` only names the command type to look for; its value is unused.
    auto has = [](const LaidOutText& l, auto probe) {
        for (const auto& g : l.glyphs)
            for (const auto& c : g.commands())
                if (std::holds_alternative<decltype(probe)>(c)) return true;
        return false;
    };
    // The upright face yields only quadratics and the italic face only cubics, so each result
    // shows which face was picked.
    const LaidOutText upright = lay_out({{"o"}});  // glyf outlines
    EXPECT_TRUE(has(upright, QuadTo{}));
    EXPECT_FALSE(has(upright, CubicTo{}));
    const LaidOutText italic = lay_out({{"o", 10, text_test::kFixtureFamily, 400, true}});  // CFF outlines
    EXPECT_TRUE(has(italic, CubicTo{}));
    EXPECT_FALSE(has(italic, QuadTo{}));
}

TEST_F(TextLayoutTest, UnusableFontSizesGiveNoGlyphsAndNoAdvance) {
    // 1e300 is finite but still counts as unusable here, unlike the 1e12 accepted below.
    const double bad_sizes[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity(), 0.0, -0.0, -12.0, 1e300};
    const LaidOutText cd = lay_out({{"cd"}});
    for (double size : bad_sizes) {
        const LaidOutText alone = lay_out({{"Hello", size}});
        EXPECT_TRUE(alone.glyphs.empty()) << size;
        EXPECT_FLOAT_EQ(alone.width, 0.0f) << size;
        EXPECT_FLOAT_EQ(alone.height, 0.0f) << size;

        // The bad span gives no glyphs and no line metrics: the result equals "cd" alone, starts
        // at x 0, and the glyph keeps span index 1.
        const LaidOutText mixed = lay_out({{"ab", size}, {"cd"}});
        ASSERT_EQ(mixed.glyphs.size(), 2u) << size;
        EXPECT_FLOAT_EQ(mixed.glyphs[0].x, 0.0f) << size;
        EXPECT_EQ(mixed.glyphs[0].span_index, 1u);
        EXPECT_FLOAT_EQ(mixed.width, cd.width) << size;
        EXPECT_FLOAT_EQ(mixed.height, cd.height) << size;
    }
}

TEST_F(TextLayoutTest, HugeFiniteSizesStayFinite) {
    // A very large but accepted size still yields a glyph and a finite width.
    const LaidOutText l = lay_out({{"a", 1e12}});
    ASSERT_EQ(l.glyphs.size(), 1u);
    EXPECT_TRUE(std::isfinite(l.width));
    EXPECT_GT(l.width, 1e5f);
}

TEST_F(TextLayoutTest, RightToLeftLinesAlignAtTheirStartEdge) {
    // U+200F makes the first paragraph right-to-left; its Latin letters keep
    // their order but the line ends at the block's right edge.
    const LaidOutText l = lay_out({{"\xE2\x80\x8F" "ab\nabcdefgh"}});
    const float block = width_of("abcdefgh");
    EXPECT_NEAR(l.width, block, kUnit);
    ASSERT_EQ(l.glyphs.size(), 10u);
    // With the block 8 letters wide, "ab" ends at its right edge, so "a" starts at block −
    // width("ab").
    EXPECT_NEAR(l.glyphs[0].x, block - width_of("ab"), 2 * kUnit);
    EXPECT_NEAR(l.glyphs[1].x, block - width_of("b"), 2 * kUnit);
    // The second paragraph has no mark and starts at the left edge.
    EXPECT_FLOAT_EQ(l.glyphs[2].x, 0.0f);
}

TEST_F(TextLayoutTest, SeparatorOnlyBlocksHaveALine) {
    // Two empty spans join to a lone separator, which still makes one 10 px line.
    const LaidOutText l = lay_out({{""}, {""}});
    EXPECT_TRUE(l.glyphs.empty());
    EXPECT_FLOAT_EQ(l.width, 0.0f);
    EXPECT_FLOAT_EQ(l.height, 10.0f);
}

TEST_F(TextLayoutTest, BrokenTextKeepsOffsets) {
    // A NUL and an invalid byte would make Pango cut or rewrite the text.
    const LaidOutText l = lay_out({{std::string("a\0b\xff" "c", 5)}});
    ASSERT_GE(l.glyphs.size(), 3u);
    EXPECT_EQ(l.glyphs.front().text_offset, 0u);
    EXPECT_EQ(l.glyphs.back().text_offset, 4u);
}

// A separator goes only between spans. Each range is {start, end, span index}, and every range but
// the last also covers the 3-byte separator after it: "ab", "c" gives {0, 5} and {5, 6}.
TEST(JoinSpanTexts, JoinsWithZeroWidthNonJoiner) {
    struct Case {
        std::vector<std::string> texts;
        std::string joined;
        std::vector<SpanRange> ranges;
    } cases[] = {
        {{"hello"}, "hello", {{0, 5, 0}}},
        {{"ab", "c"}, "ab\xE2\x80\x8C" "c", {{0, 5, 0}, {5, 6, 1}}},
        {{"Hi", ""}, "Hi\xE2\x80\x8C", {{0, 5, 0}, {5, 5, 1}}},
        {{"", ""}, "\xE2\x80\x8C", {{0, 3, 0}, {3, 3, 1}}},
        {{"a", "", "b"}, "a\xE2\x80\x8C\xE2\x80\x8C" "b", {{0, 4, 0}, {4, 7, 1}, {7, 8, 2}}},
    };
    for (const auto& c : cases) {
        std::vector<TextSpan> spans;
        for (const auto& t : c.texts) spans.push_back(text_test::make_span({t}));
        const JoinedText j = join_span_texts(text_test::refs(spans));
        EXPECT_EQ(j.text, c.joined);
        EXPECT_EQ(j.ranges, c.ranges);
    }
}

TEST(CollectSpans, DocumentOrderAndMarks) {
    using text_test::group_child;
    using text_test::span_child;
    // 10{ 1, 20{ 2, 3 }, 30{} }, 4
    const std::vector<TextChild> children = {
        group_child(10, {span_child({"one", 10, "", 400, false, 1}),
                         group_child(20, {span_child({"two", 10, "", 400, false, 2}),
                                          span_child({"three", 10, "", 400, false, 3})}),
                         group_child(30, {})}),
        span_child({"four", 10, "", 400, false, 4}),
    };
    std::vector<const TextSpan*> spans;
    // collect_spans walks depth first in document order. Empty group 30 adds nothing, which leaves
    // ids 1 to 4.
    for (const auto& c : children) collect_spans(c, spans);
    ASSERT_EQ(spans.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(spans[i]->id, i + 1);

    struct Case {
        std::uint64_t target;
        // A target id marks the spans in its subtree, whether it names a group or a span. An
        // unknown id marks none.
        std::vector<bool> marks;
    } cases[] = {
        {20, {false, true, true, false}},
        {10, {true, true, true, false}},
        {3, {false, false, true, false}},
        {4, {false, false, false, true}},
        {99, {false, false, false, false}},
    };
    for (const auto& c : cases) {
        std::vector<MarkedSpan> marked;
        for (const auto& child : children) collect_marked_spans(child, c.target, false, marked);
        ASSERT_EQ(marked.size(), 4u);
        for (std::size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(marked[i].inside_target, c.marks[i]) << "target " << c.target << " span " << i;
            EXPECT_EQ(marked[i].span, spans[i]);
        }
    }
    std::vector<MarkedSpan> inside;
    // The `true` passed in marks the span although 99 matches nothing, so the mark comes from the
    // caller.
    collect_marked_spans(children[1], 99, true, inside);
    ASSERT_EQ(inside.size(), 1u);
    EXPECT_TRUE(inside[0].inside_target);
}

TEST_F(TextLayoutTest, MeasureTextStacksBlocks) {
    using text_test::group_child;
    using text_test::span_child;
    // No children measure 0 by 0, unlike two empty spans in one block, which take a line.
    EXPECT_FLOAT_EQ(measure_text({}).width, 0.0f);
    EXPECT_FLOAT_EQ(measure_text({}).height, 0.0f);

    const std::vector<TextChild> empty_groups = {group_child(1, {}), group_child(2, {group_child(3, {})})};
    const TextSize none = measure_text(empty_groups);
    EXPECT_FLOAT_EQ(none.width, 0.0f);
    EXPECT_FLOAT_EQ(none.height, 0.0f);

    // Blocks 10 and 30 px high, 100 and 44 px wide ("a" is 0.4 em).
    const std::vector<TextChild> blocks = {
        span_child({std::string(25, 'a'), 10}), group_child(7, {}),
        group_child(8, {span_child({std::string(4, 'a'), 20}), span_child({std::string(1, 'a'), 30})})};
    // Heights add up (10 + 30, empty group 7 gives none) and the width is the widest block: 25 × 4
    // = 100 against 4 × 8 + 12 = 44.
    const TextSize size = measure_text(blocks);
    EXPECT_NEAR(size.width, 100.0f, 4 * kUnit);
    EXPECT_FLOAT_EQ(size.height, 40.0f);
}

TEST_F(TextLayoutTest, TextContextIsBorrowedExclusively) {
    // `first` is held to the end of the test, so a second borrow throws, and so does measure_text,
    // which needs the context.
    auto first = TEXT_CONTEXT.borrow();
    EXPECT_THROW((void)TEXT_CONTEXT.borrow(), InternalError);
    EXPECT_THROW((void)measure_text({}), InternalError);
}

}  // namespace

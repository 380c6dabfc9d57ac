/*
 * Checks engine::parse_color against CSS colour syntax with two parameterised suites. Each valid
 * case names an input string, the RGBA it must yield and a per-channel tolerance, and the four
 * channels are compared separately. Each invalid case only needs parsing to fail with a message
 * that quotes the input exactly as given. The cases cover named colours, hex, rgb/hsl/hwb,
 * Lab/LCH/OKLab/OKLCH and color() spaces.
 */
#include "engine/color_parse.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

using renderer_core::Color;

// One valid input with the colour it must parse to; tolerance is the largest allowed absolute
// difference on each channel.
struct ColorCase {
    std::string text;
    Color expected;
    float tolerance;
};

// Makes gtest label a failing parameter by its quoted text instead of dumping the struct's bytes.
void PrintTo(const ColorCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class ParseColorValid : public ::testing::TestWithParam<ColorCase> {};

// Alpha is checked like the colour channels, so inputs without an alpha must yield exactly 1
// within the tolerance.
TEST_P(ParseColorValid, ReadsChannels) {
    const ColorCase& c = GetParam();
    auto got = engine::parse_color(c.text);
    // ASSERT ends the case before got is dereferenced; the streamed error() is only evaluated when
    // the assertion fails, which is when got holds an error.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
    EXPECT_NEAR(got->r, c.expected.r, c.tolerance) << c.text;
    EXPECT_NEAR(got->g, c.expected.g, c.tolerance) << c.text;
    EXPECT_NEAR(got->b, c.expected.b, c.tolerance) << c.text;
    EXPECT_NEAR(got->a, c.expected.a, c.tolerance) << c.text;
}

// A tolerance of zero makes EXPECT_NEAR demand equal floats, so such cases must come out as
// exactly the float written, for example 0x66 / 255.0f.
constexpr float kExact = 0.0f;
// 0.002 is about half of one 8-bit step (1 / 255 is about 0.0039), loose enough for colour-space
// maths but tight enough to catch an off-by-one channel.
constexpr float kClose = 0.002f;

// Among the rules pinned here: rgb channels out of range are clamped (300 becomes 1, -5 becomes
// 0), `none` reads as 0, percentages and exponent forms like .5e3 are accepted, hue takes deg,
// rad, grad and turn, and a Display P3 red outside sRGB is clamped per channel rather than mapped.
INSTANTIATE_TEST_SUITE_P(
    Css, ParseColorValid,
    ::testing::Values(
        // Named colours, any ASCII case, white space around ignored.
        ColorCase{"red", {1, 0, 0, 1}, kExact}, ColorCase{"RED", {1, 0, 0, 1}, kExact},
        ColorCase{"  Red\t\n", {1, 0, 0, 1}, kExact},
        ColorCase{"rebeccapurple", {0x66 / 255.0f, 0x33 / 255.0f, 0x99 / 255.0f, 1}, kExact},
        ColorCase{"transparent", {0, 0, 0, 0}, kExact},
        ColorCase{"lightgoldenrodyellow", {0xfa / 255.0f, 0xfa / 255.0f, 0xd2 / 255.0f, 1}, kExact},
        ColorCase{"yellowgreen", {0x9a / 255.0f, 0xcd / 255.0f, 0x32 / 255.0f, 1}, kExact},
        ColorCase{"aliceblue", {0xf0 / 255.0f, 0xf8 / 255.0f, 1, 1}, kExact},
        // Hexadecimal notations.
        ColorCase{"#00ff0080", {0, 1, 0, 128 / 255.0f}, kExact}, ColorCase{"#f00", {1, 0, 0, 1}, kExact},
        ColorCase{"#F008", {1, 0, 0, 0x88 / 255.0f}, kExact},
        ColorCase{"#123456", {0x12 / 255.0f, 0x34 / 255.0f, 0x56 / 255.0f, 1}, kExact},
        // rgb() and rgba(), legacy and modern syntax.
        ColorCase{"rgb(255, 0, 0)", {1, 0, 0, 1}, kExact}, ColorCase{"rgba(0,0,255,0.5)", {0, 0, 1, 0.5f}, kExact},
        ColorCase{"rgb(255 128 0 / 50%)", {1, 128 / 255.0f, 0, 0.5f}, kClose},
        ColorCase{"RGB(100% 0% 0%)", {1, 0, 0, 1}, kExact}, ColorCase{"rgb(300 -5 0)", {1, 0, 0, 1}, kExact},
        ColorCase{"rgb(none 255 none)", {0, 1, 0, 1}, kExact}, ColorCase{"rgb(.5e3 0 0 / .25)", {1, 0, 0, 0.25f}, kExact},
        // hsl(), hwb() with angle units.
        ColorCase{"hsl(120, 100%, 50%)", {0, 1, 0, 1}, kClose}, ColorCase{"hsl(120deg 100% 50%)", {0, 1, 0, 1}, kClose},
        ColorCase{"hsla(0.5turn 100% 50% / 0.2)", {0, 1, 1, 0.2f}, kClose},
        ColorCase{"hsl(3.14159265rad 100% 25%)", {0, 0.5f, 0.5f, 1}, kClose},
        ColorCase{"hsl(200grad 100% 50%)", {0, 1, 1, 1}, kClose}, ColorCase{"hwb(0 0% 0%)", {1, 0, 0, 1}, kClose},
        ColorCase{"hwb(90 60% 60%)", {0.5f, 0.5f, 0.5f, 1}, kClose},
        // Lab, LCH, OKLab, OKLCH and color().
        ColorCase{"lab(100 0 0)", {1, 1, 1, 1}, kClose}, ColorCase{"lab(0% 0 0)", {0, 0, 0, 1}, kClose},
        ColorCase{"lch(54.29 106.84 40.85)", {1, 0, 0, 1}, 0.01f},
        ColorCase{"oklab(1 0 0)", {1, 1, 1, 1}, kClose},
        ColorCase{"oklch(0.627955 0.257683 29.2339)", {1, 0, 0, 1}, 0.01f},
        ColorCase{"oklch(62.7955% 64.42% 29.2339deg / 50%)", {1, 0, 0, 0.5f}, 0.01f},
        ColorCase{"color(srgb 1 0 0.5)", {1, 0, 0.5f, 1}, kExact},
        ColorCase{"color(srgb-linear 0.21404 0.21404 0.21404)", {0.5f, 0.5f, 0.5f, 1}, kClose},
        ColorCase{"color(display-p3 1 1 1)", {1, 1, 1, 1}, kClose},
        ColorCase{"color(rec2020 0 0 0 / 0.5)", {0, 0, 0, 0.5f}, kClose},
        ColorCase{"color(a98-rgb 1 1 1)", {1, 1, 1, 1}, kClose},
        ColorCase{"color(prophoto-rgb 1 1 1)", {1, 1, 1, 1}, kClose},
        ColorCase{"color(xyz-d65 0.95047 1 1.08883)", {1, 1, 1, 1}, kClose},
        ColorCase{"color(xyz-d50 0.96422 1 0.82521)", {1, 1, 1, 1}, kClose},
        // Out of the sRGB gamut: clamped channel by channel.
        ColorCase{"color(display-p3 1 0 0)", {1, 0, 0, 1}, kClose}));

// Parameterised by the raw input alone, since every failure yields the same message shape.
class ParseColorInvalid : public ::testing::TestWithParam<std::string> {};

TEST_P(ParseColorInvalid, NamesTheTextAsGiven) {
    auto got = engine::parse_color(GetParam());
    ASSERT_FALSE(got.has_value()) << GetParam();
    // The message quotes the input untrimmed, so " nope " must keep its spaces inside the quotes.
    EXPECT_EQ(got.error(), "invalid color '" + GetParam() + "'");
}

// Rejected forms include empty and blank text, hex with 2 or 5 digits, two names, currentcolor,
// mixed comma and space separators, a dangling comma or slash, units on rgb channels, non-finite
// or overflowing numbers such as 1e999, and near-miss names like redd.
INSTANTIATE_TEST_SUITE_P(Css, ParseColorInvalid,
                         ::testing::Values("", "   ", "nope", " nope ", "#12", "#12345", "#ggg", "#", "red blue",
                                           "currentcolor", "rgb(1,2)", "rgb(1 2 3 4)", "rgb(1,2,3,)",
                                           "rgb(1, 2 3)", "rgb(1 2 3 /)", "rgb(1 2 3 / 4 / 5)", "rgb(1deg 2 3)",
                                           "rgb 1 2 3", "rgb(1 2 3", "hwb(1, 2%, 3%)", "lab(1 2)",
                                           "color(unknown 1 2 3)", "color(srgb 1, 2, 3)", "rgb(nan 0 0)",
                                           "rgb(inf 0 0)", "rgb(1e999 0 0)", "rgb(+-1 0 0)", "redd",
                                           "verylongnamethatisnotacolouratall"));

}  // namespace

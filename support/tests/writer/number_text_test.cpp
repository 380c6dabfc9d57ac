/*
 * Checks the writer's two number forms. The JSON form uses shortest round-tripping digits, adds .0
 * to integers, and writes null for NaN and the infinities. The debug form writes NaN, inf and -inf
 * and leaves the plus sign out of exponents. Tables fix the exact text and the point where each
 * type switches between plain and exponent notation. A sweep over magnitudes checks that both
 * forms read back through strtod to the same double.
 */
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "support/json_writer.hpp"

namespace {

// Each number form as a string of its own.
template <typename T>
std::string formatted(void (*append)(std::string&, T), T v) {
    // An empty buffer makes the result exactly one number's text; T must match the appender's
    // argument, so no conversion happens on the way in.
    std::string out;
    append(out, v);
    return out;
}
// Each wrapper pins T, so a float reaches append_f32 as a float rather than being widened to
// double first.
std::string format_f64(double v) { return formatted(support::json::append_f64, v); }
std::string format_f32(float v) { return formatted(support::json::append_f32, v); }
std::string format_f64_debug(double v) { return formatted(support::json::append_f64_debug, v); }
std::string format_f32_debug(float v) { return formatted(support::json::append_f32_debug, v); }

// The tables also negate these constants to check that a NaN's sign is ignored and an infinity's
// sign is kept.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
constexpr float kInff = std::numeric_limits<float>::infinity();

struct F64Case {
    double value;
    const char* text;
};

// Plain notation holds through 1.5e15, and 1e16 switches to an exponent with an explicit plus
// sign. On the small side, 0.000012345 stays plain while 1.5e-6 switches. -0.0 keeps its sign, and
// 5e-324 and the largest double keep their shortest digits.
TEST(JsonNumberForm, F64Table) {
    const F64Case cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {1920.0, "1920.0"},
        {1500.0, "1500.0"},
        {-2.5, "-2.5"},
        {12.5, "12.5"},
        {0.25, "0.25"},
        {0.1, "0.1"},
        {1.0 / 3.0, "0.3333333333333333"},
        {123456789.0, "123456789.0"},
        {1e15, "1000000000000000.0"},
        {1.5e15, "1500000000000000.0"},
        {1e16, "1e+16"},
        {1.2345678901234568e17, "1.2345678901234568e+17"},
        {0.00001, "0.00001"},
        {0.000012345, "0.000012345"},
        {0.0000015, "1.5e-6"},
        {-0.0000015, "-1.5e-6"},
        {1e-300, "1e-300"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {kNaN, "null"},
        {-kNaN, "null"},
        {kInf, "null"},
        {-kInf, "null"},
    };
    for (const auto& c : cases) {
        // The value is streamed into the failure message because the expected text alone may not
        // show which case failed.
        EXPECT_EQ(format_f64(c.value), c.text) << "value " << c.value;
    }
}

struct F32Case {
    float value;
    const char* text;
};

// Digits come from the float itself, so 0.1f gives 0.1. The switch to exponent notation comes
// earlier than for double: 1e12f stays plain but 1e13f gives 1e+13, while 1e16 is where double
// switches.
TEST(JsonNumberForm, F32TableUsesF32ShortestDigits) {
    const F32Case cases[] = {
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {0.1f, "0.1"},  // not the f64 expansion 0.10000000149011612
        {1.1f, "1.1"},
        {-3.75f, "-3.75"},
        {16777216.0f, "16777216.0"},
        {0.000001f, "0.000001"},
        {0.0000001f, "1e-7"},
        {1e12f, "1000000000000.0"},
        {1e13f, "1e+13"},
        {std::numeric_limits<float>::max(), "3.4028235e+38"},
        {kNaNf, "null"},
        {kInff, "null"},
        {-kInff, "null"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_f32(c.value), c.text) << "value " << c.value;
    }
}

// The debug form writes exponents without a plus sign (1e16 rather than 1e+16). It switches below
// 0.0001 (0.00001 gives 1e-5), keeps 9999999999999998.0 plain, and prints NaN unsigned and the
// infinities with their sign instead of null.
TEST(DebugNumberForm, F64Table) {
    const F64Case cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {100.0, "100.0"},
        {0.5, "0.5"},
        {-2.25, "-2.25"},
        {1234.5678, "1234.5678"},
        {12345678.9, "12345678.9"},
        {0.0001, "0.0001"},
        {0.00001, "1e-5"},
        {1.5e-5, "1.5e-5"},
        {1e-7, "1e-7"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e16"},
        {1e20, "1e20"},
        {-2e20, "-2e20"},
        {1.5e300, "1.5e300"},
        {kNaN, "NaN"},
        {-kNaN, "NaN"},
        {kInf, "inf"},
        {-kInf, "-inf"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_f64_debug(c.value), c.text) << "value " << c.value;
    }
}

// The float debug form uses the same thresholds: 0.0001f stays plain, 0.00001f gives 1e-5, and
// 1e16f gives 1e16.
TEST(DebugNumberForm, F32Table) {
    const F32Case cases[] = {
        {1.0f, "1.0"},
        {0.0f, "0.0"},
        {0.1f, "0.1"},
        {0.5f, "0.5"},
        {0.0001f, "0.0001"},
        {0.00001f, "1e-5"},
        {1e16f, "1e16"},
        {16777216.0f, "16777216.0"},
        {kNaNf, "NaN"},
        {-kInff, "-inf"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_f32_debug(c.value), c.text) << "value " << c.value;
    }
}

// Appenders add to the end of the buffer without clearing it; append_u64 covers both ends of its
// range, 0 and the largest 64-bit value.
TEST(JsonNumberForm, AppendsToExistingBuffer) {
    std::string out = "[";
    support::json::append_f64(out, 2.0);
    out += ',';
    support::json::append_f32(out, 0.5f);
    out += ',';
    support::json::append_u64(out, 18446744073709551615ull);
    out += ',';
    support::json::append_u64(out, 0);
    out += ']';
    EXPECT_EQ(out, "[2.0,0.5,18446744073709551615,0]");
}

// Every shortest text must read back to the same value.
TEST(JsonNumberForm, RoundTripsOverManyMagnitudes) {
    // e runs from -320 in steps of 7 up to 303, so the low end reaches subnormal values. Comparing
    // against the rounded product v, not against m and e, keeps the check exact. Infinite products
    // would be written as null in the JSON form, so they are skipped, and so are zero products.
    for (int e = -320; e <= 308; e += 7) {
        for (double m : {1.0, 1.234567, 9.87654321012345, 3.0000000000000004}) {
            const double v = m * std::pow(10.0, e);
            if (!std::isfinite(v) || v == 0) continue;
            const std::string text = format_f64(v);
            // strtod also parses the debug form's exponents, which have no plus sign, so both
            // forms are checked the same way.
            EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
            const std::string debug = format_f64_debug(v);
            EXPECT_EQ(std::strtod(debug.c_str(), nullptr), v) << debug;
        }
    }
}

}  // namespace

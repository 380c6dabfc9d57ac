/*
 * Unit checks for three preview helpers: base64 encoding against RFC 4648 vectors, clamp_scale
 * limiting scales to 0.01 through 256, and FrameCursor walking inclusive frame ranges. Infinities
 * are clamped to the nearest bound while NaN passes through clamp_scale unchanged. The last frame
 * cursor cases reach the largest uint32 without wrapping around.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "server/base64.hpp"
#include "server/frame_jobs.hpp"
#include "server/tree_jobs.hpp"

namespace {

TEST(Base64, Rfc4648Vectors) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"},
        {std::string("\0\0", 2), "AAA="},
    };
    // "\0\0" is built with an explicit length 2 so both zero bytes are encoded, giving "AAA=".
    for (const auto& [raw, encoded] : cases) {
        std::vector<std::uint8_t> bytes(raw.begin(), raw.end());
        EXPECT_EQ(server::base64_encode(bytes), encoded) << raw;
    }
}

TEST(ScaleClamp, BoundsAndSpecialValues) {
    const float inf = std::numeric_limits<float>::infinity();
    const std::pair<float, float> cases[] = {
        {1.0f, 1.0f}, {0.5f, 0.5f}, {0.0f, 0.01f}, {-5.0f, 0.01f}, {1000.0f, 256.0f}, {inf, 256.0f}, {-inf, 0.01f},
        {0.01f, 0.01f}, {256.0f, 256.0f},
    };
    for (auto [in, out] : cases) EXPECT_EQ(server::clamp_scale(in), out) << in;
    EXPECT_TRUE(std::isnan(server::clamp_scale(std::numeric_limits<float>::quiet_NaN())));
}

TEST(FrameCursor, WalksInclusiveRangesUpToTheLastU32) {
    struct Case {
        std::uint32_t from, to;
        std::vector<std::uint32_t> frames;
    } cases[] = {
        {3, 3, {3}},
        {0, 2, {0, 1, 2}},
        {4294967293u, 4294967295u, {4294967293u, 4294967294u, 4294967295u}},
        {4294967295u, 4294967295u, {4294967295u}},
    };
    for (const auto& c : cases) {
        server::FrameCursor cursor(c.from, c.to);
        std::vector<std::uint32_t> seen;
        // next stores the following frame in f and returns false when the range is exhausted. The
        // 4294967295..4294967295 case must stop after one frame instead of wrapping to 0.
        for (std::uint32_t f = 0; cursor.next(f);) seen.push_back(f);
        EXPECT_EQ(seen, c.frames) << c.from << ".." << c.to;
    }
}

}  // namespace

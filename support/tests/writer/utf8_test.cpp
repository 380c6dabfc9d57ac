#include "support/utf8.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Utf8, ValidityAndRepair) {
    struct Case {
        std::string_view in;
        bool valid;
        std::string_view repaired;
    };
    const Case cases[] = {
        {"", true, ""},
        {"plain", true, "plain"},
        {"\xC3\xA9\xE2\x86\x92\xF0\x9F\x98\x80", true, "\xC3\xA9\xE2\x86\x92\xF0\x9F\x98\x80"},
        {"a\xFF" "b", false, "a\xEF\xBF\xBD" "b"},
        {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},           // overlong
        {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xE2\x86", false, "\xEF\xBF\xBD"},                       // cut: one maximal prefix
        {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
    };
    for (const auto& c : cases) {
        EXPECT_EQ(support::is_valid_utf8(c.in), c.valid) << c.in;
        EXPECT_EQ(support::to_valid_utf8(c.in), c.repaired) << c.in;
    }
}

}  // namespace

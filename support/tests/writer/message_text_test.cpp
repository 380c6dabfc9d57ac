#include "support/message_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// A message is printed in a form its caller names (raw or shown), never
// through a formatter that would pick one silently.
static_assert(!fmt::is_formattable<support::MessageText>::value);

// The program's own line breaks survive in both forms; only values from
// outside are escaped, and only in the shown form.
TEST(MessageText, OwnLineBreaksStayAndOutsideValuesAreEscaped) {
    support::MessageText frame;
    frame.own("head\n1 | ").outside("a\nb\x1b[2K\xE2\x80\xA8").own("\n");
    EXPECT_EQ(frame.raw(), "head\n1 | a\nb\x1b[2K\xE2\x80\xA8\n");
    EXPECT_EQ(frame.shown(), "head\n1 | a\\nb\\u{1b}[2K\\u{2028}\n");

    // A message argument keeps its parts; numbers are shown as they are; any
    // other argument is from outside.
    const std::string path = "dir\r\nerror: forged";
    const auto m = support::format_message("failed {} at {} ({}, {}): {}", path, std::int64_t{-7}, 'x', '\n', frame);
    EXPECT_EQ(m.raw(), "failed dir\r\nerror: forged at -7 (x, \n): " + frame.raw());
    EXPECT_EQ(m.shown(), "failed dir\\r\\nerror: forged at -7 (x, \\n): " + frame.shown());
}

}  // namespace

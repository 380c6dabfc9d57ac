/*
 * Checks the UTF-8 helpers: validation, repair, decoding one character at an offset, and escaping
 * control characters for display. Repair and decoding follow the same rule: each maximal invalid
 * subsequence becomes one U+FFFD. The escaping cases fix which characters get rewritten, so that
 * no input can end or rewrite the line it is shown on.
 */
#include "support/utf8.hpp"

#include <gtest/gtest.h>

namespace {

// Each case runs through all three entry points. check_utf8_text holds either the text or an
// error, and the error text is the same for any invalid input.
TEST(Utf8, ValidityAndRepair) {
    struct Case {
        std::string_view in;
        bool valid;
        std::string_view repaired;
    };
    // The cut case shows the maximal rule: two bytes that begin a valid 3-byte character give one
    // U+FFFD. The overlong, surrogate and out-of-range cases are replaced byte by byte, because
    // their second byte already falls outside what the lead byte allows.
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
        const auto text = support::check_utf8_text(c.in);
        EXPECT_EQ(text.has_value(), c.valid) << c.in;
        if (!text) {
            EXPECT_EQ(text.error(), "stream did not contain valid UTF-8");
        }
    }
}

// decode_utf8 reads one character at byte offset at and reports how many bytes it spans, so a
// caller advances by length.
TEST(Utf8, OneCharacterAtATime) {
    struct Case {
        std::string_view text;
        std::size_t at;
        char32_t code_point;
        std::size_t length;
        bool valid;
    };
    // For invalid input, length covers exactly what a repair would replace with one U+FFFD. That
    // is 1 when the lead byte, or the lead with its next byte, is already wrong, and 2 for the cut
    // prefix.
    const Case cases[] = {
        {"a", 0, 'a', 1, true},
        {"x\xC3\xA9", 1, 0xE9, 2, true},
        {"\xE2\x86\x92", 0, 0x2192, 3, true},
        {"\xF0\x9F\x98\x80", 0, 0x1F600, 4, true},
        // Invalid: U+FFFD for the maximal invalid prefix, as to_valid_utf8 repairs it.
        {"\xFF", 0, 0xFFFD, 1, false},
        {"\x80", 0, 0xFFFD, 1, false},
        {"\xC0\xAF", 0, 0xFFFD, 1, false},          // overlong
        {"\xE0\x80\xA0", 0, 0xFFFD, 1, false},      // overlong space
        {"\xED\xA0\x80", 0, 0xFFFD, 1, false},      // surrogate
        {"\xE2\x86", 0, 0xFFFD, 2, false},          // cut
        {"\xF4\x90\x80\x80", 0, 0xFFFD, 1, false},  // above U+10FFFF
    };
    for (const auto& c : cases) {
        const support::Utf8Char got = support::decode_utf8(c.text, c.at);
        EXPECT_EQ(got.code_point, c.code_point) << c.text;
        EXPECT_EQ(got.length, c.length) << c.text;
        EXPECT_EQ(got.valid, c.valid) << c.text;
    }
}

TEST(EscapeControlCharacters, NothingCanBreakOrRewriteTheLine) {
    using namespace std::string_literals;
    struct Case {
        std::string in;
        std::string plain;
        std::string quoted;
    };
    const Case cases[] = {
        {"plain text", "plain text", "plain text"},
        {"a\nb\r\n\t"s, "a\\nb\\r\\n\\t", "a\\nb\\r\\n\\t"},
        {"nul\0end"s, "nul\\0end", "nul\\0end"},
        {"\x1b[2K\x7f", "\\u{1b}[2K\\u{7f}", "\\u{1b}[2K\\u{7f}"},
        {"\xC2\x85next \xC2\xA0kept", "\\u{85}next \xC2\xA0kept", "\\u{85}next \xC2\xA0kept"},  // NEL, then a no-break space
        {"\xE2\x80\xA8line\xE2\x80\xA9para \xE2\x80\xA6", "\\u{2028}line\\u{2029}para \xE2\x80\xA6", "\\u{2028}line\\u{2029}para \xE2\x80\xA6"},
        // Each maximal invalid subsequence is one U+FFFD, never raw bytes.
        {"bad \xFF\xE2\x80 byte\n", "bad \xEF\xBF\xBD\xEF\xBF\xBD byte\\n", "bad \xEF\xBF\xBD\xEF\xBF\xBD byte\\n"},
        {"\xC0\xAF\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\"q\" \\", "\"q\" \\", "\\\"q\\\" \\\\"},
    };
    // Both calls must agree on every case except the quote and backslash row, so escaping controls
    // never depends on the quoting choice.
    for (const auto& c : cases) {
        EXPECT_EQ(support::escape_control_characters(c.in), c.plain) << c.in;
        EXPECT_EQ(support::escape_control_characters(c.in, true), c.quoted) << c.in;
    }
    // A TAB breaks no line: a frame that quotes a document's line may keep it.
    EXPECT_EQ(support::escape_control_characters("a\tb\n\xFF", support::EscapeForm{.keep_tab = true}),
              "a\tb\\n\xEF\xBF\xBD");
}

}  // namespace

/*
 * Checks the JSON writer by comparing the complete text it appends to a std::string against
 * literals. The cases cover string quoting and escaping, repair of invalid UTF-8, and the field
 * writers. Each test writes its own opening brace or bracket, so the expected texts also show the
 * comma rule: there is no comma right after an opening brace or bracket, and there is one after
 * any earlier value.
 */
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/json_writer.hpp"

namespace {

using namespace std::string_view_literals;

// Starts from an empty buffer, so each case compares exactly one string's quoted form, quotes
// included.
std::string quoted(std::string_view text) {
    std::string out;
    support::json::append_string(out, text);
    return out;
}

struct EscapeCase {
    std::string_view input;
    std::string_view json;
};

TEST(JsonString, EscapeTable) {
    const EscapeCase cases[] = {
        {""sv, R"("")"sv},
        {"plain"sv, R"("plain")"sv},
        {"say \"hi\""sv, R"("say \"hi\"")"sv},
        {"a\\b"sv, R"("a\\b")"sv},
        {"\b\t\n\f\r"sv, R"("\b\t\n\f\r")"sv},
        {"\x01\x1f"sv, R"("\u0001\u001f")"sv},
        {"nul\0end"sv, R"("nul\u0000end")"sv},
        {"\x0b"sv, R"("\u000b")"sv},
        {"del\x7f"sv, "\"del\x7f\""sv},
        {"/"sv, R"("/")"sv},
        {"caf\xC3\xA9"sv, "\"caf\xC3\xA9\""sv},
        {"\xE2\x82\xAC \xF0\x9F\x98\x80"sv, "\"\xE2\x82\xAC \xF0\x9F\x98\x80\""sv},
        {"\xF4\x8F\xBF\xBF"sv, "\"\xF4\x8F\xBF\xBF\""sv},  // U+10FFFF
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quoted(c.input), c.json);
    }
}

// Strings from files (layer labels, file names) may hold any bytes; the
// output stays valid UTF-8, one U+FFFD per maximal invalid subsequence.
TEST(JsonString, InvalidUtf8BecomesReplacementCharacter) {
    constexpr std::string_view R = "\xEF\xBF\xBD";
    // R is the replacement character's bytes. with() builds the expected quoted text as a prefix,
    // then count copies of R, then a suffix.
    const auto with = [&](std::string_view a, int count, std::string_view b = {}) {
        std::string s = "\"";
        s += a;
        for (int i = 0; i < count; ++i) s += R;
        s += b;
        return s + "\"";
    };
    EXPECT_EQ(quoted("\xff"sv), with("", 1));
    EXPECT_EQ(quoted("a\x80z"sv), with("a", 1, "z"));
    EXPECT_EQ(quoted("a\xC3"sv), with("a", 1));                      // cut 2-byte
    // A cut sequence that was a valid prefix is one maximal invalid subsequence, so its two bytes
    // give one replacement, not two.
    EXPECT_EQ(quoted("\xE2\x82"sv), with("", 1));                    // cut 3-byte: one
    EXPECT_EQ(quoted("\xE2\x82x"sv), with("", 1, "x"));
    EXPECT_EQ(quoted("\xF0\x9F\x98"sv), with("", 1));                // cut 4-byte: one
    // The lead byte can start no valid sequence here, so each of the two bytes is its own
    // subsequence and gets its own replacement.
    EXPECT_EQ(quoted("\xC0\xAF"sv), with("", 2));                    // overlong
    EXPECT_EQ(quoted("\xE0\x80\x80"sv), with("", 3));                // overlong 3-byte
    // The second byte falls outside the range this lead byte allows, so the lead stands alone and
    // every following byte is replaced separately, giving three replacements.
    EXPECT_EQ(quoted("\xED\xA0\x80"sv), with("", 3));                // surrogate
    EXPECT_EQ(quoted("\xF4\x90\x80\x80"sv), with("", 4));            // above U+10FFFF
    // Decoding resumes right after the bad byte, and the quote that follows is still escaped as
    // usual.
    EXPECT_EQ(quoted("\xC3\"x"sv), with("", 1, "\\\"x"));           // escape after a bad byte
    EXPECT_EQ(quoted("ok\xC3\xA9\xFE\xC3\xA9"sv), with("ok\xC3\xA9", 1, "\xC3\xA9"));
}

// Every field writer appears in one object, to show that the comma rule holds across kinds.
// write_key followed by append_null writes a member whose value the caller appends. Doubles keep a
// fractional part (1.0).
TEST(JsonMembers, CommaOnlyAfterFirstMember) {
    std::string out = "{";
    support::json::write_f64_field(out, "x", 1.0);
    support::json::write_bool_field(out, "is_dir", false);
    support::json::write_str_field(out, "name", "a\"b");
    support::json::write_u64_field(out, "id", 42);
    support::json::write_key(out, "fill_color");
    support::json::append_null(out);
    support::json::write_f32_field(out, "w", 0.1f);
    out += '}';
    EXPECT_EQ(out, R"({"x":1.0,"is_dir":false,"name":"a\"b","id":42,"fill_color":null,"w":0.1})");
}

// After "},{" and after a nested "{", the next field gets no comma. 4294967295 is printed in full.
TEST(JsonMembers, NestedObjectsAndFrameItems) {
    std::string out = "[{";
    support::json::write_n_field(out, 7);
    support::json::write_str_field(out, "png", "frame7.png");
    out += "},{";
    support::json::write_n_field(out, 4294967295u);
    support::json::write_key(out, "scene");
    out += "{";
    support::json::write_f64_field(out, "width", 1920.0);
    out += "}}]";
    EXPECT_EQ(out, R"([{"n":7,"png":"frame7.png"},{"n":4294967295,"scene":{"width":1920.0}}])");
}

// An empty optional string and a NaN double both become null, since JSON has no literal for NaN.
TEST(JsonMembers, OptionalStringAndNonFiniteNumbers) {
    std::string out = "{";
    support::json::write_bool_field(out, "success", true);
    support::json::write_opt_str_field(out, "path", std::string_view("exports/a.mp4"));
    support::json::write_opt_str_field(out, "error", std::nullopt);
    support::json::write_f64_field(out, "x", std::numeric_limits<double>::quiet_NaN());
    out += '}';
    EXPECT_EQ(out, R"({"success":true,"path":"exports/a.mp4","error":null,"x":null})");
}

}  // namespace

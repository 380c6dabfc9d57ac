// The pull reader: syntax messages and positions, scalars, strings,
// numbers, nesting, capture and replay.

#include "support/json_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using support::JsonReader;
using support::JsonSpan;
using support::JsonToken;

// Reads any one value followed by nothing, as a free JSON value is read.
std::string read_any(std::string_view doc) {
    // `skip_value` reads one value of any kind and `finish` then refuses anything but white space
    // after it. `error_text` writes the error with its line and column.
    JsonReader r(doc);
    auto st = r.skip_value();
    if (st) st = r.finish();
    return st ? "ok" : r.error_text(st.error());
}

// `expected` is the rendered error, or "ok" for a well-formed document.
struct Case {
    std::string doc;
    std::string expected;
};

class SyntaxTest : public testing::TestWithParam<Case> {};

TEST_P(SyntaxTest, MessageAndPosition) { EXPECT_EQ(read_any(GetParam().doc), GetParam().expected) << GetParam().doc; }

INSTANTIATE_TEST_SUITE_P(
    Reader, SyntaxTest,
    testing::Values(
        Case{"", "EOF while parsing a value at line 1 column 0"},
        Case{"   ", "EOF while parsing a value at line 1 column 3"},
        Case{" \n ", "EOF while parsing a value at line 2 column 1"},
        Case{"\n", "EOF while parsing a value at line 2 column 0"},
        Case{"[1,2", "EOF while parsing a list at line 1 column 4"},
        Case{"[", "EOF while parsing a list at line 1 column 1"},
        Case{"[1,", "EOF while parsing a value at line 1 column 3"},
        Case{"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        Case{"{", "EOF while parsing an object at line 1 column 1"},
        Case{"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        Case{"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        Case{"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
        Case{"\"abc", "EOF while parsing a string at line 1 column 4"},
        Case{"\"\\", "EOF while parsing a string at line 1 column 2"},
        Case{"x", "expected value at line 1 column 1"},
        Case{"[1,x]", "expected value at line 1 column 4"},
        Case{"\xC2\xA0[]", "expected value at line 1 column 1"},
        Case{"{\"a\" 1}", "expected `:` at line 1 column 6"},
        Case{"[1 2]", "expected `,` or `]` at line 1 column 4"},
        Case{"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        Case{"nul", "EOF while parsing a value at line 1 column 3"},
        Case{"nulx", "expected ident at line 1 column 4"},
        Case{"trUe", "expected ident at line 1 column 3"},
        Case{"[fals]", "expected ident at line 1 column 6"},
        Case{"\"\\x\"", "invalid escape at line 1 column 3"},
        Case{"-", "EOF while parsing a value at line 1 column 1"},
        Case{"-x", "invalid number at line 1 column 2"},
        Case{"01", "invalid number at line 1 column 2"},
        Case{"1.", "EOF while parsing a value at line 1 column 2"},
        Case{"1.x", "invalid number at line 1 column 3"},
        Case{"1e", "EOF while parsing a value at line 1 column 2"},
        Case{"1e+x", "invalid number at line 1 column 4"},
        Case{"1e400", "number out of range at line 1 column 5"},
        Case{"[-1.5e309]", "number out of range at line 1 column 9"},
        Case{"[1e999999999999]", "number out of range at line 1 column 13"},
        Case{"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
        Case{"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
        Case{"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        Case{"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        Case{"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
        Case{"\"\\u12G4\"", "invalid escape at line 1 column 7"},
        Case{"\"a\x01" "b\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        Case{"\"\xFF\"", "invalid unicode code point at line 1 column 3"},
        Case{"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 5"},
        Case{"[1,]", "trailing comma at line 1 column 4"},
        Case{"{\"a\":1,}", "trailing comma at line 1 column 8"},
        Case{"{1:2}", "key must be a string at line 1 column 2"},
        Case{"[] x", "trailing characters at line 1 column 4"},
        Case{"{}{}", "trailing characters at line 1 column 3"},
        Case{"[\n  1,\n  x]", "expected value at line 3 column 3"},
        // Well-formed documents.
        Case{" [1, -2.5e3, true, false, null, \"x\", {}, [], {\"a\": [{}]}] \r\n\t", "ok"},
        Case{"\"\\uD83D\\uDE00 \\\" \\\\ \\/ \\b \\f \\n \\r \\t\"", "ok"},
        Case{"1e-400", "ok"},
        Case{"[1e999999999999999, 0e99999999999]", "number out of range at line 1 column 13"},
        Case{"[-1e-99999999999, 0e99999999999]", "ok"},
        Case{"18446744073709551616", "ok"},
        Case{"\"\xE2\x82\xAC \xF0\x9F\x98\x80\"", "ok"}));

// `depth` opening brackets followed by as many closing ones.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The 127 levels succeed; the 128th '[' is at column 128. Each "{\"a\":" is 5 bytes, so 127 of
// them fill columns 1 to 635 and the 128th '{' sits at column 636, the 127 * 5 + 1 checked below.
TEST(ReaderNesting, LimitIsOneHundredTwentySevenLevels) {
    EXPECT_EQ(read_any(nested(127)), "ok");
    EXPECT_EQ(read_any(nested(128)), "recursion limit exceeded at line 1 column 128");
    std::string objects;
    for (int i = 0; i < 128; ++i) objects += "{\"a\":";
    EXPECT_EQ(read_any(objects), "recursion limit exceeded at line 1 column " + std::to_string(127 * 5 + 1));
}

TEST(ReaderNesting, HugeDepthFailsCleanly) {
    // With no closing brackets at all, the error still comes at the 128th byte, long before the
    // end of the input. `capture_value` stops at the same limit.
    const std::string deep(100000, '[');
    EXPECT_EQ(read_any(deep), "recursion limit exceeded at line 1 column 128");
    JsonReader r(deep);
    auto span = r.capture_value();
    ASSERT_FALSE(span);
    EXPECT_EQ(r.error_text(span.error()), "recursion limit exceeded at line 1 column 128");
}

TEST(ReaderNesting, DepthCountsFromTheEnclosingLevels) {
    // Two levels open by hand leave room for 125 more.
    std::string doc = "[[" + nested(125) + "]]";
    JsonReader ok(doc);
    ASSERT_TRUE(ok.begin_array("a sequence"));
    ASSERT_TRUE(ok.next_element(true).value());
    ASSERT_TRUE(ok.begin_array("a sequence"));
    ASSERT_TRUE(ok.next_element(true).value());
    EXPECT_TRUE(ok.skip_value());
    doc = "[[" + nested(126) + "]]";
    JsonReader bad(doc);
    ASSERT_TRUE(bad.begin_array("a sequence"));
    ASSERT_TRUE(bad.next_element(true).value());
    ASSERT_TRUE(bad.begin_array("a sequence"));
    ASSERT_TRUE(bad.next_element(true).value());
    auto st = bad.skip_value();
    ASSERT_FALSE(st);
    EXPECT_EQ(bad.error_text(st.error()), "recursion limit exceeded at line 1 column 128");
}

template <class F>
std::string read_with(std::string_view doc, F read) {
    JsonReader r(doc);
    auto v = read(r);
    if (!v) return r.error_text(v.error());
    return "ok";
}

struct U32Case {
    std::string doc;
    std::string expected;  // "=N" for a value
};

class U32Test : public testing::TestWithParam<U32Case> {};

// Integers outside the u32 range give "invalid value" with the integer's text. A fraction, an
// exponent or "-0" makes a float and gives "invalid type", even when the value is whole ("24.0",
// "1e3" shown as 1000.0). Integers too large for 64 bits become floats, shown as 1e20. Containers
// are refused on a peek, so "[1]" and "  {}" report the position before their opening byte. "nil"
// fails at column 2, where it first differs from "null".
TEST_P(U32Test, IntegerRules) {
    JsonReader r(GetParam().doc);
    auto v = r.read_u32();
    std::string got = v ? "=" + std::to_string(*v) : r.error_text(v.error());
    EXPECT_EQ(got, GetParam().expected) << GetParam().doc;
}

INSTANTIATE_TEST_SUITE_P(
    Reader, U32Test,
    testing::Values(U32Case{"0", "=0"}, U32Case{" 7", "=7"}, U32Case{"4294967295", "=4294967295"},
                    U32Case{"4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
                    U32Case{"-1", "invalid value: integer `-1`, expected u32 at line 1 column 2"},
                    U32Case{"-9223372036854775808",
                            "invalid value: integer `-9223372036854775808`, expected u32 at line 1 column 20"},
                    U32Case{"1.5", "invalid type: floating point `1.5`, expected u32 at line 1 column 3"},
                    U32Case{"24.0", "invalid type: floating point `24.0`, expected u32 at line 1 column 4"},
                    U32Case{"1e3", "invalid type: floating point `1000.0`, expected u32 at line 1 column 3"},
                    U32Case{"-0", "invalid type: floating point `-0.0`, expected u32 at line 1 column 2"},
                    U32Case{"99999999999999999999",
                            "invalid type: floating point `1e20`, expected u32 at line 1 column 20"},
                    U32Case{"1e16", "invalid type: floating point `1e16`, expected u32 at line 1 column 4"},
                    U32Case{"1234567890123456.5",
                            "invalid type: floating point `1234567890123456.5`, expected u32 at line 1 column 18"},
                    U32Case{"0.00001", "invalid type: floating point `0.00001`, expected u32 at line 1 column 7"},
                    U32Case{"1.5e-7", "invalid type: floating point `1.5e-7`, expected u32 at line 1 column 6"},
                    U32Case{"-2.5e20", "invalid type: floating point `-2.5e20`, expected u32 at line 1 column 7"},
                    U32Case{"null", "invalid type: null, expected u32 at line 1 column 4"},
                    U32Case{"true", "invalid type: boolean `true`, expected u32 at line 1 column 4"},
                    U32Case{"\"7\"", "invalid type: string \"7\", expected u32 at line 1 column 3"},
                    U32Case{"[1]", "invalid type: sequence, expected u32 at line 1 column 0"},
                    U32Case{"  {}", "invalid type: map, expected u32 at line 1 column 2"},
                    U32Case{"1e400", "number out of range at line 1 column 5"},
                    U32Case{"", "EOF while parsing a value at line 1 column 0"},
                    U32Case{"x", "expected value at line 1 column 1"},
                    U32Case{"nil", "expected ident at line 1 column 2"}));

// Each number keeps its source text. 3 and the 64-bit maximum come back as `Unsigned`, while
// fractions, exponents and -9223372036854775809 (one below the smallest 64-bit signed value) come
// back as `Float`.
TEST(ReaderScalars, NumbersKeepTheirKindAndText) {
    JsonReader r("[3, -2.5, 1e3, 0.1, 18446744073709551615, -9223372036854775809, 123456789.123456789]");
    ASSERT_TRUE(r.begin_array("a sequence"));
    std::vector<support::JsonNumber> got;
    // `next_element(first)` gives true while elements remain and false at the closing bracket;
    // `end_array` is still called after it.
    for (bool first = true;; first = false) {
        auto more = r.next_element(first);
        ASSERT_TRUE(more);
        if (!*more) break;
        auto n = r.read_number("f64");
        ASSERT_TRUE(n);
        got.push_back(*n);
    }
    ASSERT_TRUE(r.end_array());
    ASSERT_EQ(got.size(), 7u);
    EXPECT_EQ(got[0].kind, support::JsonNumber::Kind::Unsigned);
    EXPECT_EQ(got[0].u, 3u);
    EXPECT_EQ(got[0].text, "3");
    EXPECT_EQ(got[1].kind, support::JsonNumber::Kind::Float);
    EXPECT_EQ(got[1].f, -2.5);
    EXPECT_EQ(got[1].text, "-2.5");
    EXPECT_EQ(got[2].f, 1000.0);
    EXPECT_EQ(got[3].f, 0.1);
    EXPECT_EQ(got[4].u, 18446744073709551615u);
    EXPECT_EQ(got[5].kind, support::JsonNumber::Kind::Float);
    EXPECT_EQ(got[5].f, -9223372036854775809.0);
    EXPECT_EQ(got[6].f, 123456789.123456789);
}

TEST(ReaderScalars, FloatsAreCorrectlyRounded) {
    // Beyond the exact fast path: many digits, large and tiny exponents.
    const char* texts[] = {"0.30000000000000004", "2.2250738585072014e-308", "1.7976931348623157e308",
                           "4.9e-324",            "123456789012345678901234567890", "9007199254740993",
                           "0.1e-5",              "7.038531e-26"};
    // `strtod` serves as the correctly rounded reference. The cases include subnormals, the
    // largest double and 9007199254740993, which lies halfway between two doubles.
    for (const char* t : texts) {
        JsonReader r(t);
        auto v = r.read_f64();
        ASSERT_TRUE(v) << t;
        EXPECT_EQ(*v, std::strtod(t, nullptr)) << t;
    }
}

TEST(ReaderScalars, BoolsNullsAndTheirTypeErrors) {
    EXPECT_EQ(read_with("true", [](JsonReader& r) { return r.read_bool(); }), "ok");
    EXPECT_EQ(read_with("1", [](JsonReader& r) { return r.read_bool(); }),
              "invalid type: integer `1`, expected a boolean at line 1 column 1");
    EXPECT_EQ(read_with("\"a\"", [](JsonReader& r) { return r.read_f64(); }),
              "invalid type: string \"a\", expected f64 at line 1 column 3");
    EXPECT_EQ(read_with("false", [](JsonReader& r) { return r.read_null(); }),
              "invalid type: boolean `false`, expected unit at line 1 column 5");
    JsonReader r("null 5");
    // `read_if_null` takes "null" and returns true. Otherwise it returns false and leaves the
    // input alone, so 5 is still read.
    EXPECT_TRUE(r.read_if_null().value());
    EXPECT_FALSE(r.read_if_null().value());
    EXPECT_EQ(r.read_u32().value(), 5u);
}

TEST(ReaderStrings, EscapesAndSurrogatePairsAreDecoded) {
    // `borrowed` records whether the returned text points into the document itself.
    JsonReader r(R"(["plain", "a\"b\\c\/d\b\f\n\r\t", "\u00e9\u20AC\uD83D\uDE00", "k\u0069nd"])");
    ASSERT_TRUE(r.begin_array("a sequence"));
    std::vector<std::string> got;
    std::vector<bool> borrowed;
    for (bool first = true;; first = false) {
        auto more = r.next_element(first);
        ASSERT_TRUE(more);
        if (!*more) break;
        auto s = r.read_string();
        ASSERT_TRUE(s);
        got.emplace_back(*s);
        borrowed.push_back(s->data() >= r.document().data() &&
                           s->data() < r.document().data() + r.document().size());
    }
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], "plain");
    // A string with escapes is decoded elsewhere, so its text no longer points into the document.
    EXPECT_TRUE(borrowed[0]);  // no escapes: no copy
    EXPECT_EQ(got[1], "a\"b\\c/d\b\f\n\r\t");
    EXPECT_FALSE(borrowed[1]);
    EXPECT_EQ(got[2], "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    EXPECT_EQ(got[3], "kind");
}

TEST(ReaderStrings, LongStringsScanWordsAtATime) {
    // Special bytes at every position of an eight-byte word.
    for (std::size_t pad = 0; pad < 17; ++pad) {
        std::string body(pad, 'a');
        std::string doc = "\"" + body + "\\n" + body + "\xC3\xA9" + body + "\"";
        JsonReader r(doc);
        auto s = r.read_string();
        ASSERT_TRUE(s) << pad;
        EXPECT_EQ(*s, body + "\n" + body + "\xC3\xA9" + body);
        std::string bad = "\"" + body + "\x1F" + body + "\"";
        EXPECT_EQ(read_any(bad), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " +
                                     std::to_string(pad + 2));
    }
}

TEST(ReaderStrings, FoundStringsAreShownInDebugForm) {
    const std::string doc = R"("a\"b\n\t\\ \u0000 \u001b é")";
    EXPECT_EQ(read_with(doc, [](JsonReader& r) { return r.read_u32(); }),
              "invalid type: string \"a\\\"b\\n\\t\\\\ \\0 \\u{1b} é\", expected u32 at line 1 column " +
                  std::to_string(doc.size()));
    std::string out;
    support::append_debug_string(out, "e\xCC\x81 \xC2\xA0 \xE2\x80\x8B x");
    EXPECT_EQ(out, "\"e\\u{301} \\u{a0} \\u{200b} x\"");
    // Bytes that are not UTF-8 (never from the reader, which refuses them) show as U+FFFD.
    out.clear();
    // A stray continuation byte and a cut-off three-byte sequence each become one replacement
    // character.
    support::append_debug_string(out, "\x85\xE2\x80 x");
    EXPECT_EQ(out, "\"\xEF\xBF\xBD\xEF\xBF\xBD x\"");
}

TEST(ReaderPositions, LinesAndColumnsCountBytes) {
    std::string doc = "ab\ncd\xC3\xA9\n\nx";
    EXPECT_EQ(support::json_position(doc, 0).line, 1u);
    EXPECT_EQ(support::json_position(doc, 0).column, 0u);
    EXPECT_EQ(support::json_position(doc, 3).line, 2u);
    EXPECT_EQ(support::json_position(doc, 3).column, 0u);
    EXPECT_EQ(support::json_position(doc, 7).column, 4u);  // the é counts two bytes
    EXPECT_EQ(support::json_position(doc, 9).line, 4u);
    EXPECT_EQ(support::json_position(doc, 10).column, 1u);
    // An error with no position renders as its bare message.
    support::JsonError unplaced = support::JsonError::custom("no place");
    EXPECT_EQ(unplaced.text(doc), "no place");
}

TEST(ReaderPeek, TokensByFirstByte) {
    // A document of nothing but white space peeks as `End`.
    JsonReader r(" \t\r\n ");
    EXPECT_EQ(r.peek(), JsonToken::End);
    struct {
        const char* doc;
        JsonToken token;
    } cases[] = {{"null", JsonToken::Null},     {"true", JsonToken::True},       {"false", JsonToken::False},
                 {"-1", JsonToken::Number},     {"7", JsonToken::Number},        {"\"", JsonToken::String},
                 {"[", JsonToken::BeginArray},  {"]", JsonToken::EndArray},      {"{", JsonToken::BeginObject},
                 {"}", JsonToken::EndObject},   {",", JsonToken::Comma},         {":", JsonToken::Colon},
                 {"x", JsonToken::Other}};
    // `peek` classifies by the first byte without consuming it, so `offset` stays 0; '-' and
    // digits are both `Number`.
    for (auto& c : cases) {
        JsonReader p(c.doc);
        EXPECT_EQ(p.peek(), c.token) << c.doc;
        EXPECT_EQ(p.offset(), 0u);
    }
}

TEST(ReaderReplay, CapturedValuesReadAgainWithoutPositions) {
    // The capture steps over string contents, so the "]" inside "x\"y]" does not end the array.
    std::string doc = R"({"a": [1, {"b": "x\"y]"}, 2.5], "c": 4})";
    JsonReader r(doc);
    ASSERT_TRUE(r.begin_object("map"));
    auto key = r.next_key(true);
    ASSERT_TRUE(key && *key);
    ASSERT_TRUE(r.expect_colon());
    auto span = r.capture_value();
    ASSERT_TRUE(span);
    EXPECT_EQ(r.text(*span), R"([1, {"b": "x\"y]"}, 2.5])");

    // `replay` reads the captured span again. Its errors carry no position, so `text(doc)` gives
    // only the message.
    JsonReader again = r.replay(*span);
    EXPECT_TRUE(again.replaying());
    ASSERT_TRUE(again.begin_array("a sequence"));
    ASSERT_TRUE(again.next_element(true).value());
    auto bad = again.read_string();
    ASSERT_FALSE(bad);
    EXPECT_FALSE(bad.error().placed());
    EXPECT_EQ(bad.error().text(doc), "invalid type: integer `1`, expected a string");

    // Skipping inside a replay follows strings with escaped quotes and brackets.
    JsonReader skip = r.replay(*span);
    ASSERT_TRUE(skip.skip_value());
    EXPECT_EQ(skip.peek(), JsonToken::End);
    // "a\\" ends in an escaped backslash, so the quote after it closes the string. "]\\\"[" holds
    // an escaped backslash and then an escaped quote. Each element is captured inside the replay
    // and must come out whole.
    const std::string tricky = R"([{"k": "a\\"}, "]\\\"[", {"x": [1, {"y": "}"}]}, 2])";
    JsonReader checked(tricky);
    auto whole = checked.capture_value();
    ASSERT_TRUE(whole);
    JsonReader elements = checked.replay(*whole);
    ASSERT_TRUE(elements.begin_array("a sequence"));
    std::vector<std::string> seen;
    for (bool first = true;; first = false) {
        auto more = elements.next_element(first);
        ASSERT_TRUE(more);
        if (!*more) break;
        auto part = elements.capture_value();
        ASSERT_TRUE(part);
        seen.emplace_back(elements.text(*part));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{R"({"k": "a\\"})", R"("]\\\"[")", R"({"x": [1, {"y": "}"}]})", "2"}));

    // The original reader goes on after the captured value.
    auto next = r.next_key(false);
    ASSERT_TRUE(next && *next);
    EXPECT_EQ(**next, "c");
}

TEST(ReaderWhiteSpace, UnicodeWhiteSpaceIsSkippedOnlyByTheHelper) {
    // Two ASCII white-space bytes, a two-byte sequence and a three-byte sequence make 7 bytes, and
    // skipping stops at '['. An invalid first byte stops it at 0.
    EXPECT_EQ(support::skip_unicode_white_space(" \t\xC2\xA0\xE3\x80\x80[1]"), 7u);
    EXPECT_EQ(support::skip_unicode_white_space("  "), 2u);
    EXPECT_EQ(support::skip_unicode_white_space("\xFF "), 0u);
    // Neither a stray NEL or no-break space byte nor an overlong space is white space.
    EXPECT_EQ(support::skip_unicode_white_space(" \x85 \xA0"), 1u);
    EXPECT_EQ(support::skip_unicode_white_space(" \xE0\x80\xA0"), 1u);
    EXPECT_EQ(support::skip_unicode_white_space(""), 0u);
}

}  // namespace

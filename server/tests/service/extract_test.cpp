// Reading handler arguments: the query decoder, the number texts, path
// segments and bodies, with the refusals clients see.
#include <gtest/gtest.h>

#include <cmath>

#include "server/extract.hpp"

namespace {

using server::QueryField;
using server::QueryType;
using server::QueryValue;

// The cases fix the decoder's rules: empty pieces between `&` are dropped, a key with no `=` or
// with nothing after it gets an empty value, only the first `=` splits, `+` becomes a space,
// percent escapes are decoded in keys and values alike, broken escapes stay as written, and each
// byte that is not valid UTF-8 becomes the three-byte replacement character.
TEST(QueryDecoder, PiecesKeysAndValues) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // Each case pairs a raw query with the exact pairs expected, in order.
    struct Case {
        const char* query;
        Pairs pairs;
    } cases[] = {
        {"", {}},
        {"&&", {}},
        {"token=T", {{"token", "T"}}},
        {"token", {{"token", ""}}},
        {"token=", {{"token", ""}}},
        {"a=1=2", {{"a", "1=2"}}},
        {"a+b=c+d", {{"a b", "c d"}}},
        {"%74oken=a%2Bb", {{"token", "a+b"}}},
        {"x=%zz%4", {{"x", "%zz%4"}}},
        {"x=%FF%FEok", {{"x", "\xef\xbf\xbd\xef\xbf\xbdok"}}},
        {"scene=1&&token=T&from=2", {{"scene", "1"}, {"token", "T"}, {"from", "2"}}},
    };
    // Whole vectors are compared, so the order, the count and the contents of the pairs are all
    // checked.
    for (const auto& c : cases) EXPECT_EQ(server::decode_query(c.query), c.pairs) << c.query;
}

// The u32 cases accept a leading `+` and leading zeros. A sign `-`, a space or a decimal point
// gives the digit error, anything above 4294967295 gives the overflow text, and the empty text has
// its own message.
TEST(QueryDecoder, NumberTexts) {
    struct U32Case {
        const char* text;
        // Holds either the number expected or the exact error text the parse must return.
        std::variant<std::uint32_t, const char*> result;
    } u32_cases[] = {
        {"0", 0u},
        {"+7", 7u},
        {"4294967295", 4294967295u},
        {"0004", 4u},
        {"", "cannot parse integer from empty string"},
        {"+", "invalid digit found in string"},
        {"-1", "invalid digit found in string"},
        {"1.0", "invalid digit found in string"},
        {" 1", "invalid digit found in string"},
        {"4294967296", "number too large to fit in target type"},
        {"99999999999999999999999", "number too large to fit in target type"},
    };
    for (const auto& c : u32_cases) {
        auto r = server::parse_u32_text(c.text);
        if (const auto* v = std::get_if<std::uint32_t>(&c.result)) {
            // ASSERT ends the test here on a failed parse, so `*r` is never read from an error.
            ASSERT_TRUE(r) << c.text;
            EXPECT_EQ(*r, *v);
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error(), std::get<const char*>(c.result)) << c.text;
        }
    }
    // The float cases allow a sign, and digits on only one side of the point but not on neither,
    // so "." is refused. An exponent needs digits. `inf` and `Infinity` are read without regard to
    // case, and 1e99 overflows to infinity instead of failing. Hex and a decimal comma are
    // refused.
    struct F32Case {
        const char* text;
        std::variant<float, const char*> result;
    } f32_cases[] = {
        {"1", 1.0f},    {"+2.5", 2.5f},   {"-.5", -0.5f},   {"5.", 5.0f},     {"1e3", 1000.0f},
        {"1E-2", 0.01f}, {"inf", INFINITY}, {"-Infinity", -INFINITY}, {"1e99", INFINITY},
        {"", "cannot parse float from empty string"}, {".", "invalid float literal"}, {"e5", "invalid float literal"},
        {"1e", "invalid float literal"}, {"0x10", "invalid float literal"}, {"1,5", "invalid float literal"},
        {"+", "invalid float literal"}, {" 1", "invalid float literal"},
    };
    for (const auto& c : f32_cases) {
        auto r = server::parse_f32_text(c.text);
        if (const auto* v = std::get_if<float>(&c.result)) {
            ASSERT_TRUE(r) << c.text << ": " << r.error();
            // The comparison is exact: "1E-2" must round to the same float as the literal 0.01f,
            // and infinities compare equal to each other.
            EXPECT_EQ(*r, *v) << c.text;
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error(), std::get<const char*>(c.result)) << c.text;
        }
    }
    // NaN is checked on its own because it never equals itself, so EXPECT_EQ would always fail on
    // it.
    auto nan = server::parse_f32_text("NaN");
    ASSERT_TRUE(nan);
    EXPECT_TRUE(std::isnan(*nan));
}

TEST(QueryDecoder, RecordsReadInQueryOrder) {
    // `from` and `to` carry `true` and must appear; `scale` and `scene` may be left out. The
    // position of each field here is its index in the values read back.
    static constexpr QueryField kFrames[] = {
        {"from", QueryType::U32, true}, {"to", QueryType::U32, true}, {"scale", QueryType::F32}, {"scene", QueryType::U32}};
    struct Case {
        const char* query;
        const char* error;  // null: accepted
    } cases[] = {
        {"from=1&to=2", nullptr},
        {"token=T&to=2&from=1&scale=0.5&other=x", nullptr},
        {"from=1", "missing field `to`"},
        {"to=1", "missing field `from`"},
        {"", "missing field `from`"},
        {"from=1&from=2&to=3", "duplicate field `from`"},
        {"from=x&from=2&to=3", "invalid digit found in string"},
        {"from=1&from=x&to=3", "duplicate field `from`"},
        {"from=1&to=2&scale=", "cannot parse float from empty string"},
        {"from=1&to=2&scene", "cannot parse integer from empty string"},
        {"from=1&to=99999999999", "number too large to fit in target type"},
        {"token=a&token=b&from=1&to=2", nullptr},
    };
    // The cases show that unknown keys, even repeated ones, are ignored, and that the first
    // missing field in spec order is named. Values are parsed as they come in the query, so in
    // "from=x&from=2" the bad first value is reported before the duplicate. A second `from` is
    // refused as a duplicate even when it would not parse.
    for (const auto& c : cases) {
        auto r = server::read_query(c.query, kFrames);
        if (c.error == nullptr) {
            EXPECT_TRUE(r) << c.query << ": " << r.error();
        } else {
            ASSERT_FALSE(r) << c.query;
            EXPECT_EQ(r.error(), c.error) << c.query;
        }
    }
    // `%2B` decodes to `+`, which the u32 parser takes as a sign, so `from` reads as 3.
    auto read = server::read_query("scale=2&from=%2B3&to=4", kFrames);  // "+" itself reads as a space
    ASSERT_TRUE(read);
    const auto& values = *read;
    // Values are indexed by spec position, not by query order: 0 is `from`, 2 is `scale`, and 3 is
    // `scene`, which is absent and so holds monostate.
    EXPECT_EQ(std::get<std::uint32_t>(values[0]), 3u);
    EXPECT_EQ(std::get<float>(values[2]), 2.0f);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(values[3]));

    // extract_query turns the read_query error into a 400 plain-text reply with a fixed prefix.
    server::HttpRequest request;
    request.query = "from=1";
    auto refused = server::extract_query(request, kFrames);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 400u);
    EXPECT_EQ(refused.error().body, "Failed to deserialize query string: missing field `to`");
    EXPECT_EQ(refused.error().content_type, "text/plain; charset=utf-8");
}

// The segment is percent-decoded before it is parsed, so `%31%32` reads as 12, and the refusal
// quotes the decoded text ("a b").
TEST(PathSegments, U32OrTheUrlRefusal) {
    struct Case {
        const char* segment;
        int status;
        const char* body;
    } cases[] = {
        {"12", 200, ""},
        {"+12", 200, ""},
        {"abc", 400, "Invalid URL: Cannot parse `abc` to a `u32`"},
        {"-1", 400, "Invalid URL: Cannot parse `-1` to a `u32`"},
        {"4294967296", 400, "Invalid URL: Cannot parse `4294967296` to a `u32`"},
        {"%31%32", 200, ""},
        {"a%20b", 400, "Invalid URL: Cannot parse `a b` to a `u32`"},
    };
    for (const auto& c : cases) {
        server::HttpRequest request;
        request.path_params = {c.segment};
        auto n = server::extract_path_u32(request);
        if (c.status == 200) {
            EXPECT_TRUE(n) << c.segment;
        } else {
            ASSERT_FALSE(n) << c.segment;
            EXPECT_EQ(n.error().body, c.body);
        }
    }
}

// A body is accepted under `application/json`, under a parameter after it, or under a `+json`
// subtype. Another type, or no header at all, gives 415. Empty, unfinished or trailing JSON gives
// 400. A missing field or a value of the wrong type gives 422.
TEST(Bodies, JsonRefusals) {
    // Both fields are read as strings, so a number for `dir` fails inside the callback and
    // surfaces as a 422.
    auto read_name = [](support::JsonReader& r) -> support::JsonStatus {
        static constexpr support::RecordField kFields[] = {{"dir"}, {"name"}};
        static constexpr support::RecordSpec kSpec{"struct NewEntry", kFields};
        // The field index is ignored because both fields are read the same way. The reader's error
        // is moved out as the refusal.
        return support::read_record(r, kSpec, [](std::size_t, support::JsonReader& v) -> support::JsonStatus {
            auto s = v.read_string();
            if (!s) return std::unexpected(std::move(s.error()));
            return {};
        });
    };
    struct Case {
        const char* content_type;
        const char* body;
        unsigned status;  // 0: accepted
        const char* prefix;
    } cases[] = {
        {"application/json", R"({"dir":"","name":"a"})", 0, ""},
        {"application/json; charset=utf-8", R"({"dir":"","name":"a"})", 0, ""},
        {"application/vnd.api+json", R"({"dir":"","name":"a"})", 0, ""},
        {"text/plain", R"({"dir":"","name":"a"})", 415, "Expected request with `Content-Type: application/json`"},
        {nullptr, R"({"dir":"","name":"a"})", 415, "Expected request with `Content-Type: application/json`"},
        {"application/json", "", 400, "Failed to parse the request body as JSON: "},
        {"application/json", R"({"dir":"")", 400, "Failed to parse the request body as JSON: "},
        {"application/json", R"({"dir":"","name":"a"} x)", 400, "Failed to parse the request body as JSON: "},
        {"application/json", R"({"dir":""})", 422, "Failed to deserialize the JSON body into the target type: missing field `name`"},
        {"application/json", R"({"dir":1,"name":"a"})", 422, "Failed to deserialize the JSON body into the target type: "},
    };
    for (const auto& c : cases) {
        server::HttpRequest request;
        // A null content type adds no header at all, which is a different case from a wrong one.
        if (c.content_type) request.headers.emplace_back("Content-Type", c.content_type);
        request.body = c.body;
        auto r = server::extract_json_body(request, read_name);
        if (c.status == 0) {
            EXPECT_TRUE(r) << c.body << ": " << r.error().body;
        } else {
            ASSERT_FALSE(r) << c.body;
            EXPECT_EQ(r.error().status, c.status) << c.body;
            // Only the prefix is pinned, because the parser's detail after it is not.
            EXPECT_TRUE(r.error().body.starts_with(c.prefix)) << r.error().body;
        }
    }
}

// The error texts give the length of the bad sequence and the byte index where it starts. A
// cut-off sequence at the end is reported as incomplete, not invalid.
TEST(Bodies, Utf8Text) {
    struct Case {
        std::string body;
        const char* error;
    } cases[] = {
        {"plain caf\xc3\xa9", nullptr},
        {"ab\xff", "invalid utf-8 sequence of 1 bytes from index 2"},
        {"a\xe2\x82", "incomplete utf-8 byte sequence from index 1"},
        {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
    };
    for (auto& c : cases) {
        server::HttpRequest request;
        request.body = c.body;
        auto r = server::extract_text_body(request);
        if (c.error == nullptr) {
            EXPECT_TRUE(r);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().body, std::string("Request body didn't contain valid UTF-8: ") + c.error);
        }
    }
}

}  // namespace

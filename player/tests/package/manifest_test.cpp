// The manifest as written and the rules by which it is read.

#include <gtest/gtest.h>

#include "player/package.hpp"

namespace {

using player::PackageConfig;
using player::read_manifest;
using player::write_manifest;

TEST(Manifest, WrittenCompactWithOnlyTheNeededEscapes) {
    PackageConfig c{{"scenes/s0.json", "a\"b\\c/d\te\x01" "é"}, 30, {}};
    EXPECT_EQ(write_manifest(c), "{\"scenes\":[\"scenes/s0.json\",\"a\\\"b\\\\c/d\\te\\u0001é\"],\"fps\":30,\"image_map\":{}}");
    EXPECT_EQ(*read_manifest(write_manifest(c)), c);
}

// A manifest is read either as an object in any key order or as a three-element array of scenes,
// fps and image map. Unknown keys are skipped, fps takes the full u32 range, and a repeated
// image_map key keeps its last value.
TEST(Manifest, ReadForms) {
    struct Case {
        const char* name;
        const char* text;
        PackageConfig expected;
    };
    const Case cases[] = {
        {"ObjectAnyOrder", R"({"image_map":{},"fps":24,"scenes":["s"]})", {{"s"}, 24, {}}},
        {"UnknownKeyIgnored", R"({"scenes":[],"extra":[1,{"x":null}],"fps":1,"image_map":{}})", {{}, 1, {}}},
        {"ArrayForm", R"([["a","b"],7,{"k":"images/k.png"}])", {{"a", "b"}, 7, {{"k", "images/k.png"}}}},
        {"WhiteSpaceAround", " \t\r\n{\"scenes\":[],\"fps\":0,\"image_map\":{}}\n ", {{}, 0, {}}},
        {"LargestFps", R"({"scenes":[],"fps":4294967295,"image_map":{}})", {{}, 4294967295u, {}}},
        {"RepeatedImageKeyLastWins", R"({"scenes":[],"fps":1,"image_map":{"a":"x","a":"y"}})", {{}, 1, {{"a", "y"}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = read_manifest(c.text);
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(*read, c.expected);
    }
}

// Errors carry a 1-based line and column. A missing field is reported at the object's closing
// brace, and a repeated struct field such as fps is refused, unlike a repeated key inside
// image_map.
TEST(Manifest, Refusals) {
    struct Case {
        const char* name;
        std::string text;
        const char* error;
    };
    const Case cases[] = {
        {"NotUtf8", "{\"scenes\":[\"\xff\"]}", "stream did not contain valid UTF-8"},
        {"MissingImageMap", R"({"scenes":[],"fps":1})", "missing field `image_map` at line 1 column 21"},
        {"MissingScenesFirst", R"({})", "missing field `scenes` at line 1 column 2"},
        {"DuplicateFps", R"({"scenes":[],"fps":1,"fps":2,"image_map":{}})", "duplicate field `fps` at line 1 column 26"},
        {"ArrayTooShort", R"([[],1])", "invalid length 2, expected struct PackageConfig with 3 elements at line 1 column 6"},
        {"ArrayTooLong", R"([[],1,{},4])", "trailing characters at line 1 column 10"},
        {"OtherType", R"("x")", "invalid type: string \"x\", expected struct PackageConfig at line 1 column 3"},
        {"NegativeFps", R"({"scenes":[],"fps":-1,"image_map":{}})", "invalid value: integer `-1`, expected u32 at line 1 column 21"},
        {"FractionalFps", R"({"scenes":[],"fps":24.5,"image_map":{}})", "invalid type: floating point `24.5`, expected u32 at line 1 column 23"},
        {"SceneNotString", R"({"scenes":[1],"fps":1,"image_map":{}})", "invalid type: integer `1`, expected a string at line 1 column 12"},
        {"ImageValueNotString", R"({"scenes":[],"fps":1,"image_map":{"a":2}})", "invalid type: integer `2`, expected a string at line 1 column 39"},
        {"TrailingText", R"({"scenes":[],"fps":1,"image_map":{}} x)", "trailing characters at line 1 column 38"},
    };
    // Each case must be refused with exactly the expected text.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = read_manifest(c.text);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), c.error);
    }
}

}  // namespace

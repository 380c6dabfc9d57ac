#pragma once
// Internals of the JSON reader shared by its source files.

#include <string>
#include <string_view>

#include "support/json_reader.hpp"

namespace support::json_detail {

// serde_json's syntax messages.
inline constexpr std::string_view kEofList = "EOF while parsing a list";
inline constexpr std::string_view kEofObject = "EOF while parsing an object";
inline constexpr std::string_view kEofString = "EOF while parsing a string";
inline constexpr std::string_view kEofValue = "EOF while parsing a value";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kExpectedIdent = "expected ident";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
inline constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kKeyMustBeString = "key must be a string";
inline constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kUnexpectedEndOfHex = "unexpected end of hex escape";
inline constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates).
bool valid_utf8(std::string_view text);

struct ReaderAccess {
    static void skip_ws(JsonReader& r) {
        const char* p = r.cur_;
        const char* e = r.end_;
        while (p < e && static_cast<unsigned char>(*p) <= ' ' &&
               (*p == ' ' || *p == '\n' || *p == '\t' || *p == '\r'))
            ++p;
        r.cur_ = p;
    }
    // Next byte after white space, or -1 at the end.
    static int peek_char(JsonReader& r) {
        skip_ws(r);
        return r.cur_ < r.end_ ? static_cast<unsigned char>(*r.cur_) : -1;
    }
    static JsonError at(const JsonReader& r, const char* p, std::string_view message) {
        JsonError e{std::string(message)};
        if (!r.replay_) e.offset = static_cast<std::size_t>(p - r.base_);
        return e;
    }
    // serde_json's `error`: at the current offset.
    static JsonError error(const JsonReader& r, std::string_view message) { return at(r, r.cur_, message); }
    // serde_json's `peek_error`: one past the current offset, within the text.
    static JsonError peek_error(const JsonReader& r, std::string_view message) {
        return at(r, r.cur_ < r.doc_end_ ? r.cur_ + 1 : r.doc_end_, message);
    }
    static void restore_depth(JsonReader& r) { ++r.remaining_depth_; }
    static JsonReader make_replay(std::string_view document, JsonSpan span) {
        const char* base = document.data();
        return JsonReader(base, base + span.begin, base + span.end, base + document.size(), true);
    }
    static bool in_document(const JsonReader& r, std::string_view s) {
        return s.data() >= r.base_ && s.data() + s.size() <= r.doc_end_;
    }
    static TaggedBody body_of_members(KeptMembers& members) {
        TaggedBody b;
        b.members_ = &members;
        return b;
    }
    static TaggedBody body_of_array(JsonReader& array) {
        TaggedBody b;
        b.array_ = &array;
        return b;
    }
    static bool body_read(const TaggedBody& b) { return b.read_; }
    static void mark_body_read(TaggedBody& b) { b.read_ = true; }
    static KeptMembers* body_members(const TaggedBody& b) { return b.members_; }
    static JsonReader* body_array(const TaggedBody& b) { return b.array_; }

    static JsonStatus parse_ident(JsonReader& r, std::string_view rest);
    // At '-' or a digit. `convert` false only checks the range (skipping).
    static JsonResult<JsonNumber> parse_number(JsonReader& r, bool convert);
    // After the opening quote. Decode false validates without decoding.
    template <bool Decode>
    static JsonResult<std::string_view> parse_string(JsonReader& r, std::string& scratch);
    static JsonStatus skip_checked(JsonReader& r);
    static bool skip_checked_fast(JsonReader& r);
    static void skip_trusted(JsonReader& r);
    static JsonResult<std::string_view> key_for_skip(JsonReader& r, bool first, bool& done);
};

}  // namespace support::json_detail

#pragma once
// Internals of the JSON reader shared by its source files.

#include <bit>
#include <cstdint>
#include <cstring>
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

inline constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

inline std::uint64_t has_zero_byte(std::uint64_t v) { return (v - kOnes) & ~v & kHighs; }

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The end (past the closing quote) of a string that starts at p (just past
// its opening quote) and is plain printable ASCII without escapes, the
// common case; nullptr for anything else, which the full parser handles.
inline const char* scan_plain_string(const char* p, const char* e) {
    if constexpr (std::endian::native == std::endian::little) {
        while (e - p >= 8) {
            std::uint64_t v;
            std::memcpy(&v, p, 8);
            std::uint64_t special = has_zero_byte(v ^ (kOnes * '"')) | has_zero_byte(v ^ (kOnes * '\\')) |
                                    ((v - kOnes * 0x20) & ~v & kHighs) | (v & kHighs);
            if (special) {
                p += std::countr_zero(special) / 8;
                return *p == '"' ? p + 1 : nullptr;
            }
            p += 8;
        }
    }
    while (p < e) {
        auto c = static_cast<unsigned char>(*p);
        if (c == '"') return p + 1;
        if (c == '\\' || c < 0x20 || c >= 0x80) return nullptr;
        ++p;
    }
    return nullptr;
}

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

    // The common case of JsonReader::next_key inline: a comma (unless
    // first) and a plain key. False, touching nothing, for anything else.
    static bool next_plain_key(JsonReader& r, bool first, std::string_view& key) {
        const char* p = r.cur_;
        const char* e = r.end_;
        if (!first) {
            if (p == e || *p != ',') return false;
            ++p;
        }
        if (p == e || *p != '"') return false;
        const char* q = scan_plain_string(p + 1, e);
        if (!q) return false;
        key = std::string_view(p + 1, static_cast<std::size_t>(q - 1 - (p + 1)));
        r.cur_ = q;
        return true;
    }
    // The common case of JsonReader::next_element inline: another element
    // right after the bracket or a comma. False, touching nothing, otherwise.
    static bool plain_next_element(JsonReader& r, bool first) {
        const char* p = r.cur_;
        const char* e = r.end_;
        if (!first) {
            if (p == e || *p != ',') return false;
            ++p;
        }
        if (p == e || *p == ']' || static_cast<unsigned char>(*p) <= ' ') return false;
        r.cur_ = p;
        return true;
    }
    static bool plain_colon(JsonReader& r) {
        if (r.cur_ < r.end_ && *r.cur_ == ':') {
            ++r.cur_;
            return true;
        }
        return false;
    }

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

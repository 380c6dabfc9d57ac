// The pull reader: white space, literals, scalars, containers, skipping and
// capture, with serde_json's messages and positions. Numbers, strings and the
// skipping itself are read in json_numbers.cpp, json_strings.cpp and
// json_skip.cpp.

#include "support/json_reader.hpp"

#include <limits>

#include "json_internal.hpp"

namespace support {

using json_detail::ReaderAccess;
using json_detail::scan_plain_string;
namespace jd = json_detail;

namespace json_detail {

// Matches the rest of a literal after its first letter, one byte at a time. Each mismatched byte
// is consumed before the error is reported. So "nul" at the end gives "EOF while parsing a value",
// and "nulx" gives "expected ident" just past the x.
JsonStatus ReaderAccess::parse_ident(JsonReader& r, std::string_view rest) {
    for (char expected : rest) {
        if (r.cur_ == r.end_) return std::unexpected(error(r, kEofValue));
        char c = *r.cur_++;
        if (c != expected) return std::unexpected(error(r, kExpectedIdent));
    }
    return {};
}

}  // namespace json_detail

// A reader over the whole document: the span is the document and replay_ is unset, so errors carry
// offsets.
JsonReader::JsonReader(std::string_view document)
    : base_(document.data()),
      cur_(document.data()),
      end_(document.data() + document.size()),
      doc_end_(document.data() + document.size()),
      begin_(document.data()) {}

// end_ may stop short of doc_end_. The reader then stops at the span's end, while peek_error can
// still point one byte beyond it within the text.
JsonReader::JsonReader(const char* base, const char* begin, const char* end, const char* doc_end, bool replay)
    : base_(base), cur_(begin), end_(end), doc_end_(doc_end), begin_(begin), replay_(replay) {}

// Classifies the next byte after white space without consuming it. Number covers only '-' and
// digits.
JsonToken JsonReader::peek() {
    int c = ReaderAccess::peek_char(*this);
    switch (c) {
        case -1: return JsonToken::End;
        case 'n': return JsonToken::Null;
        case 't': return JsonToken::True;
        case 'f': return JsonToken::False;
        case '"': return JsonToken::String;
        case '[': return JsonToken::BeginArray;
        case ']': return JsonToken::EndArray;
        case '{': return JsonToken::BeginObject;
        case '}': return JsonToken::EndObject;
        case ',': return JsonToken::Comma;
        case ':': return JsonToken::Colon;
        default: return (c == '-' || (c >= '0' && c <= '9')) ? JsonToken::Number : JsonToken::Other;
    }
}

JsonStatus JsonReader::read_null(std::string_view expected) {
    int c = ReaderAccess::peek_char(*this);
    if (c == -1) return std::unexpected(ReaderAccess::peek_error(*this, jd::kEofValue));
    // For a value of the wrong kind, invalid_type consumes that value to describe it in the error.
    if (c != 'n') return std::unexpected(invalid_type(expected));
    ++cur_;
    return ReaderAccess::parse_ident(*this, "ull");
}

// Returns false with only white space consumed when the next byte is not 'n'. An 'n' that does not
// continue as "null" is a syntax error, not false.
JsonResult<bool> JsonReader::read_if_null() {
    if (ReaderAccess::peek_char(*this) != 'n') return false;
    ++cur_;
    if (auto st = ReaderAccess::parse_ident(*this, "ull"); !st) return std::unexpected(std::move(st.error()));
    return true;
}

JsonResult<bool> JsonReader::read_bool(std::string_view expected) {
    int c = ReaderAccess::peek_char(*this);
    if (c == -1) return std::unexpected(ReaderAccess::peek_error(*this, jd::kEofValue));
    if (c == 't' || c == 'f') {
        ++cur_;
        if (auto st = ReaderAccess::parse_ident(*this, c == 't' ? "rue" : "alse"); !st)
            return std::unexpected(std::move(st.error()));
        return c == 't';
    }
    return std::unexpected(invalid_type(expected));
}

JsonResult<JsonNumber> JsonReader::read_number(std::string_view expected) {
    int c = ReaderAccess::peek_char(*this);
    if (c == -1) return std::unexpected(ReaderAccess::peek_error(*this, jd::kEofValue));
    if (c == '-' || (c >= '0' && c <= '9')) return ReaderAccess::parse_number(*this, true);
    return std::unexpected(invalid_type(expected));
}

JsonResult<double> JsonReader::read_f64(std::string_view expected) {
    auto n = read_number(expected);
    if (!n) return std::unexpected(std::move(n.error()));
    return n->as_f64();
}

// Only Unsigned values up to the u32 maximum pass. Larger values and any negative give "invalid
// value". Floats, even 3.0, give "invalid type". place records the offset just past the number.
JsonResult<std::uint32_t> JsonReader::read_u32(std::string_view expected) {
    auto n = read_number(expected);
    if (!n) return std::unexpected(std::move(n.error()));
    switch (n->kind) {
        case JsonNumber::Kind::Unsigned:
            if (n->u <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n->u);
            return std::unexpected(place(JsonError::invalid_value(n->describe(), expected)));
        case JsonNumber::Kind::Negative:
            return std::unexpected(place(JsonError::invalid_value(n->describe(), expected)));
        case JsonNumber::Kind::Float: break;
    }
    return std::unexpected(place(JsonError::invalid_type(n->describe(), expected)));
}

JsonResult<std::string_view> JsonReader::read_string(std::string_view expected) {
    int c = ReaderAccess::peek_char(*this);
    if (c == -1) return std::unexpected(ReaderAccess::peek_error(*this, jd::kEofValue));
    if (c != '"') return std::unexpected(invalid_type(expected));
    ++cur_;
    // A plain ASCII string without escapes is returned as a view into the document. Any other
    // string goes to the full parser, which uses scratch_ as its buffer.
    if (const char* q = scan_plain_string(cur_, end_)) {
        std::string_view s(cur_, static_cast<std::size_t>(q - 1 - cur_));
        cur_ = q;
        return s;
    }
    return ReaderAccess::parse_string<true>(*this, scratch_);
}

JsonStatus JsonReader::begin_array(std::string_view expected) {
    int c = ReaderAccess::peek_char(*this);
    if (c == -1) return std::unexpected(ReaderAccess::peek_error(*this, jd::kEofValue));
    if (c != '[') return std::unexpected(invalid_type(expected));
    // remaining_depth_ drops by one for each open bracket or brace and is restored by end_array or
    // end_object. Reaching zero is the recursion limit, reported one past the bracket.
    if (--remaining_depth_ == 0) return std::unexpected(ReaderAccess::peek_error(*this, jd::kRecursionLimit));
    ++cur_;
    return {};
}

// Call with first set right after begin_array and unset afterwards. At ']' it returns false
// without consuming it, so end_array consumes it.
JsonResult<bool> JsonReader::next_element(bool first) {
    int c = ReaderAccess::peek_char(*this);
    if (c == -1) return std::unexpected(ReaderAccess::peek_error(*this, jd::kEofList));
    if (c == ']') return false;
    if (c == ',' && !first) {
        ++cur_;
        int n = ReaderAccess::peek_char(*this);
        if (n == -1) return std::unexpected(ReaderAccess::peek_error(*this, jd::kEofValue));
        // "[1,]" is reported as a trailing comma, one past the ']'.
        if (n == ']') return std::unexpected(ReaderAccess::peek_error(*this, jd::kTrailingComma));
        return true;
    }
    // Before the first element any byte except ']' is accepted here. The reader of the value then
    // reports any error.
    if (first) return true;
    return std::unexpected(ReaderAccess::peek_error(*this, jd::kExpectedListCommaOrEnd));
}

// Consumes the closing bracket and restores the depth taken by begin_array.
JsonStatus JsonReader::end_array() {
    int c = ReaderAccess::peek_char(*this);
    if (c == ']') {
        ++cur_;
        ++remaining_depth_;
        return {};
    }
    // A comma here means the caller stopped before the last element. "[1,]" gives "trailing
    // comma", and "[1,2]" with only 1 read gives "trailing characters".
    if (c == ',') {
        ++cur_;
        int n = ReaderAccess::peek_char(*this);
        return std::unexpected(ReaderAccess::peek_error(*this, n == ']' ? jd::kTrailingComma : jd::kTrailingCharacters));
    }
    if (c == -1) return std::unexpected(ReaderAccess::peek_error(*this, jd::kEofList));
    return std::unexpected(ReaderAccess::peek_error(*this, jd::kTrailingCharacters));
}

JsonStatus JsonReader::begin_object(std::string_view expected) {
    int c = ReaderAccess::peek_char(*this);
    if (c == -1) return std::unexpected(ReaderAccess::peek_error(*this, jd::kEofValue));
    if (c != '{') return std::unexpected(invalid_type(expected));
    if (--remaining_depth_ == 0) return std::unexpected(ReaderAccess::peek_error(*this, jd::kRecursionLimit));
    ++cur_;
    return {};
}

// Follows the same first-or-not protocol as next_element. At '}' it returns an empty optional
// without consuming the brace, which end_object then consumes.
JsonResult<std::optional<std::string_view>> JsonReader::next_key(bool first) {
    int c = ReaderAccess::peek_char(*this);
    if (c == -1) return std::unexpected(ReaderAccess::peek_error(*this, jd::kEofObject));
    if (c == '}') return std::optional<std::string_view>{};
    if (c == ',' && !first) {
        ++cur_;
        c = ReaderAccess::peek_char(*this);
        if (c == -1) return std::unexpected(ReaderAccess::peek_error(*this, jd::kEofValue));
    } else if (!first) {
        return std::unexpected(ReaderAccess::peek_error(*this, jd::kExpectedObjectCommaOrEnd));
    }
    if (c == '"') {
        ++cur_;
        if (const char* q = scan_plain_string(cur_, end_)) {
            std::string_view key(cur_, static_cast<std::size_t>(q - 1 - cur_));
            cur_ = q;
            return std::optional<std::string_view>(key);
        }
        // Decoded keys use key_scratch_, a buffer separate from scratch_, which read_string and
        // invalid_type use.
        auto key = ReaderAccess::parse_string<true>(*this, key_scratch_);
        if (!key) return std::unexpected(std::move(key.error()));
        return std::optional<std::string_view>(*key);
    }
    // A '}' right after a comma, as in {"a":1,}, is a trailing comma.
    if (c == '}') return std::unexpected(ReaderAccess::peek_error(*this, jd::kTrailingComma));
    return std::unexpected(ReaderAccess::peek_error(*this, jd::kKeyMustBeString));
}

JsonStatus JsonReader::expect_colon() {
    int c = ReaderAccess::peek_char(*this);
    if (c == ':') {
        ++cur_;
        return {};
    }
    if (c == -1) return std::unexpected(ReaderAccess::peek_error(*this, jd::kEofObject));
    return std::unexpected(ReaderAccess::peek_error(*this, jd::kExpectedColon));
}

JsonStatus JsonReader::end_object() {
    int c = ReaderAccess::peek_char(*this);
    if (c == '}') {
        ++cur_;
        ++remaining_depth_;
        return {};
    }
    // Unlike end_array, a comma here is always reported as a trailing comma, whatever follows it.
    if (c == ',') return std::unexpected(ReaderAccess::peek_error(*this, jd::kTrailingComma));
    if (c == -1) return std::unexpected(ReaderAccess::peek_error(*this, jd::kEofObject));
    return std::unexpected(ReaderAccess::peek_error(*this, jd::kTrailingCharacters));
}

JsonStatus JsonReader::skip_value() {
    // In a replay the span is skipped by skip_trusted, without checking its syntax.
    if (replay_) {
        ReaderAccess::skip_trusted(*this);
        return {};
    }
    // The quick scan accepts only what the full check accepts; for anything
    // else (an error above all) the full check runs again from the start and
    // reports it.
    if (ReaderAccess::skip_checked_fast(*this)) return {};
    return ReaderAccess::skip_checked(*this);
}

JsonResult<JsonSpan> JsonReader::capture_value() {
    // A replay not yet read, with a non-empty span, returns the whole span without scanning it
    // again.
    if (replay_ && cur_ == begin_ && cur_ != end_) {
        // A fresh replay of a captured span: the span is the value.
        cur_ = end_;
        return JsonSpan{static_cast<std::size_t>(begin_ - base_), static_cast<std::size_t>(end_ - base_)};
    }
    // Skipping white space first makes the span begin at the value's first byte. Offsets are
    // measured from base_, the start of the document.
    ReaderAccess::skip_ws(*this);
    std::size_t begin = offset();
    if (auto st = skip_value(); !st) return std::unexpected(std::move(st.error()));
    return JsonSpan{begin, offset()};
}

// The replay shares base_ and doc_end_, so spans and positions stay document offsets. Its replay
// flag stops errors from carrying offsets.
JsonReader JsonReader::replay(JsonSpan span) const {
    return JsonReader(base_, base_ + span.begin, base_ + span.end, doc_end_, true);
}

// Consumes the value that was found, so the error is placed just past it. If that value is
// malformed, its syntax error is returned instead. For '[' and '{' nothing is consumed.
JsonError JsonReader::invalid_type(std::string_view expected) {
    int c = ReaderAccess::peek_char(*this);
    std::string found;
    switch (c) {
        case 'n':
            ++cur_;
            if (auto st = ReaderAccess::parse_ident(*this, "ull"); !st) return std::move(st.error());
            found = "null";
            break;
        case 't':
            ++cur_;
            if (auto st = ReaderAccess::parse_ident(*this, "rue"); !st) return std::move(st.error());
            found = "boolean `true`";
            break;
        case 'f':
            ++cur_;
            if (auto st = ReaderAccess::parse_ident(*this, "alse"); !st) return std::move(st.error());
            found = "boolean `false`";
            break;
        case '"': {
            ++cur_;
            auto s = ReaderAccess::parse_string<true>(*this, scratch_);
            if (!s) return std::move(s.error());
            found = describe_json_string(*s);
            break;
        }
        case '[': found = "sequence"; break;
        case '{': found = "map"; break;
        default:
            if (c == '-' || (c >= '0' && c <= '9')) {
                auto n = ReaderAccess::parse_number(*this, true);
                if (!n) return std::move(n.error());
                found = n->describe();
                break;
            }
            // Any other byte, such as '}' or 'x', gives "expected value" one past the cursor.
            return ReaderAccess::peek_error(*this, jd::kExpectedValue);
    }
    return place(JsonError::invalid_type(found, expected));
}

// An offset already recorded is kept. In a replay the error stays unplaced.
JsonError JsonReader::place(JsonError error) const {
    if (!error.placed() && !replay_) error.offset = offset();
    return error;
}

// Moves past the closer (for arrays, also past a comma and the white space after it) before
// recording the offset. An error about a container is then placed after that byte.
JsonError JsonReader::place_at_close(JsonError error, char closer) {
    if (error.placed() || replay_) return error;
    int c = ReaderAccess::peek_char(*this);
    if (c == closer) {
        ++cur_;
    } else if (closer == ']' && c == ',') {
        ++cur_;
        ReaderAccess::skip_ws(*this);
    }
    error.offset = offset();
    return error;
}

// Any byte left after white space is reported as trailing characters, one past its start.
JsonStatus JsonReader::finish() {
    if (ReaderAccess::peek_char(*this) != -1)
        return std::unexpected(ReaderAccess::peek_error(*this, jd::kTrailingCharacters));
    return {};
}

}  // namespace support

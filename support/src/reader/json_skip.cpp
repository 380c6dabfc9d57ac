// Skipping a value: checked as fully as reading it would check it, or, in
// replay mode, stepped over as text checked before.

#include <array>
#include <cstring>

#include "json_internal.hpp"
#include "support/json_reader.hpp"

namespace support::json_detail {
namespace {

// Steps over a well-formed number without exponent and of fewer than 300
// integer digits (no range to check); false, touching nothing, otherwise.
bool skip_plain_number(const char*& cur, const char* e) {
    const char* p = cur;
    p += *p == '-';
    const char* digits = p;
    if (p < e && *p == '0') {
        ++p;
        if (p < e && is_digit(*p)) return false;
    } else {
        while (p < e && is_digit(*p)) ++p;
        if (p == digits || p - digits >= 300) return false;
    }
    if (p < e && *p == '.') {
        const char* frac = ++p;
        while (p < e && is_digit(*p)) ++p;
        if (p == frac) return false;
    }
    if (p < e && (*p == 'e' || *p == 'E')) return false;
    cur = p;
    return true;
}

}  // namespace

// A key read only to be checked: no decoding, the key scratch is kept.
JsonResult<std::string_view> ReaderAccess::key_for_skip(JsonReader& r, bool first, bool& done) {
    done = false;
    skip_ws(r);
    if (r.cur_ == r.end_) return std::unexpected(peek_error(r, kEofObject));
    char c = *r.cur_;
    if (c == '}') {
        done = true;
        return std::string_view{};
    }
    if (c == ',' && !first) {
        ++r.cur_;
        skip_ws(r);
        if (r.cur_ == r.end_) return std::unexpected(peek_error(r, kEofValue));
        c = *r.cur_;
    } else if (!first) {
        return std::unexpected(peek_error(r, kExpectedObjectCommaOrEnd));
    }
    if (c == '"') {
        ++r.cur_;
        if (const char* q = scan_plain_string(r.cur_, r.end_)) {
            std::string_view key(r.cur_, static_cast<std::size_t>(q - 1 - r.cur_));
            r.cur_ = q;
            return key;
        }
        std::string unused;
        return parse_string<false>(r, unused);
    }
    if (c == '}') return std::unexpected(peek_error(r, kTrailingComma));
    return std::unexpected(peek_error(r, kKeyMustBeString));
}

// Skips one value with every check that reading it would make.
JsonStatus ReaderAccess::skip_checked(JsonReader& r) {
    int c = peek_char(r);
    switch (c) {
        case -1: return std::unexpected(peek_error(r, kEofValue));
        case 'n': ++r.cur_; return parse_ident(r, "ull");
        case 't': ++r.cur_; return parse_ident(r, "rue");
        case 'f': ++r.cur_; return parse_ident(r, "alse");
        case '"': {
            ++r.cur_;
            if (const char* q = scan_plain_string(r.cur_, r.end_)) {
                r.cur_ = q;
                return {};
            }
            std::string unused;
            auto s = parse_string<false>(r, unused);
            if (!s) return std::unexpected(std::move(s.error()));
            return {};
        }
        case '[': {
            if (--r.remaining_depth_ == 0) return std::unexpected(peek_error(r, kRecursionLimit));
            ++r.cur_;
            for (bool first = true;; first = false) {
                auto more = r.next_element(first);
                if (!more) return std::unexpected(std::move(more.error()));
                if (!*more) break;
                if (auto st = skip_checked(r); !st) return st;
            }
            return r.end_array();
        }
        case '{': {
            if (--r.remaining_depth_ == 0) return std::unexpected(peek_error(r, kRecursionLimit));
            ++r.cur_;
            for (bool first = true;; first = false) {
                bool done = false;
                auto key = key_for_skip(r, first, done);
                if (!key) return std::unexpected(std::move(key.error()));
                if (done) break;
                if (auto st = r.expect_colon(); !st) return st;
                if (auto st = skip_checked(r); !st) return st;
            }
            return r.end_object();
        }
        default:
            if (c == '-' || is_digit(static_cast<char>(c))) {
                if (skip_plain_number(r.cur_, r.end_)) return {};
                auto n = parse_number(r, false);
                if (!n) return std::unexpected(std::move(n.error()));
                return {};
            }
            return std::unexpected(peek_error(r, kExpectedValue));
    }
}

// One value checked without recursion. False, with the reader untouched,
// when the value is malformed or too deep (or anything is unusual): the
// caller then runs skip_checked, which reports the error.
bool ReaderAccess::skip_checked_fast(JsonReader& r) {
    const char* p = r.cur_;
    const char* const e = r.end_;
    int depth = r.remaining_depth_;
    std::uint64_t kinds[2] = {0, 0};  // per open level: 1 for an object
    int level = 0;
    auto ws = [&] {
        // Compact text has no white space: one comparison settles most calls.
        while (p < e && static_cast<unsigned char>(*p) <= ' ' &&
               (*p == ' ' || *p == '\n' || *p == '\t' || *p == '\r'))
            ++p;
    };
    auto string_at = [&]() -> bool {  // p at the opening quote
        ++p;
        if (const char* q = scan_plain_string(p, e)) {
            p = q;
            return true;
        }
        r.cur_ = p;
        std::string unused;
        bool ok = parse_string<false>(r, unused).has_value();
        p = r.cur_;
        return ok;
    };
    auto key_colon = [&]() -> bool {  // p at the key
        if (p == e || *p != '"' || !string_at()) return false;
        ws();
        if (p == e || *p != ':') return false;
        ++p;
        return true;
    };
    const char* const start = p;
    auto give_up = [&] {
        r.cur_ = start;
        return false;
    };
    for (;;) {
        // A value.
        ws();
        if (p == e) return give_up();
        switch (*p) {
            case '{':
            case '[': {
                const bool object = *p == '{';
                if (--depth == 0 || level >= 128) return give_up();
                if (object) kinds[level >> 6] |= std::uint64_t{1} << (level & 63);
                else kinds[level >> 6] &= ~(std::uint64_t{1} << (level & 63));
                ++level;
                ++p;
                ws();
                if (p < e && *p == (object ? '}' : ']')) {
                    ++p;
                    --level;
                    ++depth;
                    break;
                }
                if (object && !key_colon()) return give_up();
                continue;
            }
            case '"':
                if (!string_at()) return give_up();
                break;
            case 't':
                if (e - p < 4 || std::memcmp(p, "true", 4) != 0) return give_up();
                p += 4;
                break;
            case 'f':
                if (e - p < 5 || std::memcmp(p, "false", 5) != 0) return give_up();
                p += 5;
                break;
            case 'n':
                if (e - p < 4 || std::memcmp(p, "null", 4) != 0) return give_up();
                p += 4;
                break;
            default:
                if (*p != '-' && !is_digit(*p)) return give_up();
                if (!skip_plain_number(p, e)) {
                    r.cur_ = p;
                    bool ok = parse_number(r, false).has_value();
                    p = r.cur_;
                    if (!ok) return give_up();
                }
                break;
        }
        // After a value: close levels until a comma leads to the next value.
        for (;;) {
            if (level == 0) {
                r.cur_ = p;
                return true;
            }
            const bool object = (kinds[(level - 1) >> 6] >> ((level - 1) & 63)) & 1;
            ws();
            if (p == e) return give_up();
            if (*p == ',') {
                ++p;
                ws();
                if (object) {
                    if (!key_colon()) return give_up();
                } else if (p < e && *p == ']') {
                    return give_up();  // trailing comma
                }
                break;
            }
            if (*p != (object ? '}' : ']')) return give_up();
            ++p;
            --level;
            ++depth;
        }
    }
}

// Byte classes for skipping checked text: 1 quote, 2 opening bracket,
// 3 closing bracket, 4 backslash, 5 ends a scalar (comma, colon, white space).
constexpr std::array<std::uint8_t, 256> kTrustedClass = [] {
    std::array<std::uint8_t, 256> t{};
    t['"'] = 1;
    t['['] = t['{'] = 2;
    t[']'] = t['}'] = 3;
    t['\\'] = 4;
    t[','] = t[':'] = t[' '] = t['\n'] = t['\t'] = t['\r'] = 5;
    return t;
}();

// Skips one value of text that has been checked before (replay mode).
void ReaderAccess::skip_trusted(JsonReader& r) {
    skip_ws(r);
    const char* p = r.cur_;
    const char* e = r.end_;
    auto cls = [](char c) { return kTrustedClass[static_cast<unsigned char>(c)]; };
    auto skip_string = [&] {  // p just past the opening quote
        for (;;) {
            while (p < e && cls(*p) != 1 && cls(*p) != 4) ++p;
            if (p >= e) {
                p = e;
                return;
            }
            if (*p == '"') {
                ++p;
                return;
            }
            p += 2;  // an escape: its second byte is never the closing quote
        }
    };
    if (p == e) return;
    const std::uint8_t first = cls(*p);
    if (first == 1) {
        ++p;
        skip_string();
    } else if (first == 2) {
        int depth = 0;
        while (p < e) {
            std::uint8_t c = cls(*p++);
            if (c == 1) {
                skip_string();
            } else if (c == 2) {
                ++depth;
            } else if (c == 3) {
                if (--depth == 0) break;
            }
        }
    } else {
        while (p < e && cls(*p) != 5 && cls(*p) != 3) ++p;
    }
    r.cur_ = p;
}

}  // namespace support::json_detail

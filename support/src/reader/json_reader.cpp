// The pull reader: white space, literals, numbers, strings, containers and
// skipping, with serde_json's messages and positions.

#include "support/json_reader.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "json_internal.hpp"
#include "support/utf8.hpp"

namespace support {

using json_detail::ReaderAccess;
namespace jd = json_detail;

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Nearest double of a valid JSON number text. Clinger's fast path covers
// the usual short numbers exactly; from_chars does the rest.
// Returns false on overflow; underflow gives a signed zero.
bool to_double(std::string_view text, std::uint64_t mantissa, int mantissa_digits, std::int64_t exp10,
               std::int64_t magnitude, bool negative, double& out) {
    if (mantissa_digits <= 19 && mantissa <= (std::uint64_t{1} << 53) && exp10 >= -22 && exp10 <= 22) {
        double m = static_cast<double>(mantissa);
        double v = exp10 >= 0 ? m * kPow10[exp10] : m / kPow10[-exp10];
        out = negative ? -v : v;
        return true;
    }
    double v = 0.0;
    auto res = std::from_chars(text.data(), text.data() + text.size(), v);
    if (res.ec == std::errc::result_out_of_range) {
        if (magnitude > 0) return false;
        out = negative ? -0.0 : 0.0;
        return true;
    }
    if (std::isinf(v)) return false;
    out = v;
    return true;
}

using json_detail::has_zero_byte;
using json_detail::kHighs;
using json_detail::kOnes;
using json_detail::scan_plain_string;

}  // namespace

namespace json_detail {

JsonStatus ReaderAccess::parse_ident(JsonReader& r, std::string_view rest) {
    for (char expected : rest) {
        if (r.cur_ == r.end_) return std::unexpected(error(r, kEofValue));
        char c = *r.cur_++;
        if (c != expected) return std::unexpected(error(r, kExpectedIdent));
    }
    return {};
}

namespace {

// The usual short numbers: at most 19 digits, no exponent. Returns false
// (touching nothing) for anything else, which the general path handles.
bool parse_short_number(const char*& cur, const char* e, JsonNumber& n) {
    const char* p = cur;
    const bool negative = *p == '-';
    p += negative;
    const char* digits = p;
    std::uint64_t m = 0;
    if (p < e && *p == '0') {
        ++p;
        if (p < e && is_digit(*p)) return false;
    } else {
        while (p < e && is_digit(*p) && p - digits < 19) m = m * 10 + static_cast<unsigned>(*p++ - '0');
        if (p == digits || (p < e && is_digit(*p))) return false;
    }
    const std::ptrdiff_t int_len = p - digits;
    std::ptrdiff_t frac_len = -1;
    if (p < e && *p == '.') {
        ++p;
        const char* frac = p;
        while (p < e && is_digit(*p) && int_len + (p - frac) < 19) m = m * 10 + static_cast<unsigned>(*p++ - '0');
        frac_len = p - frac;
        if (frac_len == 0 || (p < e && is_digit(*p))) return false;
    }
    if (p < e && (*p == 'e' || *p == 'E')) return false;
    if (frac_len < 0) {
        if (!negative) {
            n.kind = JsonNumber::Kind::Unsigned;
            n.u = m;
        } else if (m == 0) {
            n.kind = JsonNumber::Kind::Float;
            n.f = -0.0;
        } else if (m <= (std::uint64_t{1} << 63)) {
            n.kind = JsonNumber::Kind::Negative;
            n.i = static_cast<std::int64_t>(0 - m);
        } else {
            return false;
        }
    } else {
        if (m > (std::uint64_t{1} << 53)) return false;
        double v = static_cast<double>(m) / kPow10[frac_len];
        n.kind = JsonNumber::Kind::Float;
        n.f = negative ? -v : v;
    }
    n.text = {cur, static_cast<std::size_t>(p - cur)};
    cur = p;
    return true;
}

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

JsonResult<JsonNumber> ReaderAccess::parse_number(JsonReader& r, bool convert) {
    {
        JsonNumber n;
        if (parse_short_number(r.cur_, r.end_, n)) return n;
    }
    const char* start = r.cur_;
    const char* p = r.cur_;
    const char* e = r.end_;
    bool negative = false;
    if (*p == '-') {
        negative = true;
        ++p;
    }
    auto fail_at = [&](const char* at, std::string_view message) {
        r.cur_ = at;
        return std::unexpected(error(r, message));
    };
    auto fail_peek = [&](const char* at, std::string_view message) {
        r.cur_ = at;
        return std::unexpected(peek_error(r, message));
    };
    if (p == e) return fail_at(p, kEofValue);
    char first = *p++;
    std::uint64_t significand = 0;  // integer part while it fits u64
    bool integer_overflow = false;
    std::uint64_t mantissa = 0;  // all significant digits while they fit
    int mantissa_digits = 0;
    std::int64_t int_digits = 0;  // significant digits before the point
    auto add_mantissa = [&](unsigned d) {
        if (mantissa_digits == 0 && d == 0) return;
        if (mantissa_digits < 19) mantissa = mantissa * 10 + d;
        ++mantissa_digits;
    };
    if (first == '0') {
        if (p < e && is_digit(*p)) return fail_peek(p, kInvalidNumber);
    } else if (first >= '1' && first <= '9') {
        significand = static_cast<unsigned>(first - '0');
        add_mantissa(static_cast<unsigned>(first - '0'));
        int_digits = 1;
        while (p < e && is_digit(*p)) {
            unsigned d = static_cast<unsigned>(*p - '0');
            if (!integer_overflow) {
                if (significand > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
                    integer_overflow = true;
                else
                    significand = significand * 10 + d;
            }
            add_mantissa(d);
            ++int_digits;
            ++p;
        }
    } else {
        return fail_at(p, kInvalidNumber);
    }

    bool is_float = integer_overflow;
    std::int64_t fraction_digits = 0;
    std::int64_t leading_fraction_zeros = 0;
    bool nonzero = significand != 0 || integer_overflow;
    if (p < e && *p == '.') {
        is_float = true;
        ++p;
        const char* digits = p;
        while (p < e && is_digit(*p)) {
            unsigned d = static_cast<unsigned>(*p - '0');
            if (!nonzero) {
                if (d == 0)
                    ++leading_fraction_zeros;
                else
                    nonzero = true;
            }
            add_mantissa(d);
            ++p;
        }
        fraction_digits = p - digits;
        if (fraction_digits == 0) return fail_peek(p, p < e ? kInvalidNumber : kEofValue);
    }
    std::int64_t exponent = 0;
    if (p < e && (*p == 'e' || *p == 'E')) {
        is_float = true;
        ++p;
        bool positive_exp = true;
        if (p < e && (*p == '+' || *p == '-')) {
            positive_exp = *p == '+';
            ++p;
        }
        if (p == e) return fail_at(p, kEofValue);
        char c = *p++;
        if (!is_digit(c)) return fail_at(p, kInvalidNumber);
        std::int64_t exp = c - '0';
        bool saturated = false;
        while (p < e && is_digit(*p)) {
            unsigned d = static_cast<unsigned>(*p - '0');
            ++p;
            if (saturated) continue;
            if (exp * 10 + d > std::numeric_limits<std::int32_t>::max()) {
                // As serde_json: a huge positive exponent of a non-zero number is
                // out of range right here; otherwise the number is zero.
                if (nonzero && positive_exp) return fail_at(p, kNumberOutOfRange);
                saturated = true;
                continue;
            }
            exp = exp * 10 + d;
        }
        if (saturated) {
            r.cur_ = p;
            JsonNumber n;
            n.kind = JsonNumber::Kind::Float;
            n.f = negative ? -0.0 : 0.0;
            n.text = {start, static_cast<std::size_t>(p - start)};
            return n;
        }
        exponent = positive_exp ? exp : -exp;
    }
    r.cur_ = p;

    JsonNumber n;
    n.text = {start, static_cast<std::size_t>(p - start)};
    if (!is_float) {
        if (!negative) {
            n.kind = JsonNumber::Kind::Unsigned;
            n.u = significand;
            return n;
        }
        constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
        if (significand != 0 && significand <= kMinMagnitude) {
            n.kind = JsonNumber::Kind::Negative;
            n.i = significand == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                               : -static_cast<std::int64_t>(significand);
            return n;
        }
        // -0 and integers below i64 become floats, as in serde_json.
        n.kind = JsonNumber::Kind::Float;
        n.f = -static_cast<double>(significand);
        return n;
    }
    n.kind = JsonNumber::Kind::Float;
    // Decimal magnitude: 10^(magnitude-1) <= |value| < 10^magnitude.
    std::int64_t magnitude = nonzero ? (int_digits > 0 ? int_digits : -leading_fraction_zeros) + exponent : 0;
    if (!convert && magnitude <= 308) return n;  // cannot overflow
    std::int64_t exp10 = exponent - fraction_digits;
    if (mantissa_digits > 19) exp10 += mantissa_digits - 19;
    if (!to_double(n.text, mantissa, mantissa_digits, exp10, magnitude, negative, n.f))
        return std::unexpected(error(r, kNumberOutOfRange));
    return n;
}

template <bool Decode>
JsonResult<std::string_view> ReaderAccess::parse_string(JsonReader& r, std::string& scratch) {
    const char* p = r.cur_;
    const char* e = r.end_;
    const char* chunk = p;  // first byte not yet copied into scratch
    bool copied = false;
    bool high = false;
    if constexpr (Decode) scratch.clear();
    for (;;) {
        // Eight bytes at a time, straight to the first byte to look at. The
        // lowest flagged bit is exact (false flags only follow a true one).
        if constexpr (std::endian::native == std::endian::little) {
            while (e - p >= 8) {
                std::uint64_t v;
                std::memcpy(&v, p, 8);
                std::uint64_t special = has_zero_byte(v ^ (kOnes * '"')) | has_zero_byte(v ^ (kOnes * '\\')) |
                                        ((v - kOnes * 0x20) & ~v & kHighs);
                if (special) {
                    std::uint64_t before = (special & (0 - special)) - 1;
                    high |= (v & kHighs & before) != 0;
                    p += std::countr_zero(special) / 8;
                    break;
                }
                high |= (v & kHighs) != 0;
                p += 8;
            }
        }
        while (p < e) {
            auto c = static_cast<unsigned char>(*p);
            if (c == '"' || c == '\\' || c < 0x20) break;
            high |= c >= 0x80;
            ++p;
        }
        if (p == e) {
            r.cur_ = p;
            return std::unexpected(error(r, kEofString));
        }
        char c = *p;
        if (c == '"') {
            std::string_view out;
            if (Decode && copied) {
                scratch.append(chunk, p);
                out = scratch;
            } else {
                out = {chunk, static_cast<std::size_t>(p - chunk)};
            }
            r.cur_ = p + 1;
            if (high && !is_valid_utf8(copied ? std::string_view(scratch) : out))
                return std::unexpected(error(r, kInvalidCodePoint));
            return out;
        }
        if (c != '\\') {
            r.cur_ = p + 1;
            return std::unexpected(error(r, kControlCharacter));
        }
        if constexpr (Decode) scratch.append(chunk, p);
        copied = true;
        ++p;
        auto fail = [&](const char* at, std::string_view message) {
            r.cur_ = at;
            return std::unexpected(error(r, message));
        };
        if (p == e) return fail(p, kEofString);
        char esc = *p++;
        char plain = 0;
        switch (esc) {
            case '"': plain = '"'; break;
            case '\\': plain = '\\'; break;
            case '/': plain = '/'; break;
            case 'b': plain = '\b'; break;
            case 'f': plain = '\f'; break;
            case 'n': plain = '\n'; break;
            case 'r': plain = '\r'; break;
            case 't': plain = '\t'; break;
            case 'u': break;
            default: return fail(p, kInvalidEscape);
        }
        if (esc != 'u') {
            if constexpr (Decode) scratch.push_back(plain);
            chunk = p;
            continue;
        }
        auto hex4 = [&](std::uint32_t& out) -> bool {
            if (e - p < 4) {
                p = e;
                return false;
            }
            int a = hex_value(p[0]), b = hex_value(p[1]), cc = hex_value(p[2]), d = hex_value(p[3]);
            p += 4;
            if ((a | b | cc | d) < 0) {
                out = 0x110000;  // marks a bad digit
                return true;
            }
            out = static_cast<std::uint32_t>((a << 12) | (b << 8) | (cc << 4) | d);
            return true;
        };
        std::uint32_t n = 0;
        if (!hex4(n)) return fail(p, kEofString);
        if (n == 0x110000) return fail(p, kInvalidEscape);
        if (n >= 0xDC00 && n <= 0xDFFF) return fail(p, kLoneSurrogate);
        if (n >= 0xD800 && n <= 0xDBFF) {
            if (p == e) return fail(p, kEofString);
            if (*p != '\\') return fail(p + 1, kUnexpectedEndOfHex);
            ++p;
            if (p == e) return fail(p, kEofString);
            if (*p != 'u') return fail(p + 1, kUnexpectedEndOfHex);
            ++p;
            std::uint32_t low = 0;
            if (!hex4(low)) return fail(p, kEofString);
            if (low == 0x110000) return fail(p, kInvalidEscape);
            if (low < 0xDC00 || low > 0xDFFF) return fail(p, kLoneSurrogate);
            n = 0x10000 + ((n - 0xD800) << 10) + (low - 0xDC00);
        }
        if constexpr (Decode) append_utf8(scratch, n);
        chunk = p;
    }
}

template JsonResult<std::string_view> ReaderAccess::parse_string<true>(JsonReader&, std::string&);
template JsonResult<std::string_view> ReaderAccess::parse_string<false>(JsonReader&, std::string&);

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

}  // namespace json_detail

JsonReader::JsonReader(std::string_view document)
    : base_(document.data()),
      cur_(document.data()),
      end_(document.data() + document.size()),
      doc_end_(document.data() + document.size()),
      begin_(document.data()) {}

JsonReader::JsonReader(const char* base, const char* begin, const char* end, const char* doc_end, bool replay)
    : base_(base), cur_(begin), end_(end), doc_end_(doc_end), begin_(begin), replay_(replay) {}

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
    if (c != 'n') return std::unexpected(invalid_type(expected));
    ++cur_;
    return ReaderAccess::parse_ident(*this, "ull");
}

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
    if (--remaining_depth_ == 0) return std::unexpected(ReaderAccess::peek_error(*this, jd::kRecursionLimit));
    ++cur_;
    return {};
}

JsonResult<bool> JsonReader::next_element(bool first) {
    int c = ReaderAccess::peek_char(*this);
    if (c == -1) return std::unexpected(ReaderAccess::peek_error(*this, jd::kEofList));
    if (c == ']') return false;
    if (c == ',' && !first) {
        ++cur_;
        int n = ReaderAccess::peek_char(*this);
        if (n == -1) return std::unexpected(ReaderAccess::peek_error(*this, jd::kEofValue));
        if (n == ']') return std::unexpected(ReaderAccess::peek_error(*this, jd::kTrailingComma));
        return true;
    }
    if (first) return true;
    return std::unexpected(ReaderAccess::peek_error(*this, jd::kExpectedListCommaOrEnd));
}

JsonStatus JsonReader::end_array() {
    int c = ReaderAccess::peek_char(*this);
    if (c == ']') {
        ++cur_;
        ++remaining_depth_;
        return {};
    }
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
        auto key = ReaderAccess::parse_string<true>(*this, key_scratch_);
        if (!key) return std::unexpected(std::move(key.error()));
        return std::optional<std::string_view>(*key);
    }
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
    if (c == ',') return std::unexpected(ReaderAccess::peek_error(*this, jd::kTrailingComma));
    if (c == -1) return std::unexpected(ReaderAccess::peek_error(*this, jd::kEofObject));
    return std::unexpected(ReaderAccess::peek_error(*this, jd::kTrailingCharacters));
}

JsonStatus JsonReader::skip_value() {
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
    if (replay_ && cur_ == begin_ && cur_ != end_) {
        // A fresh replay of a captured span: the span is the value.
        cur_ = end_;
        return JsonSpan{static_cast<std::size_t>(begin_ - base_), static_cast<std::size_t>(end_ - base_)};
    }
    ReaderAccess::skip_ws(*this);
    std::size_t begin = offset();
    if (auto st = skip_value(); !st) return std::unexpected(std::move(st.error()));
    return JsonSpan{begin, offset()};
}

JsonReader JsonReader::replay(JsonSpan span) const {
    return JsonReader(base_, base_ + span.begin, base_ + span.end, doc_end_, true);
}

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
            return ReaderAccess::peek_error(*this, jd::kExpectedValue);
    }
    return place(JsonError::invalid_type(found, expected));
}

JsonError JsonReader::place(JsonError error) const {
    if (!error.placed() && !replay_) error.offset = offset();
    return error;
}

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

JsonStatus JsonReader::finish() {
    if (ReaderAccess::peek_char(*this) != -1)
        return std::unexpected(ReaderAccess::peek_error(*this, jd::kTrailingCharacters));
    return {};
}

}  // namespace support

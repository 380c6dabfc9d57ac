// Strings as the reader reads them: escapes decoded (or only checked), the
// text checked as UTF-8, with serde_json's messages and positions.

#include <bit>
#include <cstring>

#include "json_internal.hpp"
#include "support/digits.hpp"
#include "support/json_reader.hpp"
#include "support/utf8.hpp"

namespace support::json_detail {

// Scans one string body starting at r.cur_, which must sit just past the opening quote. On success
// r.cur_ is left past the closing quote; on failure it is left at the error's position. With
// Decode the result is the decoded text: a view of the input when there are no escapes, otherwise
// a view of scratch, which is emptied here and must outlive the result. Without Decode, escapes
// are only checked and scratch is neither cleared nor filled.
template <bool Decode>
JsonResult<std::string_view> ReaderAccess::parse_string(JsonReader& r, std::string& scratch) {
    const char* p = r.cur_;
    const char* e = r.end_;
    const char* chunk = p;  // first byte not yet copied into scratch
    // Set by the first escape; from then on a decoded result is built in scratch rather than
    // viewed in place.
    bool copied = false;
    // Records whether any byte at or above 0x80 was passed, so pure ASCII strings skip the UTF-8
    // check.
    bool high = false;
    if constexpr (Decode) scratch.clear();
    for (;;) {
        // Eight bytes at a time, straight to the first byte to look at. The
        // lowest flagged bit is exact (false flags only follow a true one).
        if constexpr (std::endian::native == std::endian::little) {
            while (e - p >= 8) {
                std::uint64_t v;
                std::memcpy(&v, p, 8);
                // A byte is flagged when it is a quote, a backslash, or below 0x20. The third term
                // catches bytes below 0x20: subtracting 0x20 borrows only from a smaller byte, and
                // ~v drops bytes whose own top bit was set.
                std::uint64_t special = has_zero_byte(v ^ (kOnes * '"')) | has_zero_byte(v ^ (kOnes * '\\')) |
                                        ((v - kOnes * 0x20) & ~v & kHighs);
                if (special) {
                    // special & (0 - special) keeps only the lowest flag, and subtracting one
                    // gives a mask of every bit below it, so high only looks at bytes before the
                    // stop byte.
                    std::uint64_t before = (special & (0 - special)) - 1;
                    high |= (v & kHighs & before) != 0;
                    // countr_zero of the lowest flag divided by 8 is that byte's index; for
                    // example, a flag in bits 24 to 31 moves p by 3.
                    p += std::countr_zero(special) / 8;
                    break;
                }
                high |= (v & kHighs) != 0;
                p += 8;
            }
        }
        // Byte-wise scan for a tail of fewer than eight bytes, and the whole scan on big-endian
        // hosts.
        while (p < e) {
            auto c = static_cast<unsigned char>(*p);
            if (c == '"' || c == '\\' || c < 0x20) break;
            high |= c >= 0x80;
            ++p;
        }
        // Input ended before any closing quote; the error is placed at the end.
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
            // The cursor moves past the closing quote before the UTF-8 check, so a bad sequence is
            // reported just after the string.
            r.cur_ = p + 1;
            // Validity is checked once, over the whole text, and only when a high byte was seen.
            if (high && !is_valid_utf8(copied ? std::string_view(scratch) : out))
                return std::unexpected(error(r, kInvalidCodePoint));
            return out;
        }
        // Anything else that stopped the scan is a byte below 0x20, and its error is placed just
        // after it.
        if (c != '\\') {
            r.cur_ = p + 1;
            return std::unexpected(error(r, kControlCharacter));
        }
        if constexpr (Decode) scratch.append(chunk, p);
        copied = true;
        ++p;
        // Sets the error position to at and builds the unexpected result in one step.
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
            // An unknown escape letter is reported just past the letter.
            default: return fail(p, kInvalidEscape);
        }
        if (esc != 'u') {
            if constexpr (Decode) scratch.push_back(plain);
            // The next plain run starts after the escape, so no byte is copied twice.
            chunk = p;
            continue;
        }
        // Reads four hex digits at p. It returns false only when fewer than four bytes remain,
        // moving p to the end; otherwise it always advances p by four.
        auto hex4 = [&](std::uint32_t& out) -> bool {
            if (e - p < 4) {
                p = e;
                return false;
            }
            int a = hex_value(p[0]), b = hex_value(p[1]), cc = hex_value(p[2]), d = hex_value(p[3]);
            p += 4;
            // A negative hex_value marks a non-hex byte, and OR-ing the four values is negative
            // when any of them is.
            if ((a | b | cc | d) < 0) {
                out = 0x110000;  // marks a bad digit
                return true;
            }
            out = static_cast<std::uint32_t>((a << 12) | (b << 8) | (cc << 4) | d);
            return true;
        };
        std::uint32_t n = 0;
        if (!hex4(n)) return fail(p, kEofString);
        // 0x110000 cannot come from four hex digits, whose largest value is 0xFFFF.
        if (n == 0x110000) return fail(p, kInvalidEscape);
        // A low surrogate with no high surrogate before it is refused.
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

// Both forms are instantiated here, since the template body exists only in this file.
template JsonResult<std::string_view> ReaderAccess::parse_string<true>(JsonReader&, std::string&);
template JsonResult<std::string_view> ReaderAccess::parse_string<false>(JsonReader&, std::string&);

}  // namespace support::json_detail

// Error texts of the JSON reader: messages, found-value descriptions,
// positions.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include "json_internal.hpp"
#include "support/json_reader.hpp"
#include "support/utf8.hpp"

namespace support {

namespace {

// An inclusive range of code points.
struct Range {
    std::uint32_t lo, hi;
};

// Finds the last range whose lo is at most cp, using upper_bound on lo, then tests cp against that
// range's hi; the table must be sorted by lo with no overlaps. Example: for 0x0301 in kCombining,
// upper_bound lands on {0x0483, ...}, the range before it is {0x0300, 0x036F}, and 0x0301 <=
// 0x036F.
bool in_ranges(std::uint32_t cp, const Range* ranges, std::size_t n) {
    const Range* end = ranges + n;
    const Range* it = std::upper_bound(ranges, end, cp, [](std::uint32_t v, const Range& r) { return v < r.lo; });
    return it != ranges && cp <= (it - 1)->hi;
}

// Combining marks (the main blocks of Grapheme_Extend), escaped so that a
// message never starts a character with a mark.
constexpr Range kCombining[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x05BF, 0x05BF}, {0x05C1, 0x05C2},
    {0x05C4, 0x05C5}, {0x05C7, 0x05C7}, {0x0610, 0x061A}, {0x064B, 0x065F}, {0x0670, 0x0670},
    {0x06D6, 0x06DC}, {0x06DF, 0x06E4}, {0x06E7, 0x06E8}, {0x06EA, 0x06ED}, {0x0711, 0x0711},
    {0x0730, 0x074A}, {0x07A6, 0x07B0}, {0x07EB, 0x07F3}, {0x0816, 0x082D}, {0x0859, 0x085B},
    {0x08D3, 0x08E1}, {0x08E3, 0x0902}, {0x093A, 0x093A}, {0x093C, 0x093C}, {0x0941, 0x0948},
    {0x094D, 0x094D}, {0x0951, 0x0957}, {0x0962, 0x0963}, {0x0E31, 0x0E31}, {0x0E34, 0x0E3A},
    {0x0E47, 0x0E4E}, {0x0EB1, 0x0EB1}, {0x0EB4, 0x0EBC}, {0x0EC8, 0x0ECD}, {0x1AB0, 0x1AFF},
    {0x1DC0, 0x1DFF}, {0x200C, 0x200C}, {0x20D0, 0x20F0}, {0x302A, 0x302F}, {0x3099, 0x309A},
    {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0x1D165, 0x1D169}, {0x1D16D, 0x1D172}, {0xE0020, 0xE007F},
    {0xE0100, 0xE01EF},
};

// Characters shown escaped because they do not print: controls, format
// characters, separators other than the space, private use, non-characters.
constexpr Range kNonPrintable[] = {
    {0x0000, 0x001F}, {0x007F, 0x00A0}, {0x00AD, 0x00AD}, {0x034F, 0x034F}, {0x061C, 0x061C},
    {0x115F, 0x1160}, {0x1680, 0x1680}, {0x17B4, 0x17B5}, {0x180B, 0x180F}, {0x2000, 0x200F},
    {0x2028, 0x202F}, {0x205F, 0x206F}, {0x3000, 0x3000}, {0x3164, 0x3164}, {0xD800, 0xF8FF},
    {0xFE00, 0xFE0F}, {0xFEFF, 0xFEFF}, {0xFFA0, 0xFFA0}, {0xFFF0, 0xFFFB}, {0xFFFE, 0xFFFF},
    {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF}, {0xF0000, 0x10FFFF},
};

void append_hex_escape(std::string& out, std::uint32_t cp) {
    char buf[16];
    auto res = std::to_chars(buf, buf + sizeof buf, cp, 16);
    out += "\\u{";
    out.append(buf, res.ptr);
    out += '}';
}

// Shortest round-trip digits of a float, laid out as serde_json (ryu) does.
std::string shortest_float(double value) {
    // The sign is written first, so -0.0 comes out as "-0.0".
    std::string out;
    if (std::signbit(value)) out += '-';
    double mag = std::fabs(value);
    if (mag == 0.0) return out + "0.0";
    char buf[64];
    // Scientific form with no precision gives the shortest digits that read back as the same
    // double, such as 1.2345e+03.
    auto res = std::to_chars(buf, buf + sizeof buf, mag, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::size_t e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos))
        if (c != '.') digits += c;
    int exp10 = 0;
    std::string_view exp_text = sci.substr(e_pos + 1);
    // from_chars takes no leading plus, so it is dropped here; a minus is parsed as part of the
    // number.
    if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
    const int length = static_cast<int>(digits.size());
    const int kk = exp10 + 1;  // 10^(kk-1) <= value < 10^kk
    // k counts the zeros between the last digit and the decimal point, and is negative when digits
    // fall after the point.
    const int k = kk - length;
    // Whole numbers below 10^16 print in full with ".0": 1e+02 gives digits "1", kk 3 and k 2, so
    // "100.0".
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        out += digits[0];
        if (length > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += std::to_string(kk - 1);
    }
    return out;
}

}  // namespace

// A message without a place is returned as it is. A placed one gets the line and column that
// json_position finds for offset, so document must be the text that was read.
std::string JsonError::text(std::string_view document) const {
    if (!placed()) return message;
    JsonPosition pos = json_position(document, offset);
    std::string out = message;
    out += " at line ";
    out += std::to_string(pos.line);
    out += " column ";
    out += std::to_string(pos.column);
    return out;
}

JsonError JsonError::custom(std::string text) { return JsonError{std::move(text)}; }

namespace {

// "{what} `{name}`"
JsonError quoted_name(std::string_view what, std::string_view name) {
    std::string m(what);
    m += " `";
    m += name;
    m += '`';
    return JsonError::custom(std::move(m));
}

// "{what}{found}, expected {expected}"
JsonError found_expected(std::string_view what, std::string_view found, std::string_view expected) {
    std::string m(what);
    m += found;
    m += ", expected ";
    m += expected;
    return JsonError::custom(std::move(m));
}

}  // namespace

JsonError JsonError::missing_field(std::string_view name) { return quoted_name("missing field", name); }

JsonError JsonError::duplicate_field(std::string_view name) { return quoted_name("duplicate field", name); }

JsonError JsonError::invalid_length(std::size_t length, std::string_view expected) {
    return found_expected("invalid length ", std::to_string(length), expected);
}

JsonError JsonError::invalid_type(std::string_view found, std::string_view expected) {
    return found_expected("invalid type: ", found, expected);
}

JsonError JsonError::invalid_value(std::string_view found, std::string_view expected) {
    return found_expected("invalid value: ", found, expected);
}

// The wording depends on the count: none gives "there are no variants", one gives "expected `a`",
// two give "expected `a` or `b`", and more give "expected one of `a`, `b`, `c`".
JsonError JsonError::unknown_variant(std::string_view name, std::span<const std::string_view> variants) {
    std::string m = "unknown variant `";
    m += name;
    m += "`, ";
    if (variants.empty()) {
        m += "there are no variants";
        return custom(std::move(m));
    }
    m += "expected ";
    if (variants.size() == 1) {
        m += '`';
        m += variants[0];
        m += '`';
    } else if (variants.size() == 2) {
        m += '`';
        m += variants[0];
        m += "` or `";
        m += variants[1];
        m += '`';
    } else {
        m += "one of ";
        for (std::size_t i = 0; i < variants.size(); ++i) {
            if (i > 0) m += ", ";
            m += '`';
            m += variants[i];
            m += '`';
        }
    }
    return custom(std::move(m));
}

JsonPosition json_position(std::string_view document, std::size_t offset) {
    offset = std::min(offset, document.size());
    std::string_view before = document.substr(0, offset);
    std::size_t nl = before.rfind('\n');
    std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
    JsonPosition pos;
    // Counting only up to line_start gives the same number as counting all of before, since the
    // last newline sits at line_start - 1.
    pos.line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + line_start, '\n'));
    pos.column = offset - line_start;
    return pos;
}

// Returns the byte index of the first character that is not Unicode white space, or text.size()
// when every character is; an invalid byte also stops the scan there.
std::size_t skip_unicode_white_space(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Char c = decode_utf8(text, i);
        const char32_t cp = c.code_point;
        bool white = (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
                     (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
                     cp == 0x205F || cp == 0x3000;
        if (!white || !c.valid) return i;
        i += c.length;
    }
    return text.size();
}

void append_debug_string(std::string& out, std::string_view text) {
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t at = i;
        const Utf8Char c = decode_utf8(text, i);
        const char32_t cp = c.code_point;
        // i moves by the decoded length, which for a bad sequence is the number of bytes it
        // covers, so the scan never stalls.
        i += c.length;
        // A bad sequence decodes as 0xFFFD, so it never matches these cases.
        switch (cp) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\t': out += "\\t"; continue;
            case '\r': out += "\\r"; continue;
            case '\n': out += "\\n"; continue;
            case 0: out += "\\0"; continue;
            default: break;
        }
        if (!c.valid) {
            out += "\xEF\xBF\xBD";  // bytes that are not UTF-8 show as U+FFFD
        } else if (in_ranges(cp, kCombining, std::size(kCombining)) ||
                   in_ranges(cp, kNonPrintable, std::size(kNonPrintable))) {
            append_hex_escape(out, cp);
        } else {
            // Printable characters are copied as their original bytes.
            out.append(text.substr(at, c.length));
        }
    }
    out += '"';
}

std::string describe_json_string(std::string_view text) {
    std::string out = "string ";
    append_debug_string(out, text);
    return out;
}

// Example: 1.5 gives "floating point `1.5`", and -0.0 gives "floating point `-0.0`".
std::string describe_json_float(double value) { return "floating point `" + shortest_float(value) + "`"; }

std::string describe_json_integer(std::int64_t value) { return "integer `" + std::to_string(value) + "`"; }

std::string describe_json_unsigned(std::uint64_t value) { return "integer `" + std::to_string(value) + "`"; }

// Unsigned and Negative are worded as integers; Float breaks out of the switch to the float
// wording after it.
std::string JsonNumber::describe() const {
    switch (kind) {
        case Kind::Unsigned: return describe_json_unsigned(u);
        case Kind::Negative: return describe_json_integer(i);
        case Kind::Float: break;
    }
    return describe_json_float(f);
}

}  // namespace support

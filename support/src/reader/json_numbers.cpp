// Numbers as the reader reads them: integers kept exact, everything else
// converted to the nearest f64, with serde_json's rules and messages.

#include <charconv>
#include <cmath>
#include <limits>

#include "json_internal.hpp"
#include "support/json_reader.hpp"

namespace support::json_detail {
namespace {

// Every power of ten up to 1e22 is an exact double, which the fast path below relies on.
constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Nearest double of a valid JSON number text. Clinger's fast path covers
// the usual short numbers exactly; from_chars does the rest.
// Returns false on overflow; underflow gives a signed zero.
bool to_double(std::string_view text, std::uint64_t mantissa, int mantissa_digits, std::int64_t exp10,
               std::int64_t magnitude, bool negative, double& out) {
    // If the mantissa holds every digit (19 or fewer) and is at most 2^53, it is an exact double.
    // With the power also exact, one multiplication or division rounds only once and gives the
    // nearest double. For "1.25", mantissa 125 and exp10 -2 give 125 / 100.
    if (mantissa_digits <= 19 && mantissa <= (std::uint64_t{1} << 53) && exp10 >= -22 && exp10 <= 22) {
        double m = static_cast<double>(mantissa);
        double v = exp10 >= 0 ? m * kPow10[exp10] : m / kPow10[-exp10];
        out = negative ? -v : v;
        return true;
    }
    double v = 0.0;
    // from_chars reads the whole text, sign included, so v already has the right sign.
    auto res = std::from_chars(text.data(), text.data() + text.size(), v);
    if (res.ec == std::errc::result_out_of_range) {
        // A positive decimal magnitude means the value is too large. Otherwise the value is too
        // small and becomes a zero with the number's sign.
        if (magnitude > 0) return false;
        out = negative ? -0.0 : 0.0;
        return true;
    }
    // An infinite result is also reported as overflow.
    if (std::isinf(v)) return false;
    out = v;
    return true;
}

// The usual short numbers: at most 19 digits, no exponent. Returns false
// (touching nothing) for anything else, which the general path handles.
bool parse_short_number(const char*& cur, const char* e, JsonNumber& n) {
    const char* p = cur;
    const bool negative = *p == '-';
    p += negative;
    const char* digits = p;
    std::uint64_t m = 0;
    // A leading zero followed by another digit, as in "01", is invalid. Returning false lets the
    // general path report the error.
    if (p < e && *p == '0') {
        ++p;
        if (p < e && is_digit(*p)) return false;
    } else {
        while (p < e && is_digit(*p) && p - digits < 19) m = m * 10 + static_cast<unsigned>(*p++ - '0');
        // No digits (as in "-" or "-x") or a 20th integer digit sends the number to the general
        // path.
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
    // Numbers with an exponent always take the general path.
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
        // The mantissa must be an exact double. frac_len is at most 19, so the divisor is an exact
        // power. For "-3.5", 35 / 10 gives 3.5, and the sign then makes it -3.5.
        if (m > (std::uint64_t{1} << 53)) return false;
        double v = static_cast<double>(m) / kPow10[frac_len];
        n.kind = JsonNumber::Kind::Float;
        n.f = negative ? -v : v;
    }
    // The text runs from the sign to the last digit. The cursor moves only on success.
    n.text = {cur, static_cast<std::size_t>(p - cur)};
    cur = p;
    return true;
}

}  // namespace

JsonResult<JsonNumber> ReaderAccess::parse_number(JsonReader& r, bool convert) {
    {
        JsonNumber n;
        // On failure r.cur_ is unchanged, so the general parse starts again at the same byte.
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
    // fail_at reports the error at the given byte. fail_peek reports it one byte further on, using
    // peek_error.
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
    // Leading zeros are skipped, so mantissa_digits counts only significant digits. After 19
    // digits only the count grows: 25 digits keep the first 19, and exp10 is raised by 6 later.
    auto add_mantissa = [&](unsigned d) {
        if (mantissa_digits == 0 && d == 0) return;
        if (mantissa_digits < 19) mantissa = mantissa * 10 + d;
        ++mantissa_digits;
    };
    if (first == '0') {
        // For "01" the error is placed one past the zero.
        if (p < e && is_digit(*p)) return fail_peek(p, kInvalidNumber);
    } else if (first >= '1' && first <= '9') {
        significand = static_cast<unsigned>(first - '0');
        add_mantissa(static_cast<unsigned>(first - '0'));
        int_digits = 1;
        while (p < e && is_digit(*p)) {
            unsigned d = static_cast<unsigned>(*p - '0');
            if (!integer_overflow) {
                // This is true when significand * 10 + d would exceed the u64 maximum. From then
                // on the number is read as a float.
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
    // nonzero records whether any non-zero digit has been seen. Until one appears, fraction zeros
    // count as leading zeros: "0.005" gives 2.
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
        // "1." at the end gives "EOF while parsing a value". "1.x" gives "invalid number".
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
        // The error is placed after the byte that is not a digit, because p has already moved past
        // it.
        if (!is_digit(c)) return fail_at(p, kInvalidNumber);
        std::int64_t exp = c - '0';
        bool saturated = false;
        while (p < e && is_digit(*p)) {
            unsigned d = static_cast<unsigned>(*p - '0');
            ++p;
            if (saturated) continue;
            // Once the exponent would pass i32 max, the remaining exponent digits are only
            // consumed.
            if (exp * 10 + d > std::numeric_limits<std::int32_t>::max()) {
                // As serde_json: a huge positive exponent of a non-zero number is
                // out of range right here; otherwise the number is zero.
                if (nonzero && positive_exp) return fail_at(p, kNumberOutOfRange);
                saturated = true;
                continue;
            }
            exp = exp * 10 + d;
        }
        // A saturated exponent here is negative, or the number is zero, so the value is a signed
        // zero. For example, "1e-99999999999" gives 0.0.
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
        // A magnitude of exactly 2^63 maps to i64 min, because negating 2^63 as i64 would
        // overflow.
        constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
        if (significand != 0 && significand <= kMinMagnitude) {
            n.kind = JsonNumber::Kind::Negative;
            n.i = significand == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                               : -static_cast<std::int64_t>(significand);
            return n;
        }
        // -0 and integers below i64 become floats, as in serde_json.
        n.kind = JsonNumber::Kind::Float;
        // This is reached for "-0" (giving -0.0) and for magnitudes from 2^63 + 1 to the u64
        // maximum, such as "-9223372036854775809".
        n.f = -static_cast<double>(significand);
        return n;
    }
    n.kind = JsonNumber::Kind::Float;
    // Decimal magnitude: 10^(magnitude-1) <= |value| < 10^magnitude.
    std::int64_t magnitude = nonzero ? (int_digits > 0 ? int_digits : -leading_fraction_zeros) + exponent : 0;
    // Below 10^308 the value cannot overflow a double, so a range-only check skips the conversion.
    if (!convert && magnitude <= 308) return n;  // cannot overflow
    // exp10 scales the integer mantissa. For "1.25e3", mantissa 125, exponent 3 and 2 fraction
    // digits give exp10 1, so the value is 1250. Leading fraction zeros are counted in
    // fraction_digits but not in the mantissa, so "0.005" gives 5 with exp10 -3.
    std::int64_t exp10 = exponent - fraction_digits;
    if (mantissa_digits > 19) exp10 += mantissa_digits - 19;
    // The out-of-range error is placed at r.cur_, which already points past the number.
    if (!to_double(n.text, mantissa, mantissa_digits, exp10, magnitude, negative, n.f))
        return std::unexpected(error(r, kNumberOutOfRange));
    return n;
}

}  // namespace support::json_detail

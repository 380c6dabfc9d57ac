// Number texts on top of std::to_chars: it gives the shortest round-trip
// digits (nearest to the exact value on ties); the layouts here differ only
// in where plain notation ends and how the exponent is spelled.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <system_error>

#include "support/json_writer.hpp"

namespace support::json {
namespace {

// Shortest significant digits d1..dk and exponent E with |v| = d1.d2..dk × 10^E.
struct Decimal {
    // 32 bytes hold the at most 17 significant digits that a shortest double needs.
    char digits[32];
    int count = 0;
    int exponent = 0;
};

template <typename Float>
Decimal decompose(Float magnitude) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
    (void)ec;  // 64 bytes always suffice for a finite float
    Decimal d;
    const char* p = buf;
    for (; p != end && *p != 'e'; ++p) {
        if (*p != '.') d.digits[d.count++] = *p;
    }
    if (p != end) {
        ++p;  // 'e'
        bool negative = *p == '-';
        // from_chars takes no leading plus, so the sign is skipped here and applied by hand.
        if (*p == '-' || *p == '+') ++p;
        int e = 0;
        std::from_chars(p, end, e);
        d.exponent = negative ? -e : e;
    }
    return d;
}

// Writes d without an exponent and always with a point. Examples: "15" with exponent 6 gives
// 1500000.0, "12345" with exponent 2 gives 123.45, and "15" with exponent -3 gives 0.0015.
void append_plain(std::string& out, const Decimal& d) {
    const int k = d.count;
    const int e = d.exponent;
    if (e >= k - 1) {
        out.append(d.digits, static_cast<std::size_t>(k));
        out.append(static_cast<std::size_t>(e - k + 1), '0');
        out += ".0";
    } else if (e >= 0) {
        out.append(d.digits, static_cast<std::size_t>(e + 1));
        out += '.';
        out.append(d.digits + e + 1, static_cast<std::size_t>(k - e - 1));
    } else {
        out += "0.";
        out.append(static_cast<std::size_t>(-e - 1), '0');
        out.append(d.digits, static_cast<std::size_t>(k));
    }
}

// Writes one digit before the point and an unpadded exponent: 1.5e-7, or 1.5e+7 when plus_sign is
// set.
void append_exponent(std::string& out, const Decimal& d, bool plus_sign) {
    out += d.digits[0];
    if (d.count > 1) {
        out += '.';
        out.append(d.digits + 1, static_cast<std::size_t>(d.count - 1));
    }
    out += 'e';
    if (d.exponent < 0) {
        out += '-';
    } else if (plus_sign) {
        out += '+';
    }
    out += std::to_string(d.exponent < 0 ? -d.exponent : d.exponent);
}

template <typename Float>
void append_json_number(std::string& out, Float v, int min_plain, int max_plain) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    if (std::signbit(v)) out += '-';
    if (v == 0) {
        out += "0.0";
        return;
    }
    const Decimal d = decompose(std::fabs(v));
    // With append_f64's bounds, 1e15 prints as 1000000000000000.0 and 1e16 as 1e+16.
    if (d.exponent >= min_plain && d.exponent <= max_plain) {
        append_plain(out, d);
    } else {
        append_exponent(out, d, true);
    }
}

template <typename Float>
void append_debug_number(std::string& out, Float v, Float min_plain, Float max_plain) {
    if (std::isnan(v)) {
        out += "NaN";
        return;
    }
    if (std::signbit(v)) out += '-';
    if (std::isinf(v)) {
        out += "inf";
        return;
    }
    const Float magnitude = std::fabs(v);
    if (magnitude == 0) {
        out += "0.0";
        return;
    }
    const Decimal d = decompose(magnitude);
    if (magnitude >= min_plain && magnitude < max_plain) {
        append_plain(out, d);
    } else {
        append_exponent(out, d, false);
    }
}

}  // namespace

void append_f64(std::string& out, double v) { append_json_number(out, v, -5, 15); }
void append_f32(std::string& out, float v) { append_json_number(out, v, -6, 12); }

void append_f64_debug(std::string& out, double v) { append_debug_number(out, v, 1e-4, 1e16); }
void append_f32_debug(std::string& out, float v) { append_debug_number(out, v, 1e-4f, 1e16f); }



void append_u64(std::string& out, std::uint64_t v) {
    // 24 bytes hold the 20 digits of the largest uint64_t.
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    (void)ec;
    out.append(buf, end);
}

}  // namespace support::json

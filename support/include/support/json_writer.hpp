#pragma once
// Compact JSON writing straight into a caller-owned byte buffer, plus the
// number texts shared by the JSON output and by diagnostic messages.
//
// Values:   append_f64(out, 1.5)          -> 1.5
// Members:  out += '{'; write_f64_field(out, "x", 1.0); write_bool_field(out, "b", true); out += '}';
//           -> {"x":1.0,"b":true}
//
// A member writer puts a "," before its key unless the buffer ends with "{"
// (the object was just opened), so callers never track "first member".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace support::json {

// ---- Number texts -------------------------------------------------------

// JSON form of an f64: shortest round-trip digits, plain for exponents
// -5..15 (always with a point: 1.0, 1920.0, 0.00001), otherwise d.ddde+N /
// d.ddde-N. Negative zero is -0.0. NaN and infinities give "null".
void append_f64(std::string& out, double v);

// JSON form of an f32: as append_f64 with f32 shortest digits and plain
// notation for exponents -6..12 (0.1f gives 0.1). NaN and infinities give "null".
void append_f32(std::string& out, float v);

// Diagnostic (message) form of an f64: shortest digits; plain decimal with at
// least one fractional digit when the magnitude is 0 or in [1e-4, 1e16)
// (1.0, 0.0001, -0.0, 12345678.9), else exponent form without "+" or leading
// zeros (1e16, 1.5e-5, -2e20). NaN, inf, -inf.
void append_f64_debug(std::string& out, double v);

// Diagnostic form of an f32 (colour channels): same rules on f32 shortest digits.
void append_f32_debug(std::string& out, float v);

// ---- Values -------------------------------------------------------------

// Unsigned decimal, no sign, no leading zeros.
void append_u64(std::string& out, std::uint64_t v);
void append_bool(std::string& out, bool v);
void append_null(std::string& out);

// A quoted JSON string: \" \\ \b \t \n \f \r, other controls below U+0020 as
// \u00xx; everything else (U+007F and non-ASCII included) unchanged as UTF-8.
// Bytes that are not valid UTF-8 are replaced by U+FFFD (one per maximal
// invalid subsequence), so the output is always valid UTF-8 JSON.
void append_string(std::string& out, std::string_view text);

// ---- Members ------------------------------------------------------------

// "," unless the buffer ends with "{", then the quoted key and ":".
void write_key(std::string& out, std::string_view key);

void write_f64_field(std::string& out, std::string_view key, double v);
void write_f32_field(std::string& out, std::string_view key, float v);
void write_u64_field(std::string& out, std::string_view key, std::uint64_t v);
void write_str_field(std::string& out, std::string_view key, std::string_view v);
void write_bool_field(std::string& out, std::string_view key, bool v);
// A string, or null when absent.
void write_opt_str_field(std::string& out, std::string_view key, std::optional<std::string_view> v);
// "n" with a frame number.
void write_n_field(std::string& out, std::uint32_t n);

}  // namespace support::json

#pragma once
// Digits read from text: whole numbers as people write them on the command
// line and in the environment, hexadecimal digits of escapes and colours.

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace support {

// The value of one hexadecimal digit (either case), or -1.
inline int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// An optional "+" and decimal digits, nothing else, at most `max`; none for
// anything else (an empty text, a sign alone, a space, a number past `max`).
inline std::optional<std::uint64_t> parse_decimal(std::string_view text,
                                                  std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || v > max) return std::nullopt;
    return v;
}

}  // namespace support

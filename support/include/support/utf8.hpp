#pragma once
// UTF-8 checks and repair shared by every place that takes bytes from outside.

#include <cstddef>
#include <string>
#include <string_view>

namespace support {

// Length of the valid UTF-8 sequence at text[i], or, when it is invalid, the
// negated length of its maximal invalid prefix (at least 1). ASCII gives 1.
long utf8_sequence(std::string_view text, std::size_t i);

bool is_valid_utf8(std::string_view text);

// The text with each maximal invalid subsequence replaced by one U+FFFD.
std::string to_valid_utf8(std::string_view text);

}  // namespace support

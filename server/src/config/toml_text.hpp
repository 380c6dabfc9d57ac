#pragma once
// Text helpers behind the messages of quillspar.toml: the position frame,
// descriptions of values found, and reading a key as written in the file.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/message_text.hpp"

namespace server::config_detail {

// A place in the document: line and column count from 1, columns in
// characters.
struct TextPosition {
    std::uint32_t line = 1;
    std::uint32_t column = 1;
};

// Line `line` (from 1) of `doc` without its line break; empty past the end.
std::string_view document_line(std::string_view doc, std::uint32_t line);

// The error text: "TOML parse error at line L, column C", the quoted line
// with carets under [begin, end) (clipped to the line, at least one), then
// `message`; every line ends with a line break. The quoted line is the
// document's text, from outside; the rest is the frame's own.
support::MessageText position_frame(std::string_view doc, TextPosition begin, TextPosition end,
                                    const support::MessageText& message);

// "floating point `...`": shortest digits that read back, no exponent.
std::string describe_float(double value);

// The dotted key at the start of `text` (after blanks), with its segments
// unquoted, and the number of characters it spans including the blanks
// around it. None when `text` does not start with a key.
struct ParsedKey {
    std::vector<std::string> segments;
    std::size_t chars = 0;
    std::size_t bytes = 0;
};
std::optional<ParsedKey> parse_dotted_key(std::string_view text);

// Number of UTF-8 characters in `text`.
std::size_t char_count(std::string_view text);

}  // namespace server::config_detail

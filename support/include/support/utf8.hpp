#pragma once
// UTF-8 checks and repair shared by every place that takes bytes from outside.

#include <cstddef>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace support {

// Length of the valid UTF-8 sequence at text[i], or, when it is invalid, the
// negated length of its maximal invalid prefix (at least 1). ASCII gives 1.
long utf8_sequence(std::string_view text, std::size_t i);

bool is_valid_utf8(std::string_view text);

// One character of UTF-8 text, as utf8_sequence reads it.
struct Utf8Char {
    char32_t code_point = 0;  // U+FFFD for an invalid sequence
    std::size_t length = 1;   // its bytes; of an invalid sequence, its maximal invalid prefix
    bool valid = true;
};
// The character that starts at text[i] (i < text.size()).
Utf8Char decode_utf8(std::string_view text, std::size_t i);

// Bytes read as text: an error, "stream did not contain valid UTF-8", unless
// they are UTF-8.
Result<void> check_utf8_text(std::string_view bytes);

// The text with each maximal invalid subsequence replaced by one U+FFFD.
std::string to_valid_utf8(std::string_view text);

struct EscapeForm {
    bool quote_and_backslash = false;  // '"' and '\' escaped too, for a quoted form
    bool keep_tab = false;             // TAB kept as it is: it breaks no line
};

// The text with every character that could break or rewrite a console line
// written as an escape: "\n", "\r", "\t", "\0", other C0 and C1 controls and
// DEL as "\u{1b}", U+2028 and U+2029 as "\u{2028}"; each maximal invalid
// UTF-8 subsequence becomes one U+FFFD.
std::string escape_control_characters(std::string_view text, EscapeForm form);
inline std::string escape_control_characters(std::string_view text, bool escape_quote_and_backslash = false) {
    return escape_control_characters(text, EscapeForm{.quote_and_backslash = escape_quote_and_backslash});
}

// Whether two texts are equal with ASCII letters compared without case (as
// HTTP names, media types and SVG element names are); other bytes as they are.
inline bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Appends the UTF-8 form of a code point (at most U+10FFFF).
inline void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace support

/*
 * Builds the text of TOML configuration error messages and reads dotted keys as written.
 * position_frame quotes one document line, found by document_line, and puts carets under a span of
 * columns counted in UTF-8 characters (char_count), with escaped control characters widening the
 * shown text. describe_float gives a double in fixed notation for messages. parse_dotted_key
 * splits a bare or quoted dotted key into unquoted segments and reports both the characters and
 * the bytes it consumed, so a caller can turn it back into columns.
 */
#include "toml_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "support/utf8.hpp"

namespace server::config_detail {
namespace {

// A byte of the form 10xxxxxx continues a UTF-8 sequence, so counting every other byte counts
// characters.
bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

bool is_bare_key_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Reads the digits most significant first, for example "00E9" gives 0xE9; any non-hex digit gives
// none, and the value is not range-checked here.
std::optional<char32_t> hex_value(std::string_view digits) {
    char32_t v = 0;
    for (char c : digits) {
        // Shifting before the OR leaves the first digit highest.
        v <<= 4;
        if (c >= '0' && c <= '9') v |= static_cast<char32_t>(c - '0');
        else if (c >= 'a' && c <= 'f') v |= static_cast<char32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') v |= static_cast<char32_t>(c - 'A' + 10);
        else return std::nullopt;
    }
    return v;
}

}  // namespace

std::size_t char_count(std::string_view text) {
    std::size_t count = 0;
    // A stray lead byte still counts as one character; a lone continuation byte counts as none.
    for (char c : text) count += is_continuation(static_cast<unsigned char>(c)) ? 0 : 1;
    return count;
}

std::string_view document_line(std::string_view doc, std::uint32_t line) {
    std::size_t start = 0;
    for (std::uint32_t l = 1; l < line; ++l) {
        const std::size_t newline = doc.find('\n', start);
        if (newline == std::string_view::npos) return {};
        start = newline + 1;
    }
    std::size_t end = doc.find('\n', start);
    if (end == std::string_view::npos) end = doc.size();
    // Drops a CR before the LF so CRLF files quote no CR.
    if (end > start && doc[end - 1] == '\r') --end;
    return doc.substr(start, end - start);
}

support::MessageText position_frame(std::string_view doc, TextPosition begin, TextPosition end,
                                    const support::MessageText& message) {
    // Zero line or column is read as 1.
    const std::uint32_t line = begin.line == 0 ? 1 : begin.line;
    const std::uint32_t column = begin.column == 0 ? 1 : begin.column;
    const std::string_view text = document_line(doc, line);

    // Same line: end column 7 from column 3 gives 4 carets. End on a later line: carets run to the
    // last character, so column 8 of a 10-character line gives 3. Otherwise, or when the column is
    // already past the line's text, one caret.
    std::size_t carets = 1;
    if (end.line == line && end.column > column) {
        carets = end.column - column;
    } else if (end.line > line) {
        const std::size_t line_end = char_count(text) + 1;
        if (line_end > column) carets = line_end - column;
    }

    // The line is shown with its characters escaped, all but TAB (which
    // breaks no line); the carets stand under the characters as shown: an
    // escape is as wide as its text, and a TAB before them is a TAB again.
    constexpr support::EscapeForm kShown{.keep_tab = true};
    std::string indent;
    std::size_t caret_width = 0;
    std::size_t index = 0;  // of the character, from 0
    for (std::size_t i = 0; i < text.size(); ++index) {
        const long n = support::utf8_sequence(text, i);
        // The sign of the result is dropped and its magnitude taken as the sequence's byte length,
        // so the walk always moves forward.
        const std::size_t length = static_cast<std::size_t>(n < 0 ? -n : n);
        const std::string_view character = text.substr(i, length);
        i += length;
        // Characters after the caret span affect neither the indent nor the carets.
        if (index + 1 >= column + carets) break;
        const std::size_t width = char_count(support::escape_control_characters(character, kShown));
        // Inside the span a character adds its shown width to the carets; before it, a TAB stays a
        // TAB and anything else becomes spaces of its shown width.
        if (index + 1 >= column) {
            caret_width += width;
        } else if (character == "\t") {
            indent += '\t';
        } else {
            indent.append(width, ' ');
        }
    }
    // Columns past the line's end (its line break, or the end of the file).
    if (index + 1 < column) indent.append(column - 1 - index, ' ');
    // Example: column 12 on a 10-character line ends the loop at index 10, so one space of indent
    // is added above and one caret here.
    if (index + 1 < column + carets) caret_width += column + carets - std::max<std::size_t>(index + 1, column);

    const std::string number = std::to_string(line);
    // One wider than the line number, so the bars line up under "L |".
    const std::string gutter(number.size() + 1, ' ');
    support::MessageText out;
    out.own("TOML parse error at line " + number + ", column " + std::to_string(column) + "\n");
    out.own(gutter + "|\n");
    // The line goes in with the same escape form that measured the widths above, so the carets
    // stay aligned.
    out.own(number + " | ").outside(text, kShown).own("\n");
    out.own(gutter + "| " + indent + std::string(caret_width, '^') + "\n");
    out.append(message).own("\n");
    return out;
}

// NaN gives "NaN" whatever its sign; infinities give "inf" or "-inf".
std::string describe_float(double value) {
    std::string digits;
    if (std::isnan(value)) {
        digits = "NaN";
    } else if (std::isinf(value)) {
        digits = value > 0 ? "inf" : "-inf";
    } else {
        // Well above the longest fixed form of a double, which is a few hundred characters.
        char buf[1100];
        const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
        digits.assign(buf, result.ptr);
        // An integral value gains ".0": 3.0 prints as "3", shown as `3.0`.
        if (digits.find('.') == std::string::npos) digits += ".0";
    }
    return "floating point `" + digits + "`";
}

// advance keeps chars and bytes in step. Example: `  a . "b c" = 1` gives segments a and "b c" and
// stops at '=', with bytes and chars both 12, trailing blank included.
std::optional<ParsedKey> parse_dotted_key(std::string_view text) {
    ParsedKey key;
    std::size_t i = 0;
    auto advance = [&](std::size_t bytes) {
        key.chars += char_count(text.substr(i, bytes));
        i += bytes;
    };
    auto skip_blanks = [&] {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) advance(1);
    };

    skip_blanks();
    while (true) {
        // Reached at the start and after each dot, so empty text or a trailing dot gives none.
        if (i >= text.size()) return std::nullopt;
        std::string segment;
        const char first = text[i];
        if (first == '"' || first == '\'') {
            advance(1);
            while (true) {
                if (i >= text.size()) return std::nullopt;
                const char c = text[i];
                if (c == first) {
                    advance(1);
                    break;
                }
                // Only double-quoted segments take escapes; in single-quoted ones a backslash is
                // plain text.
                if (c == '\\' && first == '"') {
                    if (i + 1 >= text.size()) return std::nullopt;
                    const char e = text[i + 1];
                    std::size_t digits = e == 'u' ? 4 : e == 'U' ? 8 : 0;
                    if (digits > 0) {
                        // An escape needs the backslash, the letter and exactly 4 or 8 hex digits.
                        if (i + 2 + digits > text.size()) return std::nullopt;
                        const auto cp = hex_value(text.substr(i + 2, digits));
                        if (!cp) return std::nullopt;
                        support::append_utf8(segment, *cp);
                        advance(2 + digits);
                        continue;
                    }
                    switch (e) {
                        case 'b': segment += '\b'; break;
                        case 't': segment += '\t'; break;
                        case 'n': segment += '\n'; break;
                        case 'f': segment += '\f'; break;
                        case 'r': segment += '\r'; break;
                        case '"': segment += '"'; break;
                        case '\\': segment += '\\'; break;
                        // Any other escape letter makes the whole key none.
                        default: return std::nullopt;
                    }
                    advance(2);
                    continue;
                }
                // Other bytes are copied as they are, including raw control and multibyte bytes; a
                // missing closing quote gives none above.
                segment += c;
                advance(1);
            }
        } else if (is_bare_key_char(first)) {
            while (i < text.size() && is_bare_key_char(text[i])) {
                segment += text[i];
                advance(1);
            }
        } else {
            return std::nullopt;
        }
        key.segments.push_back(std::move(segment));
        skip_blanks();
        if (i < text.size() && text[i] == '.') {
            advance(1);
            skip_blanks();
            continue;
        }
        break;
    }
    key.bytes = i;
    return key;
}

}  // namespace server::config_detail

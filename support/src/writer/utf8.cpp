/*
 * Checks, decodes and repairs UTF-8 on top of utf8_sequence, which measures one sequence at a byte
 * index and returns either its valid length or a negative count of bytes to replace.
 * is_valid_utf8, decode_utf8, to_valid_utf8 and escape_control_characters all step through text by
 * that count. As a result, one bad sequence becomes one U+FFFD, and the byte that broke it is read
 * again as the start of the next sequence.
 */
#include "support/utf8.hpp"

namespace support {
namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

// i must be below text.size(). The second byte's range rules out overlong forms (after E0 it must
// be A0 or more, after F0 it must be 90 or more), surrogates (after ED at most 9F) and code points
// above U+10FFFF (after F4 at most 8F). Leads C0, C1 and F5 to FF fail as a single byte.
long utf8_sequence(std::string_view text, std::size_t i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return -1;
    }
    for (std::size_t n = 1; n < length; ++n) {
        // A missing or bad byte at position n gives -n, so the lead and the good bytes before it
        // are replaced and the bad byte is not consumed. Example: E2 28 gives -1, so 0x28 is read
        // again; E2 82 at the end of text gives -2.
        if (i + n >= text.size()) return -static_cast<long>(n);
        const auto c = static_cast<unsigned char>(text[i + n]);
        const bool ok = n == 1 ? (c >= low && c <= high) : is_continuation(c);
        if (!ok) return -static_cast<long>(n);
    }
    return static_cast<long>(length);
}

bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        long n = utf8_sequence(text, i);
        if (n < 0) return false;
        i += static_cast<std::size_t>(n);
    }
    return true;
}

Utf8Char decode_utf8(std::string_view text, std::size_t i) {
    const long length = utf8_sequence(text, i);
    if (length < 0) return {0xFFFD, static_cast<std::size_t>(-length), false};
    const auto* s = reinterpret_cast<const unsigned char*>(text.data()) + i;
    if (length == 1) return {s[0], 1, true};
    // The mask keeps the lead's payload bits, 0xFF >> 4 = 0x0F for a three-byte lead; E2 82 AC
    // builds 0x2, then 0x82, then 0x20AC.
    char32_t cp = s[0] & (0xFF >> (length + 1));
    for (long k = 1; k < length; ++k) cp = (cp << 6) | (s[k] & 0x3F);
    return {cp, static_cast<std::size_t>(length), true};
}

Result<void> check_utf8_text(std::string_view bytes) {
    if (!is_valid_utf8(bytes)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    return {};
}

std::string to_valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        long n = utf8_sequence(text, i);
        if (n > 0) {
            out.append(text.substr(i, static_cast<std::size_t>(n)));
            i += static_cast<std::size_t>(n);
        } else {
            out += "\xEF\xBF\xBD";
            i += static_cast<std::size_t>(-n);
        }
    }
    return out;
}

}  // namespace support

namespace support {

// Makes text fit to show: C1 controls, U+2028, U+2029, ASCII controls and DEL are escaped, and
// invalid sequences become U+FFFD. form decides whether tabs stay raw and whether quote and
// backslash are escaped.
std::string escape_control_characters(std::string_view text, EscapeForm form) {
    std::string out;
    out.reserve(text.size());
    auto hex = [&](unsigned cp) {
        static constexpr char digits[] = "0123456789abcdef";
        std::string h;
        do {
            h.insert(h.begin(), digits[cp & 0xF]);
            cp >>= 4;
        } while (cp != 0);
        out += "\\u{" + h + "}";
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        long length = utf8_sequence(text, i);
        // A two-byte C2 sequence encodes its second byte's own value, so 0x80 to 0x9F are the C1
        // controls and are escaped by that byte.
        if (length == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {  // C1 controls
            hex(static_cast<unsigned char>(text[i + 1]));
        } else if (length == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            hex(0x2000 + static_cast<unsigned char>(text[i + 2]) - 0x80);  // line and paragraph separators
        } else if (length < 0) {
            // Raw invalid bytes would reach the console as whatever its
            // decoder makes of them.
            out += "\xEF\xBF\xBD";
        } else if (length != 1) {
            out.append(text.substr(i, static_cast<std::size_t>(length)));
        } else if (c == '\t' && form.keep_tab) {
            out += '\t';
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\0') {
            out += "\\0";
        } else if (c < 0x20 || c == 0x7f) {
            hex(c);
        } else if (form.quote_and_backslash && (c == '"' || c == '\\')) {
            out += '\\';
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(c);
        }
        // Advances by the sequence length, or by the bytes a bad sequence covers.
        i += static_cast<std::size_t>(length < 0 ? -length : length);
    }
    return out;
}

}  // namespace support

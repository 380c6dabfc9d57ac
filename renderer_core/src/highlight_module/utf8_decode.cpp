/*
 * Decodes bytes to UTF-16, passing ASCII bytes straight through and sending other sequences to
 * support::decode_utf8, while recording the start of each unit's character. Both halves of a
 * surrogate pair get the same offset, and the final entry n leaves byte_offsets one longer than
 * units.
 */
#include "utf8_decode.hpp"

#include "support/utf8.hpp"

namespace renderer_core::highlight_detail {

void decode_utf8_lossy(std::string_view bytes, Utf16Text& out) {
    out.units.clear();
    out.byte_offsets.clear();
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    auto push = [&](char16_t unit, std::size_t at) {
        out.units.push_back(unit);
        out.byte_offsets.push_back(at);
    };
    while (i < n) {
        const std::size_t start = i;
        if (s[i] < 0x80) {
            push(s[i], start);
            ++i;
            continue;
        }
        // An invalid sequence is one U+FFFD for the lead and the continuation bytes that fitted.
        const support::Utf8Char c = support::decode_utf8(bytes, i);
        const char32_t cp = c.code_point;
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600 after the subtraction, which gives 0xD83D, then 0xDE00.
            push(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)), start);
            push(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)), start);
        } else {
            push(static_cast<char16_t>(cp), start);
        }
        i += c.length;
    }
    out.byte_offsets.push_back(n);
}

}  // namespace renderer_core::highlight_detail

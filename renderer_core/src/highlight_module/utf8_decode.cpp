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
        const long length = support::utf8_sequence(bytes, i);
        if (length < 0) {
            push(0xFFFD, start);
            i += static_cast<std::size_t>(-length);  // the lead and the continuation bytes that fitted
            continue;
        }
        char32_t cp = s[i] & (0xFF >> (length + 1));
        for (long k = 1; k < length; ++k) cp = (cp << 6) | (s[i + static_cast<std::size_t>(k)] & 0x3F);
        if (cp >= 0x10000) {
            push(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)), start);
            push(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)), start);
        } else {
            push(static_cast<char16_t>(cp), start);
        }
        i += static_cast<std::size_t>(length);
    }
    out.byte_offsets.push_back(n);
}

}  // namespace renderer_core::highlight_detail

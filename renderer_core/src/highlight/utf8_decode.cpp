/*
 * Decodes bytes into UTF-16 units and turns each malformed sequence into U+FFFD. Each unit records
 * the byte offset where its source sequence starts. A final entry equal to the input length makes
 * byte_offsets one longer than units.
 */
#include "utf8_decode.hpp"

namespace renderer_core::highlight_detail {
namespace {

bool in(unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; }

// The range allowed for the second byte after a given lead byte; the later
// continuation bytes are always 0x80..0xBF.
struct Lead {
    // Length 0 covers bytes that cannot start a sequence: stray continuations, C0, C1 and F5 to
    // FF.
    int length;  // 0: not a lead byte
    unsigned char second_lo, second_hi;
};

// The narrowed second-byte ranges after E0 and F0 reject overlong encodings, just as the ones
// after ED and F4 reject surrogates and values too large.
Lead classify(unsigned char b) {
    if (b < 0x80) return {1, 0, 0};
    if (in(b, 0xC2, 0xDF)) return {2, 0x80, 0xBF};
    if (b == 0xE0) return {3, 0xA0, 0xBF};
    if (b == 0xED) return {3, 0x80, 0x9F};  // no UTF-16 surrogates
    if (in(b, 0xE1, 0xEF)) return {3, 0x80, 0xBF};
    if (b == 0xF0) return {4, 0x90, 0xBF};
    if (in(b, 0xF1, 0xF3)) return {4, 0x80, 0xBF};
    if (b == 0xF4) return {4, 0x80, 0x8F};  // nothing above U+10FFFF
    return {0, 0, 0};
}

}  // namespace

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
        const Lead lead = classify(s[i]);
        if (lead.length == 1) {
            push(s[i], start);
            ++i;
            continue;
        }
        if (lead.length == 0) {
            push(0xFFFD, start);
            ++i;
            continue;
        }
        // The mask keeps the payload bits of the lead: length 2 gives 0x1F, length 3 gives 0x0F
        // and length 4 gives 0x07.
        char32_t cp = s[i] & (0xFF >> (lead.length + 1));
        std::size_t j = i + 1;
        bool ok = true;
        for (int k = 1; k < lead.length; ++k, ++j) {
            const unsigned char lo = k == 1 ? lead.second_lo : 0x80;
            const unsigned char hi = k == 1 ? lead.second_hi : 0xBF;
            if (j >= n || !in(s[j], lo, hi)) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (s[j] & 0x3F);
        }
        if (!ok) {
            push(0xFFFD, start);
            // A truncated sequence becomes one U+FFFD. The first byte that did not fit is then
            // read again as a possible lead.
            i = j;  // the lead and the continuation bytes that fitted
            continue;
        }
        // Example: U+1F600 minus 0x10000 is 0xF600, which gives the units 0xD83D and 0xDE00, both
        // recorded at the same start byte.
        if (cp >= 0x10000) {
            push(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)), start);
            push(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)), start);
        } else {
            push(static_cast<char16_t>(cp), start);
        }
        i = j;
    }
    // The sentinel lets callers look up the end of the last unit's bytes.
    out.byte_offsets.push_back(n);
}

}  // namespace renderer_core::highlight_detail

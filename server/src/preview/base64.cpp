/*
 * Encodes bytes as standard padded base64, either into a new string or appended to an existing
 * one.
 */
#include "server/base64.hpp"

namespace server {

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    base64_append(out, bytes);
    return out;
}

void base64_append(std::string& out, std::span<const std::uint8_t> bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::size_t at = out.size();
    // Grows the output by 4 characters per started group of 3 bytes, pre-filled with '='. For
    // example, 5 bytes add 8 characters, and the last one stays '='.
    out.resize(at + (bytes.size() + 2) / 3 * 4, '=');
    char* o = out.data() + at;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = std::uint32_t(bytes[i]) << 16 | std::uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
        *o++ = kAlphabet[v >> 18];
        *o++ = kAlphabet[(v >> 12) & 63];
        *o++ = kAlphabet[(v >> 6) & 63];
        *o++ = kAlphabet[v & 63];
    }
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        std::uint32_t v = std::uint32_t(bytes[i]) << 16;
        if (rest == 2) v |= std::uint32_t(bytes[i + 1]) << 8;
        *o++ = kAlphabet[v >> 18];
        *o++ = kAlphabet[(v >> 12) & 63];
        // With one leftover byte only two characters are written, so the pre-filled "==" remains.
        if (rest == 2) *o = kAlphabet[(v >> 6) & 63];
    }
}

}  // namespace server

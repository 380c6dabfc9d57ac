// Optimal code lengths by Moffat and Katajainen's in-place method on the
// sorted frequencies, then the longest codes folded into `max_length` the way
// miniz does it (move codes up from the deepest level until Kraft holds).

#include "png_huffman.hpp"

#include <algorithm>
#include <array>
#include <cassert>

namespace renderer_raster {

namespace {

constexpr std::size_t max_symbols = 288;
constexpr unsigned max_depth = 32;

// a[i] is the weight of the i-th lightest symbol; on return a[i] is its code length.
void minimum_redundancy(std::uint64_t* a, std::size_t n) {
    if (n == 1) {
        a[0] = 1;
        return;
    }
    // Parent pointers, left to right.
    a[0] += a[1];
    std::size_t root = 0, leaf = 2;
    for (std::size_t next = 1; next < n - 1; ++next) {
        if (leaf >= n || a[root] < a[leaf]) {
            a[next] = a[root];
            a[root++] = next;
        } else {
            a[next] = a[leaf++];
        }
        if (leaf >= n || (root < next && a[root] < a[leaf])) {
            a[next] += a[root];
            a[root++] = next;
        } else {
            a[next] += a[leaf++];
        }
    }
    // Depths of the internal nodes, right to left.
    a[n - 2] = 0;
    for (std::size_t next = n - 2; next-- > 0;) a[next] = a[a[next]] + 1;
    // Depths of the leaves.
    std::size_t available = 1, used = 0, depth = 0;
    std::ptrdiff_t r = std::ptrdiff_t(n) - 2;
    std::ptrdiff_t next = std::ptrdiff_t(n) - 1;
    while (available > 0) {
        while (r >= 0 && a[r] == depth) {
            ++used;
            --r;
        }
        while (available > used) {
            a[next--] = depth;
            --available;
        }
        available = 2 * used;
        ++depth;
        used = 0;
    }
}

}  // namespace

void huffman_lengths(std::span<const std::uint32_t> freq, unsigned max_length, std::span<std::uint8_t> lengths) {
    assert(freq.size() <= max_symbols && lengths.size() == freq.size() && freq.size() >= 2);
    assert(max_length >= 1 && max_length < max_depth);
    std::fill(lengths.begin(), lengths.end(), std::uint8_t{0});

    // Used symbols sorted by frequency (ties by symbol, for a stable result).
    std::array<std::uint64_t, max_symbols> keyed;
    std::size_t n = 0;
    for (std::size_t s = 0; s < freq.size(); ++s) {
        if (freq[s] != 0) keyed[n++] = std::uint64_t(freq[s]) << 16 | s;
    }
    // Fewer than two symbols: a complete code needs two of length 1.
    if (n < 2) {
        const std::size_t used = n == 1 ? std::size_t(keyed[0] & 0xffff) : 0;
        lengths[used] = 1;
        lengths[used == 0 ? 1 : 0] = 1;
        return;
    }
    assert(n <= std::size_t{1} << max_length);
    std::sort(keyed.begin(), keyed.begin() + std::ptrdiff_t(n));
    std::array<std::uint64_t, max_symbols> a;
    for (std::size_t i = 0; i < n; ++i) a[i] = keyed[i] >> 16;
    minimum_redundancy(a.data(), n);

    // Codes per length, the too-long ones moved to max_length, then codes
    // pushed down one level at a time until the Kraft sum is exactly 1.
    std::array<std::uint32_t, max_depth + 1> count{};
    for (std::size_t i = 0; i < n; ++i) ++count[std::min<std::uint64_t>(a[i], max_length)];
    std::uint64_t kraft = 0;
    for (unsigned len = 1; len <= max_length; ++len) kraft += std::uint64_t(count[len]) << (max_length - len);
    while (kraft > (std::uint64_t{1} << max_length)) {
        --count[max_length];
        for (unsigned len = max_length - 1; len > 0; --len) {
            if (count[len] != 0) {
                --count[len];
                count[len + 1] += 2;
                break;
            }
        }
        --kraft;
    }
    // The shortest codes to the most frequent symbols.
    std::size_t i = n;
    for (unsigned len = 1; len <= max_length; ++len) {
        for (std::uint32_t k = 0; k < count[len]; ++k) lengths[keyed[--i] & 0xffff] = std::uint8_t(len);
    }
}

void huffman_codes(std::span<const std::uint8_t> lengths, std::span<std::uint16_t> codes) {
    assert(codes.size() == lengths.size());
    std::array<std::uint16_t, 16> count{};
    for (const std::uint8_t l : lengths) ++count[l];
    count[0] = 0;
    std::array<std::uint16_t, 16> next{};
    std::uint32_t code = 0;
    for (unsigned len = 1; len < 16; ++len) {
        code = (code + count[len - 1]) << 1;
        next[len] = std::uint16_t(code);
    }
    for (std::size_t s = 0; s < lengths.size(); ++s) {
        const unsigned len = lengths[s];
        if (len == 0) {
            codes[s] = 0;
            continue;
        }
        std::uint32_t c = next[len]++, reversed = 0;
        for (unsigned b = 0; b < len; ++b, c >>= 1) reversed = reversed << 1 | (c & 1);
        codes[s] = std::uint16_t(reversed);
    }
}

}  // namespace renderer_raster

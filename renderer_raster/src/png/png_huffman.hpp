#pragma once
// Length-limited Huffman codes for the deflate blocks of PNG frames.

#include <cstdint>
#include <span>

namespace renderer_raster {

// Code lengths for symbols with the given frequencies, none longer than
// `max_length` (which must leave room for every used symbol). Unused
// symbols get 0. The code is always complete (Kraft sum
// exactly 1): with fewer than two used symbols, one or two symbols get
// length 1, as inflaters reject incomplete codes.
void huffman_lengths(std::span<const std::uint32_t> freq, unsigned max_length, std::span<std::uint8_t> lengths);

// Canonical codes for `lengths`, bit-reversed for deflate's LSB-first order.
void huffman_codes(std::span<const std::uint8_t> lengths, std::span<std::uint16_t> codes);

}  // namespace renderer_raster

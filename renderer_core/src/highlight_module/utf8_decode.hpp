#pragma once
// Lossy UTF-8 to UTF-16 decoding that remembers where every UTF-16 unit came
// from, so that offsets reported in UTF-16 map back to the original bytes.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace renderer_core::highlight_detail {

struct Utf16Text {
    std::u16string units;
    // byte_offsets[i]: offset in the input of the first byte of the character
    // that unit i belongs to; one more entry holds the input's length.
    std::vector<std::size_t> byte_offsets;
};

// Each maximal ill-formed subsequence becomes one U+FFFD. `out` is reused.
void decode_utf8_lossy(std::string_view bytes, Utf16Text& out);

}  // namespace renderer_core::highlight_detail

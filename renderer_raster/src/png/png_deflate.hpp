#pragma once
// A zlib stream writer made for filtered image rows: matches are looked for
// first at a few fixed distances (1, 4 and one row back), which find the runs
// and repeats of flat image regions without any hashing, and between those
// in a small hash table while it keeps finding repeats (text, patterns); each
// block gets Huffman codes built from its own symbol counts.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace renderer_raster {

// The bytes to compress, handed out in order.
class ByteSource {
public:
    virtual void read(std::uint8_t* out, std::size_t n) = 0;

protected:
    ~ByteSource() = default;
};

struct DeflateSettings {
    // Distance from a byte to the same byte one image row back (filter byte
    // included); 0 or above 32768: no such matches.
    std::size_t row_distance = 0;
    // Input bytes per deflate block.
    std::size_t block_bytes = std::size_t{1} << 20;
};

// The largest zlib stream that zlib_compress writes for `n` input bytes.
std::size_t zlib_bound(std::size_t n, const DeflateSettings& settings);

// Reads `total` bytes from `source` and writes them to `out` (at least
// zlib_bound bytes) as one zlib stream; returns the stream's size. Blocks that
// would not get smaller are stored.
std::size_t zlib_compress(ByteSource& source, std::size_t total, const DeflateSettings& settings, std::uint8_t* out);

// One part of a zlib stream whose data is compressed in parts apart: the
// deflate blocks of `total` bytes from `source`, without the stream's header
// and trailer, matches never reaching before the part. A part that is not
// the `last` ends with an empty stored block, on a byte boundary, so that
// the parts join by concatenation. Writes at most zlib_bound(total) bytes to
// `out`; returns the bytes written, and in `adler` the Adler-32 of the part.
std::size_t deflate_part(ByteSource& source, std::size_t total, const DeflateSettings& settings, bool last,
                         std::uint8_t* out, std::uint32_t& adler);

// The Adler-32 of A followed by B, from the two checksums and B's length.
std::uint32_t adler32_combine(std::uint32_t a, std::uint32_t b, std::size_t b_length);

// The same for bytes in memory.
std::vector<std::uint8_t> zlib_compress(std::span<const std::uint8_t> data, const DeflateSettings& settings);

// Lets go of the compressors' kept workspaces.
void release_deflate_workspaces();

}  // namespace renderer_raster

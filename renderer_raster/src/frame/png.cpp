// PNG encoding of frames: straight-alpha RGBA8 rows, one filter type for all
// rows, one zlib stream written by libdeflate (much faster than zlib at the
// same ratio), chunks written here.

#include "png_writer.hpp"
#include "renderer_raster/png.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include <libdeflate.h>

namespace renderer_raster {

namespace {

// unpremultiplied[a][c] for a in 1..254; 0 and 255 are handled apart.
struct UnpremultiplyTable {
    std::array<std::array<std::uint8_t, 256>, 256> v{};
    UnpremultiplyTable() {
        for (int a = 1; a < 255; ++a) {
            for (int c = 0; c < 256; ++c) {
                double x = double(c) / (double(a) / 255.0) + 0.5;
                x = x < 0 ? 0 : x > 255 ? 255 : x;
                v[a][c] = std::uint8_t(x);
            }
        }
    }
};

const UnpremultiplyTable& unpremultiply_table() {
    static const UnpremultiplyTable table;
    return table;
}

struct CompressorDeleter {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// Per-thread working memory of the encoder. Fresh buffers of a frame's size
// cost more in page faults than the compression itself, so buffers up to
// `kept_bytes` are kept for the thread's next frame; larger ones are freed.
class Scratch {
public:
    static constexpr std::size_t kept_bytes = std::size_t{64} << 20;

    std::uint8_t* get(std::size_t n) {
        if (n > kept_bytes) {
            oversized_ = std::make_unique_for_overwrite<std::uint8_t[]>(n);
            return oversized_.get();
        }
        if (n > kept_size_) {
            kept_.reset();
            kept_size_ = 0;
            kept_ = std::make_unique_for_overwrite<std::uint8_t[]>(n);
            kept_size_ = n;
        }
        return kept_.get();
    }
    void release_oversized() { oversized_.reset(); }

private:
    std::unique_ptr<std::uint8_t[]> kept_;
    std::size_t kept_size_ = 0;
    std::unique_ptr<std::uint8_t[]> oversized_;
};

// Frees a scratch buffer too large to keep, whatever way the encoder leaves.
struct ReleaseOversized {
    Scratch& scratch;
    ~ReleaseOversized() { scratch.release_oversized(); }
};

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(std::uint8_t(v >> 24));
    out.push_back(std::uint8_t(v >> 16));
    out.push_back(std::uint8_t(v >> 8));
    out.push_back(std::uint8_t(v));
}

void put_chunk(std::vector<std::uint8_t>& out, const char type[4], const std::uint8_t* data, std::size_t size) {
    put_u32(out, std::uint32_t(size));
    const std::size_t type_at = out.size();
    out.insert(out.end(), type, type + 4);
    if (size > 0) out.insert(out.end(), data, data + size);
    put_u32(out, libdeflate_crc32(0, out.data() + type_at, size + 4));
}

std::uint8_t paeth(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return std::uint8_t(a);
    return std::uint8_t(pb <= pc ? b : c);
}

// out[i] = a[i] − b[i] (mod 256), sixteen bytes at a time.
void subtract_bytes(const std::uint8_t* a, const std::uint8_t* b, std::size_t n, std::uint8_t* out) {
    using Bytes16 = std::uint8_t __attribute__((vector_size(16)));
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        Bytes16 x, y;
        std::memcpy(&x, a + i, 16);
        std::memcpy(&y, b + i, 16);
        x -= y;
        std::memcpy(out + i, &x, 16);
    }
    for (; i < n; ++i) out[i] = std::uint8_t(a[i] - b[i]);
}

// Writes the filter byte and the filtered row; `prior` is the previous
// unfiltered row (zeros for the first).
void filter_row(PngFilter filter, const std::uint8_t* row, const std::uint8_t* prior, std::size_t n,
                std::uint8_t* out) {
    *out++ = std::uint8_t(filter);
    switch (filter) {
        case PngFilter::None:
            std::memcpy(out, row, n);
            break;
        case PngFilter::Sub:
            std::memcpy(out, row, std::min<std::size_t>(n, 4));
            if (n > 4) subtract_bytes(row + 4, row, n - 4, out + 4);
            break;
        case PngFilter::Up:
            subtract_bytes(row, prior, n, out);
            break;
        case PngFilter::Average:
            for (std::size_t i = 0; i < n; ++i) {
                out[i] = std::uint8_t(row[i] - ((i >= 4 ? row[i - 4] : 0) + prior[i]) / 2);
            }
            break;
        case PngFilter::Paeth:
            for (std::size_t i = 0; i < n; ++i) {
                const int a = i >= 4 ? row[i - 4] : 0, c = i >= 4 ? prior[i - 4] : 0;
                out[i] = std::uint8_t(row[i] - paeth(a, prior[i], c));
            }
            break;
    }
}

}  // namespace

const std::uint8_t* straight_row(const std::uint8_t* src, std::uint8_t* scratch, std::uint32_t width) {
    // Opaque rows, the usual case, are used as they are.
    bool opaque = true;
    for (std::uint32_t x = 0; x < width; ++x) opaque &= src[4 * std::size_t(x) + 3] == 255;
    if (opaque) return src;
    const auto& table = unpremultiply_table().v;
    std::uint8_t* dst = scratch;
    for (std::uint32_t x = 0; x < width; ++x, src += 4, dst += 4) {
        const std::uint8_t a = src[3];
        if (a == 255) {
            std::memcpy(dst, src, 4);
        } else if (a == 0) {
            std::memset(dst, 0, 4);
        } else {
            dst[0] = table[a][src[0]];
            dst[1] = table[a][src[1]];
            dst[2] = table[a][src[2]];
            dst[3] = a;
        }
    }
    return scratch;
}

support::Result<std::vector<std::uint8_t>> encode_png(const FramePixmap& frame, const PngSettings& settings) {
    if (frame.width == 0 || frame.height == 0 ||
        frame.pixels.size() != std::size_t(frame.width) * frame.height * 4) {
        return std::unexpected("invalid frame size");
    }
    try {
        const std::size_t row_bytes = std::size_t(frame.width) * 4;
        const std::size_t filtered_size = (row_bytes + 1) * frame.height;
        thread_local Scratch filtered_scratch, zlib_scratch;
        const ReleaseOversized release_filtered{filtered_scratch}, release_zlib{zlib_scratch};
        std::uint8_t* filtered = filtered_scratch.get(filtered_size);
        // Two scratch rows for translucent rows (the current one and the one
        // before, which the filters read), and a row of zeros above the first.
        auto scratch = std::make_unique_for_overwrite<std::uint8_t[]>(row_bytes * 3);
        std::uint8_t* spare[2] = {scratch.get(), scratch.get() + row_bytes};
        std::memset(scratch.get() + 2 * row_bytes, 0, row_bytes);
        const std::uint8_t* prior = scratch.get() + 2 * row_bytes;
        int next = 0;
        for (std::uint32_t y = 0; y < frame.height; ++y) {
            const std::uint8_t* row = straight_row(frame.pixels.data() + y * row_bytes, spare[next], frame.width);
            if (row == spare[next]) next ^= 1;
            filter_row(settings.filter, row, prior, row_bytes, filtered + y * (row_bytes + 1));
            prior = row;
        }

        // The compressor's tables are kept per thread too.
        thread_local std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor;
        thread_local int compressor_level = -1;
        if (!compressor || compressor_level != settings.level) {
            compressor.reset(libdeflate_alloc_compressor(settings.level));
            compressor_level = settings.level;
        }
        if (!compressor) return std::unexpected("cannot create the PNG compressor");
        const std::size_t bound = libdeflate_zlib_compress_bound(compressor.get(), filtered_size);
        std::vector<std::uint8_t> out;
        static constexpr std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
        out.insert(out.end(), signature, signature + 8);
        std::uint8_t ihdr[13];
        for (int i = 0; i < 4; ++i) {
            ihdr[i] = std::uint8_t(frame.width >> (24 - 8 * i));
            ihdr[4 + i] = std::uint8_t(frame.height >> (24 - 8 * i));
        }
        ihdr[8] = 8;   // bits per channel
        ihdr[9] = 6;   // RGBA
        ihdr[10] = 0;  // deflate
        ihdr[11] = 0;  // adaptive filtering (per-row filter byte)
        ihdr[12] = 0;  // not interlaced
        put_chunk(out, "IHDR", ihdr, sizeof ihdr);

        std::uint8_t* zlib = zlib_scratch.get(bound);
        const std::size_t zsize = libdeflate_zlib_compress(compressor.get(), filtered, filtered_size, zlib, bound);
        if (zsize == 0) return std::unexpected("PNG compression failed");
        filtered_scratch.release_oversized();
        constexpr std::size_t max_chunk = 0x7fffffff;
        out.reserve(out.size() + zsize + 12 * (zsize / max_chunk + 2));
        for (std::size_t at = 0; at < zsize; at += max_chunk) {
            put_chunk(out, "IDAT", zlib + at, std::min(max_chunk, zsize - at));
        }
        put_chunk(out, "IEND", nullptr, 0);
        return out;
    } catch (const std::bad_alloc&) {
        return std::unexpected("out of memory");
    }
}

support::Result<std::vector<std::uint8_t>> encode_frame_png(const FramePixmap& frame) {
    return encode_png(frame, PngSettings{});
}

}  // namespace renderer_raster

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
            for (std::size_t i = 0; i < n; ++i) out[i] = std::uint8_t(row[i] - (i >= 4 ? row[i - 4] : 0));
            break;
        case PngFilter::Up:
            for (std::size_t i = 0; i < n; ++i) out[i] = std::uint8_t(row[i] - prior[i]);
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

void unpremultiply_row(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t width) {
    // Opaque rows, the usual case, are copied as they are.
    bool opaque = true;
    for (std::uint32_t x = 0; x < width; ++x) opaque &= src[4 * std::size_t(x) + 3] == 255;
    if (opaque) {
        std::memcpy(dst, src, std::size_t(width) * 4);
        return;
    }
    const auto& table = unpremultiply_table().v;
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
}

support::Result<std::vector<std::uint8_t>> encode_png(const FramePixmap& frame, const PngSettings& settings) {
    if (frame.width == 0 || frame.height == 0 ||
        frame.pixels.size() != std::size_t(frame.width) * frame.height * 4) {
        return std::unexpected("invalid frame size");
    }
    try {
        const std::size_t row_bytes = std::size_t(frame.width) * 4;
        const std::size_t filtered_size = (row_bytes + 1) * frame.height;
        auto filtered = std::make_unique_for_overwrite<std::uint8_t[]>(filtered_size);
        auto straight = std::make_unique_for_overwrite<std::uint8_t[]>(row_bytes * 2);
        std::uint8_t* row = straight.get();
        std::uint8_t* prior = straight.get() + row_bytes;
        std::memset(prior, 0, row_bytes);
        for (std::uint32_t y = 0; y < frame.height; ++y) {
            unpremultiply_row(frame.pixels.data() + y * row_bytes, row, frame.width);
            filter_row(settings.filter, row, prior, row_bytes, filtered.get() + y * (row_bytes + 1));
            std::swap(row, prior);
        }

        std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor(
            libdeflate_alloc_compressor(settings.level));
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

        // Compressed into a buffer that is not zeroed first; the stream is
        // usually a small part of the bound.
        auto zlib = std::make_unique_for_overwrite<std::uint8_t[]>(bound);
        const std::size_t zsize =
            libdeflate_zlib_compress(compressor.get(), filtered.get(), filtered_size, zlib.get(), bound);
        if (zsize == 0) return std::unexpected("PNG compression failed");
        filtered.reset();
        constexpr std::size_t max_chunk = 0x7fffffff;
        out.reserve(out.size() + zsize + 12 * (zsize / max_chunk + 2));
        for (std::size_t at = 0; at < zsize; at += max_chunk) {
            put_chunk(out, "IDAT", zlib.get() + at, std::min(max_chunk, zsize - at));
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

// PNG encoding of frames: straight-alpha RGBA8 rows (converted from the
// frame's byte order as they are read), each row with the filter
// that suits it, one zlib stream written by the row compressor in
// png_deflate.cpp, chunks written here.

#include "png_writer.hpp"
#include "memory/offscreen_memory.hpp"
#include "pixels/pixel_order.hpp"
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
    // Indexed [alpha][premultiplied channel]. Rows 0 and 255 stay zero; straight_row never reads
    // them.
    std::array<std::array<std::uint8_t, 256>, 256> v{};
    UnpremultiplyTable() {
        for (int a = 1; a < 255; ++a) {
            for (int c = 0; c < 256; ++c) {
                // Rounds the channel divided by alpha/255 to the nearest value. For a = 128 and c
                // = 64, 64 / 0.50196 + 0.5 = 128.0, giving 128. A channel above its alpha
                // overshoots and is clamped: a = 1, c = 2 gives 510.5, which becomes 255.
                double x = double(c) / (double(a) / 255.0) + 0.5;
                x = x < 0 ? 0 : x > 255 ? 255 : x;
                v[a][c] = std::uint8_t(x);
            }
        }
    }
};

const UnpremultiplyTable& unpremultiply_table() {
    // A 64 KiB table, built once, on first use.
    static const UnpremultiplyTable table;
    return table;
}

// Big-endian, as PNG lengths, sizes and CRCs are.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(std::uint8_t(v >> 24));
    out.push_back(std::uint8_t(v >> 16));
    out.push_back(std::uint8_t(v >> 8));
    out.push_back(std::uint8_t(v));
}

void put_chunk(std::vector<std::uint8_t>& out, const char type[4], const std::uint8_t* data, std::size_t size) {
    put_u32(out, std::uint32_t(size));
    // The CRC covers the type and the data but not the length, so the type's offset is noted
    // before it is inserted. out.data() is taken after the inserts, which may reallocate.
    const std::size_t type_at = out.size();
    out.insert(out.end(), type, type + 4);
    if (size > 0) out.insert(out.end(), data, data + size);
    put_u32(out, libdeflate_crc32(0, out.data() + type_at, size + 4));
}

// Every alpha byte of the row is 255.
bool opaque_row(const std::uint8_t* src, std::uint32_t width) {
    using Words = std::uint32_t __attribute__((vector_size(16)));
    Words all = {~0u, ~0u, ~0u, ~0u};
    std::uint32_t x = 0;
    for (; x + 4 <= width; x += 4) {
        Words w;
        std::memcpy(&w, src + 4 * std::size_t(x), 16);
        all &= w;
    }
    std::uint32_t word = all[0] & all[1] & all[2] & all[3];
    for (; x < width; ++x) {
        std::uint32_t w;
        std::memcpy(&w, src + 4 * std::size_t(x), 4);
        word &= w;
    }
    // The alpha byte is the top byte of each little-endian word, so it is 255 only if it was 255
    // in every pixel ANDed in.
    return word >> 24 == 255;
}

// The filtered image rows, in order, each led by its filter byte.
class FilteredRows final : public ByteSource {
public:
    // `rows` holds three rows: two for straight-alpha copies, one for the
    // row before the first (zeros above the image). Rows from `first` on.
    FilteredRows(const FramePixmap& frame, std::optional<PngFilter> filter, std::uint8_t* rows, std::size_t first = 0)
        : frame_(frame), row_bytes_(std::size_t(frame.width) * 4), fixed_(filter), spare_{rows, rows + row_bytes_},
          y_(first) {
        // The third row holds the row above. For the first row PNG filters see zeros; a later part
        // converts row first − 1, so its filters see the same prior row the whole image would.
        // straight_row may return the frame's own row instead of `above`.
        std::uint8_t* above = rows + 2 * row_bytes_;
        if (first == 0) {
            std::memset(above, 0, row_bytes_);
            prior_ = above;
        } else {
            prior_ = straight_row(frame.pixels.data() + (first - 1) * row_bytes_, above, frame.width, frame.order);
        }
    }

    // Hands out exactly `n` bytes, splitting rows across calls as needed. With width 2 (8 row
    // bytes, 9 per filtered row), read(5) gives the filter byte and bytes 0 to 3 and leaves at_ =
    // 5; the next call continues from byte 4.
    void read(std::uint8_t* out, std::size_t n) override {
        while (n > 0) {
            if (at_ == 0) {
                start_row();
                *out++ = std::uint8_t(filter_);
                --n;
                at_ = 1;
                continue;
            }
            // `from` is the first row byte still owed, since at_ counts the filter byte.
            const std::size_t from = at_ - 1, take = std::min(n, row_bytes_ - from);
            filter_row(filter_, row_, prior_, from, from + take, out);
            out += take;
            n -= take;
            at_ += take;
            if (at_ == row_bytes_ + 1) {
                // The finished row becomes the prior row. If it sits in a spare, the next straight
                // copy must go to the other spare, which start_row arranges.
                prior_ = row_;
                at_ = 0;
                ++y_;
            }
        }
    }

private:
    void start_row() {
        // A straight copy never goes where the prior row is.
        row_ = straight_row(frame_.pixels.data() + y_ * row_bytes_, spare_[next_], frame_.width, frame_.order);
        // Toggles only when the copy went to the spare. When straight_row returned the frame's own
        // row (opaque RGBA), that spare is still free.
        if (row_ == spare_[next_]) next_ ^= 1;
        // A fixed filter from the settings, otherwise one chosen for this row against the prior
        // row.
        filter_ = fixed_ ? *fixed_ : choose_filter(row_, prior_, row_bytes_);
    }

    const FramePixmap& frame_;
    const std::size_t row_bytes_;
    const std::optional<PngFilter> fixed_;
    std::uint8_t* spare_[2];
    int next_ = 0;
    const std::uint8_t* prior_;
    const std::uint8_t* row_ = nullptr;
    PngFilter filter_ = PngFilter::None;
    std::size_t y_;
    std::size_t at_ = 0;  // bytes of row y_ handed out, filter byte included
};

// Signature, header, the zlib stream in IDAT chunks, end.
std::vector<std::uint8_t> png_file(const FramePixmap& frame, const std::uint8_t* zlib, std::size_t zsize) {
    std::vector<std::uint8_t> out;
    // The largest chunk length a PNG allows, 2^31 − 1.
    constexpr std::size_t max_chunk = 0x7fffffff;
    // Room for the 8-byte signature, the 25-byte IHDR chunk (12 bytes of framing and 13 of data)
    // and 12 bytes of framing per IDAT chunk plus IEND.
    out.reserve(8 + 25 + zsize + 12 * (zsize / max_chunk + 2));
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
    for (std::size_t at = 0; at < zsize; at += max_chunk) {
        put_chunk(out, "IDAT", zlib + at, std::min(max_chunk, zsize - at));
    }
    put_chunk(out, "IEND", nullptr, 0);
    return out;
}

bool valid_frame(const FramePixmap& frame) {
    // Rejects empty frames and any pixel buffer that is not exactly width × height pixels of 4
    // bytes.
    return frame.width != 0 && frame.height != 0 && frame.pixels.size() == std::size_t(frame.width) * frame.height * 4;
}

}  // namespace

// Returns the straight-alpha RGBA row, which is either `src` itself or `scratch`, so callers must
// use the returned pointer.
const std::uint8_t* straight_row(const std::uint8_t* src, std::uint8_t* scratch, std::uint32_t width,
                                 PixelOrder order) {
    // Opaque rows, the usual case, are used as they are or only swapped.
    if (order == PixelOrder::Rgba ? opaque_row(src, width) : swap_red_blue_opaque(src, scratch, width)) {
        return order == PixelOrder::Rgba ? src : scratch;
    }
    const auto& table = unpremultiply_table().v;
    // The red byte is at 0 in RGBA order and at 2 otherwise; blue is at the other position.
    const int red = order == PixelOrder::Rgba ? 0 : 2, blue = 2 - red;
    std::uint8_t* dst = scratch;
    for (std::uint32_t x = 0; x < width; ++x, src += 4, dst += 4) {
        const std::uint8_t a = src[3];
        if (a == 255) {
            dst[0] = src[red];
            dst[1] = src[1];
            dst[2] = src[blue];
            dst[3] = 255;
        } else if (a == 0) {
            // A fully transparent pixel becomes all zeros, whatever its colour bytes held.
            std::memset(dst, 0, 4);
        } else {
            dst[0] = table[a][src[red]];
            dst[1] = table[a][src[1]];
            dst[2] = table[a][src[blue]];
            dst[3] = a;
        }
    }
    return scratch;
}

support::Result<std::vector<std::uint8_t>> encode_png(const FramePixmap& frame, const PngSettings& settings) {
    if (!valid_frame(frame)) return std::unexpected("invalid frame size");
    try {
        const std::size_t row_bytes = std::size_t(frame.width) * 4;
        // Each row is led by its filter byte, and row_distance lets the compressor match against
        // the byte one row up.
        const std::size_t filtered_size = (row_bytes + 1) * frame.height;
        DeflateSettings deflate = settings.deflate;
        deflate.row_distance = row_bytes + 1;
        // Fresh or kept: only the pages written are touched; the rest of a
        // fresh bound stays unmapped.
        const KeptBlock row_block = KeptBlock::take(3 * row_bytes, MemorySite::Encoder);
        const KeptBlock zlib_block = KeptBlock::take(zlib_bound(filtered_size, deflate), MemorySite::Encoder);
        if (!row_block || !zlib_block) return std::unexpected("out of memory");
        // The three rows FilteredRows needs come from row_block.
        FilteredRows rows(frame, settings.filter, row_block.data());
        std::uint8_t* zlib = zlib_block.data();
        const std::size_t zsize = zlib_compress(rows, filtered_size, deflate, zlib);

        return png_file(frame, zlib, zsize);
    } catch (const std::bad_alloc&) {
        return std::unexpected("out of memory");
    }
}

support::Result<std::vector<std::uint8_t>> encode_frame_png(const FramePixmap& frame) {
    return encode_png(frame, PngSettings{});
}

support::Result<std::vector<std::uint8_t>> encode_frame_png_in_parts(const FramePixmap& frame, std::size_t parts,
                                                                     const support::PartRunner& run_parts) {
    if (!valid_frame(frame)) return std::unexpected("invalid frame size");
    // Keeps at least one part and no more parts than rows.
    parts = std::clamp<std::size_t>(parts, 1, frame.height);
    if (parts == 1) return encode_frame_png(frame);
    try {
        const std::size_t row_bytes = std::size_t(frame.width) * 4;
        DeflateSettings deflate;
        deflate.row_distance = row_bytes + 1;
        const std::size_t rows_per_part = (frame.height + parts - 1) / parts;
        // Recounted so that no part is empty: height 10 with 6 parts gives 2 rows per part and so
        // 5 parts; with 4 parts it gives 3 rows per part and parts of 3, 3, 3 and 1 rows.
        parts = (frame.height + rows_per_part - 1) / rows_per_part;
        struct Part {
            std::size_t first_row, rows, at, size = 0;
            std::uint32_t adler = 1;
        };
        std::vector<Part> list;
        // Starts at 2 to leave room for the zlib header; each part gets its own stretch at `at`,
        // and the final + 4 holds the Adler-32 trailer.
        std::size_t bound = 2;
        for (std::size_t p = 0; p < parts; ++p) {
            const std::size_t first = p * rows_per_part, rows = std::min(rows_per_part, frame.height - first);
            list.push_back({first, rows, bound});
            bound += zlib_bound(rows * (row_bytes + 1), deflate);
        }
        // Each part in its own stretch of one buffer; only the pages written are touched.
        const KeptBlock zlib_block = KeptBlock::take(bound + 4, MemorySite::Encoder);
        if (!zlib_block) return std::unexpected("out of memory");
        std::uint8_t* zlib = zlib_block.data();
        // Each part filters its own rows, choosing a filter per row, in its own row block. Only
        // the last part ends the stream; the others end byte-aligned, so the parts can be joined
        // end to end.
        run_parts(parts, [&](std::size_t p) {
            const KeptBlock row_block = KeptBlock::take(3 * row_bytes, MemorySite::Encoder);
            if (!row_block) throw std::bad_alloc();
            Part& part = list[p];
            FilteredRows rows(frame, std::nullopt, row_block.data(), part.first_row);
            part.size = deflate_part(rows, part.rows * (row_bytes + 1), deflate, p + 1 == parts, zlib + part.at, part.adler);
        });
        // The parts close up behind the header, and the checksums combine.
        zlib[0] = 0x78;
        zlib[1] = 0x01;
        std::size_t zsize = 2;
        std::uint32_t adler = 1;
        for (const Part& part : list) {
            // Parts are closed up in order, moving left into space earlier parts did not fill, so
            // source and destination may overlap.
            std::memmove(zlib + zsize, zlib + part.at, part.size);
            zsize += part.size;
            // Each part's checksum started at 1 and is joined to the running one using that part's
            // length in bytes.
            adler = adler32_combine(adler, part.adler, part.rows * (row_bytes + 1));
        }
        // The Adler-32 trailer, big-endian.
        for (int i = 0; i < 4; ++i) zlib[zsize++] = std::uint8_t(adler >> (24 - 8 * i));
        return png_file(frame, zlib, zsize);
    } catch (const std::bad_alloc&) {
        return std::unexpected("out of memory");
    }
}

// One part per 64 rows, kept between 1 and 16: 100 rows give 1 part, 640 give 10, and 2000 give
// 16.
std::size_t png_parts(std::uint32_t rows) { return std::clamp<std::size_t>(rows / 64, 1, 16); }

}  // namespace renderer_raster

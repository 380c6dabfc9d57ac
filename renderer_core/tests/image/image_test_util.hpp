/*
 * Builds image inputs with TurboJPEG, libpng and libarchive, and reads results back out of the
 * image cache's types. PNGs go through write_png_file, which opens the file and writes the header,
 * then hands libpng to a callable that emits the rows, then ends the file; write_gray1_png and
 * write_rgba_png supply those callables. JPEG helpers pack pixels tightly and share compress_jpeg,
 * and decode_jpeg_bgra gives a whole-image reference for lossy output. SvgRender draws a document
 * onto a Cairo surface it owns for the object's lifetime. pixel and SvgRender::at both hand back
 * channels in R, G, B, A order whatever the stored layout.
 */
#pragma once
// Helpers for the image cache tests: temporary directories, fixture bytes,
// and small image files made at run time.

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <cairo.h>
#include <png.h>
#include <turbojpeg.h>

#include "common/temp_dir.hpp"
#include "renderer_core/image_cache.hpp"
#include "renderer_draw/svg_draw.hpp"

namespace image_test {

using renderer_draw::draw_svg;

using Bytes = std::vector<std::uint8_t>;
using Rgba = std::array<int, 4>;

// Fixes the directory name prefix, so a test can hold one as a plain member with no constructor
// arguments.
struct TempDir : test_common::TempDir {
    TempDir() : test_common::TempDir("qs-image-test-") {}
};

inline Bytes read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    // A default-constructed istreambuf_iterator is end-of-stream, so this reads to end of file; an
    // empty file gives an empty vector.
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Only builds the path, for example fixture("layers.svg") gives QS_FIXTURES_DIR +
// "/images/layers.svg"; a missing file fails later, in whatever opens it.
inline std::string fixture(std::string_view name) { return std::string(QS_FIXTURES_DIR) + "/images/" + std::string(name); }

inline Bytes fixture_bytes(std::string_view name) { return read_bytes(fixture(name)); }

inline void write_bytes(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Checked after the write, so a failed open and a short write both throw; trunc replaces any
    // earlier contents.
    if (!out) throw std::runtime_error("cannot write " + path);
}

inline void write_text(const std::string& path, std::string_view text) {
    write_bytes(path, Bytes(text.begin(), text.end()));
}

inline Bytes as_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// TurboJPEG's compression of tightly packed pixels.
inline Bytes compress_jpeg(const std::uint8_t* pixels, int width, int height, TJPF format, TJSAMP subsampling,
                           int quality) {
    tjhandle tj = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // The pitch is width times the format's pixel size, so rows have no padding: 5 RGB pixels give
    // 15 bytes a row.
    const int rc = tjCompress2(tj, pixels, width, width * tjPixelSize[format], height, format, &out, &size,
                               subsampling, quality, 0);
    Bytes jpeg;
    if (rc == 0) jpeg.assign(out, out + size);
    // The bytes are copied before TurboJPEG's buffer is freed, so the vector owns them; a failed
    // call leaves jpeg empty, which raises the error only after cleanup.
    tjFree(out);
    tjDestroy(tj);
    if (jpeg.empty()) throw std::runtime_error("tjCompress2 failed");
    return jpeg;
}

// A JPEG of `width` x `height` pixels of one colour; gray when `components` is 1.
inline Bytes make_jpeg(int width, int height, int components, std::array<std::uint8_t, 3> colour) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width * height * components));
    // Cycles through the colour's first `components` bytes: with 3 components byte 4 takes
    // colour[1], and with 1 every byte is colour[0].
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = colour[i % static_cast<std::size_t>(components)];
    // Quality 100 with 4:4:4 or gray sampling keeps the single colour as close as JPEG allows.
    return compress_jpeg(pixels.data(), width, height, components == 1 ? TJPF_GRAY : TJPF_RGB,
                         components == 1 ? TJSAMP_GRAY : TJSAMP_444, 100);
}

// Writes a PNG of the given form with libpng, fast compression; `write`
// hands it the rows (png_write_row or png_write_image).
template <typename WriteRows>
void write_png_file(const std::string& path, std::uint32_t width, std::uint32_t height, int bit_depth,
                    int colour_type, bool interlaced, WriteRows write) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot write " + path);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, f);
    // Level 1 only trades file size for speed; the decoded pixels are the same.
    png_set_compression_level(png, 1);
    png_set_IHDR(png, info, width, height, bit_depth, colour_type,
                 interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // Rows must come after png_write_info and before png_write_end, which is why writing is handed
    // in as a callable.
    write(png);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
}

// A 1-bit gray PNG of all-black rows; cheap to write at any size.
inline void write_gray1_png(const std::string& path, std::uint32_t width, std::uint32_t height) {
    // One bit a pixel rounds up to whole bytes: width 9 needs 2 bytes. Zero bits are black, and
    // the one buffer serves every row.
    std::vector<std::uint8_t> row((width + 7) / 8, 0);
    write_png_file(path, width, height, 1, PNG_COLOR_TYPE_GRAY, false, [&](png_structp png) {
        for (std::uint32_t y = 0; y < height; ++y) png_write_row(png, row.data());
    });
}

// An 8-bit RGBA PNG of straight pixels `pixel(x, y)`, Adam7-interlaced when
// asked.
template <typename Pixel>
void write_rgba_png(const std::string& path, std::uint32_t width, std::uint32_t height, bool interlaced,
                    Pixel pixel) {
    // Widened to size_t before multiplying so large sizes do not wrap in 32 bits; 40000 x 3 gives
    // 480000 bytes.
    std::vector<std::uint8_t> pixels(std::size_t(width) * height * 4);
    std::vector<png_bytep> rows(height);
    for (std::uint32_t y = 0; y < height; ++y) {
        rows[y] = pixels.data() + std::size_t(y) * width * 4;
        for (std::uint32_t x = 0; x < width; ++x) {
            const Rgba c = pixel(x, y);
            // Each channel is truncated to its low byte, so callers must keep values within 0 to
            // 255.
            for (std::size_t i = 0; i < 4; ++i) rows[y][std::size_t(x) * 4 + i] = static_cast<std::uint8_t>(c[i]);
        }
    }
    // png_write_image takes every row at once and does the interlace passes itself, so Adam7
    // output needs the whole image in memory.
    write_png_file(path, width, height, 8, PNG_COLOR_TYPE_RGBA, interlaced,
                   [&](png_structp png) { png_write_image(png, rows.data()); });
}

// A JPEG of RGB pixels `pixel(x, y)`, and the same JPEG decoded whole by
// TurboJPEG to B, G, R, A bytes.
template <typename Pixel>
Bytes make_rgb_jpeg(int width, int height, Pixel pixel) {
    // Only the first three channels of each Rgba are used; alpha is dropped.
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const Rgba c = pixel(x, y);
            for (std::size_t i = 0; i < 3; ++i)
                rgb[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 3 +
                    i] = static_cast<std::uint8_t>(c[i]);
        }
    }
    // 4:2:0 sampling at quality 90 changes pixel values, so tests compare against decode_jpeg_bgra
    // rather than `pixel`.
    return compress_jpeg(rgb.data(), width, height, TJPF_RGB, TJSAMP_420, 90);
}

inline Bytes decode_jpeg_bgra(const Bytes& jpeg, int width, int height) {
    Bytes bgra(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    tjhandle tj = tjInitDecompress();
    // Given the JPEG's own size, TurboJPEG decodes at full scale into unpadded rows of width * 4
    // bytes.
    const int rc = tjDecompress2(tj, jpeg.data(), jpeg.size(), bgra.data(), width, width * 4, height, TJPF_BGRA, 0);
    tjDestroy(tj);
    if (rc != 0) throw std::runtime_error("tjDecompress2 failed");
    return bgra;
}

struct ZipEntry {
    std::string name;
    Bytes data;
    // Lets a test find an entry's bytes verbatim inside the archive.
    bool stored = false;  // no compression, so the data appears as is in the archive
};

inline Bytes make_zip(const std::vector<ZipEntry>& entries) {
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    // The whole archive must fit in 1 MiB; libarchive reports the bytes written through `used`,
    // which trims the buffer at the end.
    std::vector<std::uint8_t> buffer(1 << 20);
    std::size_t used = 0;
    archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
    for (const ZipEntry& e : entries) {
        // Set before each header, so every entry gets its own compression choice.
        if (e.stored)
            archive_write_zip_set_compression_store(a);
        else
            archive_write_zip_set_compression_deflate(a);
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        archive_write_header(a, entry);
        archive_write_data(a, e.data.data(), e.data.size());
        archive_entry_free(entry);
    }
    // Closing writes the zip's central directory, so `used` is final only after this.
    archive_write_close(a);
    archive_write_free(a);
    buffer.resize(used);
    return buffer;
}

inline Rgba pixel(const renderer_core::RasterImage& image, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = image.pixel(x, y);
    // Bytes are returned as stored, with no un-premultiplying.
    return {p[2], p[1], p[0], p[3]};  // stored B, G, R, A
}

// A document drawn stretched onto a transparent width x height image surface.
class SvgRender {
public:
    SvgRender(const renderer_core::SvgDocument& doc, int width, int height) {
        surface_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
        cairo_t* cr = cairo_create(surface_);
        result_ = renderer_draw::draw_svg(doc, cr, width, height);
        cairo_destroy(cr);
        // Flushing finishes pending drawing so at() can read the surface's memory directly.
        cairo_surface_flush(surface_);
    }
    ~SvgRender() { cairo_surface_destroy(surface_); }
    // Copies are deleted so that only one object ever destroys the surface.
    SvgRender(const SvgRender&) = delete;
    SvgRender& operator=(const SvgRender&) = delete;

    // Reports only whether draw_svg succeeded; the surface exists and can be read either way.
    bool ok() const { return result_.has_value(); }
    // Premultiplied RGBA of the pixel at (x, y).
    Rgba at(int x, int y) const {
        // Rows are addressed by Cairo's stride, which may exceed width * 4. Nothing checks that x
        // and y fall inside the surface.
        const unsigned char* row = cairo_image_surface_get_data(surface_) + y * cairo_image_surface_get_stride(surface_);
        // ARGB32 keeps each pixel as one native-endian 32-bit word with alpha in the top byte, so
        // shifts give the channels on any byte order.
        std::uint32_t argb = reinterpret_cast<const std::uint32_t*>(row)[x];
        return {static_cast<int>((argb >> 16) & 0xFF), static_cast<int>((argb >> 8) & 0xFF),
                static_cast<int>(argb & 0xFF), static_cast<int>(argb >> 24)};
    }

private:
    cairo_surface_t* surface_;
    support::Result<void> result_;
};

inline const renderer_core::SvgContent* svg_of(const renderer_core::ImageResourcePtr& r) {
    // Null when the pointer is null or when the content holds a different kind of image.
    return r ? std::get_if<renderer_core::SvgContent>(&r->content) : nullptr;
}
inline const renderer_core::RasterContent* raster_of(const renderer_core::ImageResourcePtr& r) {
    return r ? std::get_if<renderer_core::RasterContent>(&r->content) : nullptr;
}
inline const renderer_core::OpenRasterContent* ora_of(const renderer_core::ImageResourcePtr& r) {
    return r ? std::get_if<renderer_core::OpenRasterContent>(&r->content) : nullptr;
}

inline std::vector<std::string> names_of(const renderer_core::SharedStringList& list) {
    std::vector<std::string> out;
    // Keeps the list's order, so tests can compare whole sequences.
    for (const auto& s : list) out.push_back(s.str());
    return out;
}

}  // namespace image_test

/*
 * Decodes PNG and JPEG bytes into the tiled, premultiplied BGRA images of raster_tiles, and reads
 * the image size that the first bytes of such a file declare. decode_raster picks a decoder from
 * the signature. Each decoder checks the declared size against the pixel budget before
 * make_tiled_image allocates anything, then writes rows through ImageRows, or writes a whole JPEG
 * at once. The result is then premultiplied and flagged opaque tile by tile. declared_dimensions
 * parses just the PNG IHDR chunk or the JPEG markers up to the first frame header, so callers can
 * size a decode before running it.
 */
#include "raster_decode.hpp"

#include <csetjmp>
#include <cstring>

#include <png.h>
#include <turbojpeg.h>

#include "raster_tiles.hpp"

namespace renderer_core::image_detail {

namespace {

constexpr std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

bool is_png(std::span<const std::uint8_t> b) {
    return b.size() >= 8 && std::memcmp(b.data(), kPngSignature, 8) == 0;
}

bool is_jpeg(std::span<const std::uint8_t> b) {
    return b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF;
}

// Tests w * h <= max_pixels without multiplying, so 32-bit sizes cannot overflow. With max_pixels
// 100 and w 30, h may be at most 100 / 30 = 3: 30 × 3 passes and 30 × 4 is refused. A max_pixels
// of 0 refuses every size.
bool within_budget(std::uint64_t w, std::uint64_t h, std::uint64_t max_pixels) {
    return w > 0 && h > 0 && w <= max_pixels && h <= max_pixels / w;
}

struct PngInput {
    std::span<const std::uint8_t> bytes;
    std::size_t pos = 0;
};

// libpng's read callback over the span. pos never passes size, so the subtraction cannot wrap. A
// short read calls png_error, which longjmps out through png_error_quiet.
void png_read_from_memory(png_structp png, png_bytep out, png_size_t len) {
    auto* in = static_cast<PngInput*>(png_get_io_ptr(png));
    if (len > in->bytes.size() - in->pos) png_error(png, "unexpected end of data");
    std::memcpy(out, in->bytes.data() + in->pos, len);
    in->pos += len;
}

// libpng needs the error handler not to return. This one jumps straight to whichever setjmp frame
// is active, with no message.
void png_error_quiet(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_warning_quiet(png_structp, png_const_charp) {}

struct PngDecodeState {
    PngInput input;
    std::uint64_t max_pixels = 0;
    png_uint_32 width = 0, height = 0;
    int passes = 1;
};

// Everything here is C: no object with a destructor is live between setjmp
// and a possible longjmp out of libpng. The tiles and the row buffer are made
// between the two calls, outside both setjmp frames.
bool read_png_header(png_structp png, png_infop info, PngDecodeState& st) {
    // Any libpng error in the calls below lands here, and the header counts as unreadable.
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_read_fn(png, &st.input, png_read_from_memory);
    png_read_info(png, info);

    int bit_depth = 0, color_type = 0;
    png_get_IHDR(png, info, &st.width, &st.height, &bit_depth, &color_type, nullptr, nullptr, nullptr);
    if (!within_budget(st.width, st.height, st.max_pixels)) return false;

    // To 8-bit BGRA (cairo's byte order), without gamma or colour-space processing.
    png_set_expand(png);  // palette -> RGB, gray < 8 bits -> 8 bits, tRNS -> alpha
    if (bit_depth == 16) png_set_scale_16(png);
    if (color_type == PNG_COLOR_TYPE_GRAY || color_type == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
    bool has_alpha = (color_type & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    if (!has_alpha) png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
    png_set_bgr(png);
    // 1 for a plain image, more for an interlaced one; read_png_rows loops over that many passes.
    st.passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    // The transforms must leave exactly 4 bytes a pixel, because every row pointer handed to
    // libpng has room for width × 4 bytes and no more.
    return png_get_rowbytes(png, info) == static_cast<std::size_t>(st.width) * 4;
}

// An interlaced image fills each row over several passes, each pass adding
// its pixels to those already there.
bool read_png_rows(png_structp png, const PngDecodeState& st, ImageRows& rows) {
    if (setjmp(png_jmpbuf(png))) return false;
    for (int pass = 0; pass < st.passes; ++pass) {
        for (png_uint_32 y = 0; y < st.height; ++y) {
            // Over several passes the decoder needs the row as filled so far. For a single-tile
            // image both calls give the tile row in place, so nothing is copied.
            png_read_row(png, st.passes > 1 ? rows.row_with_pixels(y) : rows.row(y), nullptr);
            rows.store(y);
        }
    }
    // Reads the chunks after the image data. An error there also fails the whole decode.
    png_read_end(png, nullptr);
    return true;
}

std::optional<RasterImage> decode_png(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_error_quiet, png_warning_quiet);
    if (!png) return std::nullopt;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return std::nullopt;
    }
    PngDecodeState st{PngInput{bytes, 0}, max_pixels};
    std::optional<RasterImage> image;
    // The optional is declared before either setjmp frame, and the tiles and ImageRows live
    // between the two calls. That way a longjmp never skips a destructor.
    if (read_png_header(png, info, st)) {
        image = make_tiled_image(st.width, st.height);
        ImageRows rows(*image);
        if (!read_png_rows(png, st, rows)) image.reset();
    }
    // Runs on every path once the read struct exists, and frees the info struct with it.
    png_destroy_read_struct(&png, &info, nullptr);
    return image;
}

std::optional<RasterImage> decode_jpeg(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels) {
    tjhandle tj = tjInitDecompress();
    if (!tj) return std::nullopt;
    // Destroys the TurboJPEG handle on every return below.
    struct Closer {
        tjhandle h;
        ~Closer() { tjDestroy(h); }
    } closer{tj};

    int width = 0, height = 0, subsamp = 0, colorspace = 0;
    if (tjDecompressHeader3(tj, bytes.data(), bytes.size(), &width, &height, &subsamp, &colorspace) != 0)
        return std::nullopt;
    if (width <= 0 || height <= 0 || !within_budget(static_cast<std::uint64_t>(width),
                                                    static_cast<std::uint64_t>(height), max_pixels))
        return std::nullopt;

    RasterImage image = make_tiled_image(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
    // TurboJPEG decodes a whole image at once: one tile takes it in place, a
    // larger image goes through one buffer that is then cut into tiles.
    std::vector<std::uint8_t> whole;
    // A single tile has no seam copies, so its storage is exactly width × 4 bytes a row: the pitch
    // passed to tjDecompress2.
    std::uint8_t* out = image.tiles[0].pixels.data();
    if (image.tiles.size() > 1) {
        whole.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
        out = whole.data();
    }
    if (tjDecompress2(tj, bytes.data(), bytes.size(), out, width, width * 4, height, TJPF_BGRA, 0) != 0) {
        // Recoverable damage (extraneous bytes, a truncated scan) still gives a
        // full image, as other viewers show it; only fatal errors fail.
        if (tjGetErrorCode(tj) != TJERR_WARNING) return std::nullopt;
    }
    // whole is only filled when there are several tiles. Each row is copied to every tile that
    // stores it.
    if (!whole.empty()) {
        ImageRows rows(image);
        const std::size_t stride = static_cast<std::size_t>(width) * 4;
        for (std::uint32_t y = 0; y < image.height; ++y) {
            std::memcpy(rows.row(y), whole.data() + y * stride, stride);
            rows.store(y);
        }
    }
    return image;  // JPEG has no alpha: opaque, premultiplication changes nothing
}

}  // namespace

namespace {

struct Dimensions {
    std::uint64_t width, height;
};

// Dimensions as written in the header bytes, not checked against any budget. PNG: an 8-byte
// signature, a 4-byte chunk length, "IHDR" at 12, then width at 16 and height at 20, big-endian.
std::optional<Dimensions> declared_dimensions(std::span<const std::uint8_t> head) {
    auto be32 = [&](std::size_t at) {
        return std::uint64_t(head[at]) << 24 | std::uint64_t(head[at + 1]) << 16 | std::uint64_t(head[at + 2]) << 8 |
               std::uint64_t(head[at + 3]);
    };
    if (is_png(head)) {
        if (head.size() < 24 || std::memcmp(head.data() + 12, "IHDR", 4) != 0) return std::nullopt;
        return Dimensions{be32(16), be32(20)};
    }
    if (!is_jpeg(head)) return std::nullopt;
    // Marker segments up to the first frame header (SOF0-SOF15 but DHT, JPG, DAC).
    std::size_t at = 2;
    while (at + 4 <= head.size()) {
        if (head[at] != 0xFF) return std::nullopt;
        const std::uint8_t marker = head[at + 1];
        // Runs of 0xFF are fill bytes before a marker.
        if (marker == 0xFF) {
            ++at;
            continue;
        }
        const std::size_t length = std::size_t(head[at + 2]) << 8 | head[at + 3];
        const bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (sof) {
            // A frame header stores its precision at at + 4, then height, then width.
            if (at + 9 > head.size()) return std::nullopt;
            const std::uint64_t h = std::uint64_t(head[at + 5]) << 8 | head[at + 6];
            const std::uint64_t w = std::uint64_t(head[at + 7]) << 8 | head[at + 8];
            return Dimensions{w, h};
        }
        // After the start of scan (0xDA) comes entropy-coded data with no more segment headers. A
        // length under 2 cannot even cover itself.
        if (marker == 0xDA || length < 2) return std::nullopt;
        at += 2 + length;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> declared_raster_pixels(std::span<const std::uint8_t> head) {
    std::optional<Dimensions> d = declared_dimensions(head);
    if (!d) return std::nullopt;
    // Each side fits in 32 bits (16 for JPEG), so the product cannot overflow 64 bits.
    return d->width * d->height;
}

std::optional<std::uint64_t> raster_decode_peak_bytes(std::span<const std::uint8_t> head) {
    std::optional<Dimensions> d = declared_dimensions(head);
    if (!d) return std::nullopt;
    const std::uint64_t pixels = d->width * d->height;
    // Tiles keep a pixel of each neighbour: two more rows and columns a seam.
    const std::uint64_t seams = (d->width / kRasterTileSide) * d->height + (d->height / kRasterTileSide) * d->width;
    const std::uint64_t tiled = (pixels + 2 * seams) * 4;
    const bool one_tile = d->width <= kRasterTileSide && d->height <= kRasterTileSide;
    // Only a multi-tile JPEG also holds the whole-image buffer of decode_jpeg, at 4 bytes a pixel.
    return is_jpeg(head) && !one_tile ? tiled + pixels * 4 : tiled;
}

void premultiply_rgba(std::span<std::uint8_t> pixels) {
    for (std::size_t i = 0; i + 3 < pixels.size(); i += 4) {
        unsigned a = pixels[i + 3];
        // Skipping opaque pixels leaves them exact. Otherwise c = 200 with a = 128 gives 25600 /
        // 255 = 100.
        if (a == 255) continue;
        pixels[i] = static_cast<std::uint8_t>(pixels[i] * a / 255);
        pixels[i + 1] = static_cast<std::uint8_t>(pixels[i + 1] * a / 255);
        pixels[i + 2] = static_cast<std::uint8_t>(pixels[i + 2] * a / 255);
    }
}

std::optional<RasterImage> decode_raster(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels) {
    std::optional<RasterImage> image;
    if (is_png(bytes))
        image = decode_png(bytes, max_pixels);
    else if (is_jpeg(bytes))
        image = decode_jpeg(bytes, max_pixels);
    if (image) {
        for (RasterTile& tile : image->tiles) {
            premultiply_rgba(tile.pixels);
            bool opaque = true;
            // The check covers the stored seam pixels too, so a tile counts as opaque only if its
            // neighbours' border pixels are opaque as well.
            for (std::size_t i = 3; i < tile.pixels.size() && opaque; i += 4) opaque = tile.pixels[i] == 255;
            tile.opaque = opaque;
        }
    }
    return image;
}

}  // namespace renderer_core::image_detail

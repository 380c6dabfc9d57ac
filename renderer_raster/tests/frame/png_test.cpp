// PNG encoding: a lossless round trip through libpng with the exact
// un-premultiplication.

#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <png.h>

#include "png/png_writer.hpp"
#include "part_runners.hpp"
#include "renderer_raster/png.hpp"
#include "renderer_raster/render.hpp"

namespace {

using renderer_raster::encode_frame_png;
using renderer_raster::FramePixmap;

// Header fields and pixels read back by libpng; the pixels hold 4 bytes per pixel in file order.
struct Decoded {
    std::uint32_t width = 0, height = 0;
    int bit_depth = 0, color_type = 0, interlace = 0;
    std::vector<std::uint8_t> pixels;
};

// Reads a whole PNG from memory with the low-level libpng reader, which gets its bytes through a
// read callback. Any libpng error jumps back to the setjmp below, which records a test failure and
// returns an empty result. The pixel buffer is sized for 8-bit RGBA rows, and callers check the
// returned bit depth and colour type.
Decoded decode(const std::vector<std::uint8_t>& bytes) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    Decoded d;
    // The header fields, read with the low-level reader.
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    struct Reader {
        const std::vector<std::uint8_t>* bytes;
        std::size_t at = 0;
    } reader{&bytes};
    // setjmp has to be armed before the first libpng call that can fail; png_error raised in the
    // callback lands here.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        ADD_FAILURE() << "libpng could not read the file";
        return {};
    }
    png_set_read_fn(png, &reader, [](png_structp p, png_bytep out, png_size_t n) {
        auto* r = static_cast<Reader*>(png_get_io_ptr(p));
        // A request for bytes past the end raises png_error, so a truncated file fails the test
        // instead of reading out of bounds.
        if (r->at + n > r->bytes->size()) png_error(p, "truncated");
        std::memcpy(out, r->bytes->data() + r->at, n);
        r->at += n;
    });
    png_read_info(png, info);
    d.width = png_get_image_width(png, info);
    d.height = png_get_image_height(png, info);
    d.bit_depth = png_get_bit_depth(png, info);
    d.color_type = png_get_color_type(png, info);
    d.interlace = png_get_interlace_type(png, info);
    d.pixels.resize(std::size_t(d.width) * d.height * 4);
    std::vector<png_bytep> rows(d.height);
    // Each row pointer points into the flat buffer at a stride of width × 4 bytes.
    for (std::uint32_t y = 0; y < d.height; ++y) rows[y] = d.pixels.data() + std::size_t(y) * d.width * 4;
    png_read_image(png, rows.data());
    // Reads the chunks after the image data, so a damaged end of file also fails.
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return d;
}

// Reference un-premultiplication: c × 255 / a, rounded half up by adding 0.5 and truncating, then
// clamped to 0..255. Alpha 255 passes the colour through and alpha 0 gives 0. For c = 64 and a =
// 128: 64 / 0.502 = 127.5, and adding 0.5 gives 128.
std::uint8_t straight(int c, int a) {
    if (a == 255) return std::uint8_t(c);
    if (a == 0) return 0;
    const double v = std::trunc(std::clamp(double(c) / (double(a) / 255.0) + 0.5, 0.0, 255.0));
    return std::uint8_t(v);
}

TEST(EncodeFramePng, RoundTripsWithExactUnpremultiply) {
    // Every (alpha, colour) pair with colour ≤ alpha, plus a few fixed cases.
    FramePixmap frame;
    // Row a holds alpha a in every pixel, with red min(x, a), green half of that and blue a minus
    // it, so each premultiplied colour stays at or below alpha; the 257th row carries the fixed
    // cases and is zero elsewhere.
    frame.width = 256;
    frame.height = 257;
    frame.pixels.resize(std::size_t(frame.width) * frame.height * 4);
    for (std::uint32_t a = 0; a < 256; ++a) {
        for (std::uint32_t x = 0; x < 256; ++x) {
            std::uint8_t* p = frame.pixels.data() + (std::size_t(a) * 256 + x) * 4;
            const std::uint8_t c = std::uint8_t(std::min(x, a));
            p[0] = c;
            p[1] = std::uint8_t(c / 2);
            p[2] = std::uint8_t(a - c);
            p[3] = std::uint8_t(a);
        }
    }
    // The fourth fixed pixel has colour above its alpha: 200 × 2.55 = 510 clamps to 255, and 10 ×
    // 2.55 = 25.5 rounds to 26.
    const std::uint8_t fixed[][4] = {{64, 0, 0, 128}, {1, 2, 3, 0}, {255, 128, 0, 255}, {200, 10, 10, 100}};
    for (std::size_t i = 0; i < std::size(fixed); ++i) {
        std::memcpy(frame.pixels.data() + (256 * 256 + i) * 4, fixed[i], 4);
    }
    // This copy, taken before encoding, is used to check that encoding leaves its input untouched.
    const FramePixmap before = frame;

    const auto png = encode_frame_png(frame);
    ASSERT_TRUE(png.has_value()) << png.error();
    EXPECT_EQ(frame.pixels, before.pixels);  // the frame is not changed

    const Decoded d = decode(*png);
    ASSERT_EQ(d.width, 256u);
    ASSERT_EQ(d.height, 257u);
    EXPECT_EQ(d.bit_depth, 8);
    EXPECT_EQ(d.color_type, PNG_COLOR_TYPE_RGBA);
    EXPECT_EQ(d.interlace, PNG_INTERLACE_NONE);
    // Compares every decoded byte with the reference, the fixed row included.
    for (std::size_t i = 0; i < d.pixels.size(); i += 4) {
        const std::uint8_t* p = frame.pixels.data() + i;
        const int a = p[3];
        ASSERT_EQ(d.pixels[i + 0], straight(p[0], a)) << "pixel " << i / 4;
        ASSERT_EQ(d.pixels[i + 1], straight(p[1], a)) << "pixel " << i / 4;
        ASSERT_EQ(d.pixels[i + 2], straight(p[2], a)) << "pixel " << i / 4;
        ASSERT_EQ(d.pixels[i + 3], a) << "pixel " << i / 4;
    }
    auto out = [&](std::size_t i) {
        const std::uint8_t* p = d.pixels.data() + (256 * 256 + i) * 4;
        return std::vector<int>{p[0], p[1], p[2], p[3]};
    };
    EXPECT_EQ(out(0), (std::vector<int>{128, 0, 0, 128}));  // 64 / (128/255) + 0.5 = 128.0
    EXPECT_EQ(out(1), (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(out(2), (std::vector<int>{255, 128, 0, 255}));
    EXPECT_EQ(out(3), (std::vector<int>{255, 26, 26, 100}));  // above-alpha colour clamps
}

TEST(EncodeFramePng, RenderedFrameRoundTrips) {
    renderer_core::Scene s;
    s.width = 640;
    s.height = 360;
    // An opaque background keeps alpha at 255, where un-premultiplying changes nothing, so the
    // decoded bytes must equal the frame's own.
    s.fill_color = {0.1f, 0.2f, 0.3f, 1};
    const FramePixmap frame = renderer_raster::render_scene(s, 1);
    const auto png = encode_frame_png(frame);
    ASSERT_TRUE(png.has_value());
    const Decoded d = decode(*png);
    EXPECT_EQ(d.pixels, frame.pixels);  // opaque: unchanged
}

// What a PNG decoder must give back for a premultiplied frame.
std::vector<std::uint8_t> straight_pixels(const FramePixmap& frame) {
    // Applies straight to each colour channel of each pixel and copies alpha unchanged.
    std::vector<std::uint8_t> out(frame.pixels.size());
    for (std::size_t i = 0; i < out.size(); i += 4) {
        const int a = frame.pixels[i + 3];
        for (int k = 0; k < 3; ++k) out[i + k] = straight(frame.pixels[i + k], a);
        out[i + 3] = std::uint8_t(a);
    }
    return out;
}

FramePixmap blank(std::uint32_t width, std::uint32_t height, std::array<std::uint8_t, 4> pixel) {
    FramePixmap f;
    f.width = width;
    f.height = height;
    f.pixels.resize(std::size_t(width) * height * 4);
    for (std::size_t i = 0; i < f.pixels.size(); i += 4) std::memcpy(f.pixels.data() + i, pixel.data(), 4);
    return f;
}

// Random premultiplied pixels: colour never above alpha.
void put_random(FramePixmap& f, std::size_t pixel, std::mt19937& rng, bool opaque) {
    std::uint8_t* p = f.pixels.data() + 4 * pixel;
    p[3] = opaque ? 255 : std::uint8_t(rng());
    for (int k = 0; k < 3; ++k) p[k] = std::uint8_t(rng() % (p[3] + 1u));
}

struct FrameCase {
    std::string what;
    FramePixmap frame;
};

std::vector<FrameCase> frame_cases() {
    // The fixed seed makes every call return the same frames, so tests that call frame_cases
    // separately work on identical inputs.
    std::mt19937 rng(42);
    std::vector<FrameCase> cases;
    auto random_frame = [&](std::uint32_t w, std::uint32_t h, bool opaque) {
        FramePixmap f = blank(w, h, {0, 0, 0, 0});
        for (std::size_t i = 0; i < std::size_t(w) * h; ++i) put_random(f, i, rng, opaque);
        return f;
    };
    // The cases cover single pixels, one-row and one-column extremes, translucent and opaque
    // noise, and flat colours.
    cases.push_back({"1 x 1", random_frame(1, 1, false)});
    cases.push_back({"1 x 1 transparent", blank(1, 1, {0, 0, 0, 0})});
    cases.push_back({"3 x 5", random_frame(3, 5, false)});
    cases.push_back({"7 x 1", random_frame(7, 1, true)});
    cases.push_back({"1 x 100000", random_frame(1, 100000, false)});
    cases.push_back({"100000 x 1", random_frame(100000, 1, true)});
    cases.push_back({"random 333 x 277", random_frame(333, 277, false)});
    cases.push_back({"random opaque 640 x 480", random_frame(640, 480, true)});
    cases.push_back({"flat white 1920 x 1080", blank(1920, 1080, {255, 255, 255, 255})});
    cases.push_back({"flat translucent 641 x 3", blank(641, 3, {10, 20, 30, 40})});
    // Long runs broken by a few random pixels and rows, rows wider than the
    // deflate window (no matches one row back), and a vertical gradient.
    FramePixmap runs = blank(4000, 300, {0, 128, 255, 255});
    // Scatters 500 random pixels, alternately opaque and translucent, then fills all of row 150
    // with translucent noise.
    for (int i = 0; i < 500; ++i) put_random(runs, rng() % (4000 * 300), rng, i % 2 == 0);
    for (std::size_t x = 0; x < 4000; ++x) put_random(runs, 150 * 4000 + x, rng, false);
    cases.push_back({"long runs", runs});
    // A 9000-pixel row is 36000 bytes plus its filter byte, more than the 32768-byte deflate
    // window.
    FramePixmap wide = blank(9000, 4, {1, 2, 3, 255});
    for (int i = 0; i < 300; ++i) put_random(wide, rng() % (9000 * 4), rng, false);
    cases.push_back({"rows wider than the window", wide});
    FramePixmap gradient = blank(257, 256, {0, 0, 0, 255});
    for (std::uint32_t y = 0; y < 256; ++y) {
        for (std::uint32_t x = 0; x < 257; ++x) {
            std::uint8_t* p = gradient.pixels.data() + (std::size_t(y) * 257 + x) * 4;
            // Red follows the row, green the column and blue their exclusive or; in column 256 the
            // uint8_t casts wrap green back to 0.
            p[0] = std::uint8_t(y);
            p[1] = std::uint8_t(x);
            p[2] = std::uint8_t(x ^ y);
        }
    }
    cases.push_back({"gradient", gradient});
    return cases;
}

TEST(EncodeFramePng, FramesOfEveryShapeRoundTripThroughLibpng) {
    for (const FrameCase& c : frame_cases()) {
        const auto png = encode_frame_png(c.frame);
        ASSERT_TRUE(png.has_value()) << c.what << ": " << png.error();
        const Decoded d = decode(*png);
        ASSERT_EQ(d.width, c.frame.width) << c.what;
        ASSERT_EQ(d.height, c.frame.height) << c.what;
        // The decoder must return the straight-alpha form of each premultiplied frame.
        EXPECT_TRUE(d.pixels == straight_pixels(c.frame)) << c.what;
    }
}

// The same pixels in B, G, R, A order (transparent, translucent and opaque
// pixels, opaque rows and mixed ones) give the same file.
TEST(EncodeFramePng, BothByteOrdersGiveTheSameFile) {
    for (const FrameCase& c : frame_cases()) {
        // Swapping bytes 0 and 2 turns each RGBA pixel into BGRA; once marked Bgra, the frame must
        // encode to the same file byte for byte.
        FramePixmap bgra = c.frame;
        bgra.order = renderer_raster::PixelOrder::Bgra;
        for (std::size_t i = 0; i < bgra.pixels.size(); i += 4) std::swap(bgra.pixels[i], bgra.pixels[i + 2]);
        const auto png = encode_frame_png(c.frame);
        ASSERT_TRUE(png.has_value()) << c.what;
        EXPECT_EQ(encode_frame_png(bgra), png) << c.what;
    }
}

TEST(EncodeFramePng, EveryFilterAndBlockSizeRoundTrips) {
    const std::vector<FrameCase> cases = frame_cases();
    using renderer_raster::PngFilter;
    // Each of the five row filters, with deflate blocks of 1 byte, 777 bytes and 1 MiB, must
    // decode to the same pixels.
    for (const PngFilter filter :
         {PngFilter::None, PngFilter::Sub, PngFilter::Up, PngFilter::Average, PngFilter::Paeth}) {
        for (const std::size_t block : {std::size_t{1}, std::size_t{777}, std::size_t{1} << 20}) {
            renderer_raster::PngSettings settings;
            settings.filter = filter;
            settings.deflate.block_bytes = block;
            for (const FrameCase& c : cases) {
                // One-byte blocks are tried only on frames of at most 200000 bytes, which leaves
                // out the largest cases.
                if (block == 1 && c.frame.pixels.size() > 200000) continue;
                const auto png = renderer_raster::encode_png(c.frame, settings);
                ASSERT_TRUE(png.has_value()) << c.what;
                EXPECT_TRUE(decode(*png).pixels == straight_pixels(c.frame))
                    << c.what << ", filter " << int(filter) << ", block " << block;
            }
        }
    }
}

// The IDAT data of a PNG file, joined.
std::vector<std::uint8_t> idat(const std::vector<std::uint8_t>& png) {
    // Walks the chunks after the 8-byte signature. Each chunk has a 4-byte big-endian length, a
    // 4-byte type, its data and a 4-byte CRC, 12 + n bytes in all. The data of every IDAT chunk is
    // joined into one zlib stream, and the walk stops once fewer than 12 bytes remain.
    std::vector<std::uint8_t> out;
    for (std::size_t at = 8; at + 12 <= png.size();) {
        const std::size_t n = std::size_t(png[at]) << 24 | std::size_t(png[at + 1]) << 16 | std::size_t(png[at + 2]) << 8 | png[at + 3];
        if (std::memcmp(png.data() + at + 4, "IDAT", 4) == 0) out.insert(out.end(), png.begin() + long(at + 8), png.begin() + long(at + 8 + n));
        at += 12 + n;
    }
    return out;
}

TEST(EncodeFramePngInParts, SamePixelsOneCheckedStreamAndAboutTheSameSize) {
    for (const FrameCase& c : frame_cases()) {
        const auto whole = encode_frame_png(c.frame);
        ASSERT_TRUE(whole.has_value()) << c.what;
        // Part counts run from 2 to 1000, which is more parts than rows in many frames;
        // two_threads runs the parts last first and splits them across two threads.
        for (std::size_t parts : {2u, 3u, 8u, 1000u}) {
            const auto png = renderer_raster::encode_frame_png_in_parts(c.frame, parts, raster_test::two_threads);
            ASSERT_TRUE(png.has_value()) << c.what << ", " << parts << " parts";
            const Decoded d = decode(*png);
            ASSERT_EQ(d.width, c.frame.width) << c.what;
            ASSERT_EQ(d.height, c.frame.height) << c.what;
            EXPECT_TRUE(d.pixels == straight_pixels(c.frame)) << c.what << ", " << parts << " parts";
            // libdeflate checks the stream's Adler-32, which libpng may not.
            const std::vector<std::uint8_t> z = idat(*png);
            // The inflated stream must hold one filter byte plus width × 4 bytes per row: for the
            // 3 × 5 frame that is 13 × 5 = 65 bytes.
            std::vector<std::uint8_t> rows((std::size_t(c.frame.width) * 4 + 1) * c.frame.height);
            std::size_t got = 0;
            libdeflate_decompressor* inflater = libdeflate_alloc_decompressor();
            EXPECT_EQ(libdeflate_zlib_decompress(inflater, z.data(), z.size(), rows.data(), rows.size(), &got),
                      LIBDEFLATE_SUCCESS)
                << c.what << ", " << parts << " parts";
            libdeflate_free_decompressor(inflater);
            // An exact size shows that the parts join into one stream with nothing lost or
            // repeated.
            EXPECT_EQ(got, rows.size()) << c.what;
            // Each part costs a block header and the matches it cannot make
            // into the part above; nothing more.
            if (parts <= 8 && c.frame.height >= 256) {
                EXPECT_LE(double(png->size()), 1.02 * double(whole->size()) + 300.0 * double(parts))
                    << c.what << ", " << parts << " parts";
            }
        }
    }
    // Ten bytes cannot hold the 4 × 4 × 4 = 64 that the size calls for, so encoding in parts must
    // fail as well.
    FramePixmap broken = blank(4, 4, {0, 0, 0, 0});
    broken.pixels.resize(10);
    EXPECT_FALSE(renderer_raster::encode_frame_png_in_parts(broken, 4, raster_test::two_threads).has_value());
}

TEST(EncodeFramePng, RejectsInconsistentFrames) {
    FramePixmap frame;
    frame.width = 4;
    frame.height = 4;
    // A pixel buffer that does not match width × height × 4, and a zero width with no pixels, are
    // both rejected.
    frame.pixels.resize(10);
    EXPECT_FALSE(encode_frame_png(frame).has_value());
    frame.width = 0;
    frame.pixels.clear();
    EXPECT_FALSE(encode_frame_png(frame).has_value());
}

}  // namespace

// PNG encoding: a lossless round trip through libpng with the exact
// un-premultiplication.

#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>
#include <png.h>

#include "renderer_raster/png.hpp"
#include "renderer_raster/render.hpp"

namespace {

using renderer_raster::encode_frame_png;
using renderer_raster::FramePixmap;

struct Decoded {
    std::uint32_t width = 0, height = 0;
    int bit_depth = 0, color_type = 0, interlace = 0;
    std::vector<std::uint8_t> pixels;
};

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
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        ADD_FAILURE() << "libpng could not read the file";
        return {};
    }
    png_set_read_fn(png, &reader, [](png_structp p, png_bytep out, png_size_t n) {
        auto* r = static_cast<Reader*>(png_get_io_ptr(p));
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
    for (std::uint32_t y = 0; y < d.height; ++y) rows[y] = d.pixels.data() + std::size_t(y) * d.width * 4;
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return d;
}

std::uint8_t straight(int c, int a) {
    if (a == 255) return std::uint8_t(c);
    if (a == 0) return 0;
    const double v = std::trunc(std::clamp(double(c) / (double(a) / 255.0) + 0.5, 0.0, 255.0));
    return std::uint8_t(v);
}

TEST(EncodeFramePng, RoundTripsWithExactUnpremultiply) {
    // Every (alpha, colour) pair with colour ≤ alpha, plus a few fixed cases.
    FramePixmap frame;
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
    const std::uint8_t fixed[][4] = {{64, 0, 0, 128}, {1, 2, 3, 0}, {255, 128, 0, 255}, {200, 10, 10, 100}};
    for (std::size_t i = 0; i < std::size(fixed); ++i) {
        std::memcpy(frame.pixels.data() + (256 * 256 + i) * 4, fixed[i], 4);
    }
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
    s.fill_color = {0.1f, 0.2f, 0.3f, 1};
    const FramePixmap frame = renderer_raster::render_scene(s, 1);
    const auto png = encode_frame_png(frame);
    ASSERT_TRUE(png.has_value());
    const Decoded d = decode(*png);
    EXPECT_EQ(d.pixels, frame.pixels);  // opaque: unchanged
}

TEST(EncodeFramePng, RejectsInconsistentFrames) {
    FramePixmap frame;
    frame.width = 4;
    frame.height = 4;
    frame.pixels.resize(10);
    EXPECT_FALSE(encode_frame_png(frame).has_value());
    frame.width = 0;
    frame.pixels.clear();
    EXPECT_FALSE(encode_frame_png(frame).has_value());
}

}  // namespace

// PNG and JPEG loading: pixel conversion, format detection, extensions, and
// what is refused (non-regular files, oversized files and images, bad data).

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "image_test_util.hpp"
#include "limits.hpp"

using namespace renderer_core;
using namespace image_test;

namespace {

// Every test starts with an empty image cache, so each load_image below decodes its file rather
// than reusing an entry from an earlier test.
class RasterLoad : public ::testing::Test {
protected:
    void SetUp() override { clear_image_cache(); }
    TempDir dir;
};

// Checks each channel on its own so that a failure names the pixel and the channel; tolerance is
// in levels, so a tolerance of 1 accepts 127 to 129 for an expected 128.
void expect_near(Rgba actual, Rgba expected, int tolerance, const std::string& where) {
    for (int c = 0; c < 4; ++c)
        EXPECT_NEAR(actual[c], expected[c], tolerance) << where << " channel " << c;
}

TEST_F(RasterLoad, PngVariantsDecodeToPremultipliedRgba8) {
    struct Case {
        const char* file;
        std::uint32_t width, height;
        // Entry i is the pixel at x = i % width, y = i / width: in the 2 x 2 rgba8 case, entry 2
        // is (0, 1), the opaque (10, 20, 30).
        std::vector<Rgba> pixels;  // row-major
        int tolerance;
    };
    const Case cases[] = {
        // (255, 128, 0, 128) premultiplies to (128, 64, 0, 128); alpha 0 clears the colour.
        {"rgba8.png", 2, 2, {{128, 64, 0, 128}, {0, 0, 0, 0}, {10, 20, 30, 255}, {255, 255, 255, 255}}, 0},
        // 16 bits per channel scale to 8; no alpha becomes opaque.
        {"rgb16.png", 2, 1, {{255, 128, 0, 255}, {18, 254, 1, 255}}, 1},
        // Gray + alpha at 16 bits: gray 128, alpha 128 -> 64 premultiplied.
        {"graya16.png", 1, 1, {{64, 64, 64, 128}}, 1},
        // Palette with tRNS: opaque red, half green, transparent blue.
        {"palette_trns.png", 3, 1, {{255, 0, 0, 255}, {0, 128, 0, 128}, {0, 0, 0, 0}}, 0},
        // 1-bit gray expands to 0 / 255.
        {"gray1.png", 8, 1,
         {{255, 255, 255, 255}, {0, 0, 0, 255}, {255, 255, 255, 255}, {255, 255, 255, 255},
          {0, 0, 0, 255}, {0, 0, 0, 255}, {0, 0, 0, 255}, {0, 0, 0, 255}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        ImageResourcePtr image = load_image(fixture(c.file));
        const RasterContent* raster = raster_of(image);
        ASSERT_NE(raster, nullptr);
        EXPECT_EQ(raster->image.width, c.width);
        EXPECT_EQ(raster->image.height, c.height);
        // Asserted rather than expected because the pixel reads below assume four bytes per pixel;
        // a short buffer ends the test before any of them run.
        ASSERT_EQ(raster->image.stored_bytes(), std::size_t{c.width} * c.height * 4);
        // A raster has no layer list at all, not an empty one, and its float size equals its pixel
        // counts.
        EXPECT_FALSE(image->layer_names.has_value());
        EXPECT_EQ(image->size.width, static_cast<float>(c.width));
        EXPECT_EQ(image->size.height, static_cast<float>(c.height));
        for (std::uint32_t i = 0; i < c.pixels.size(); ++i)
            expect_near(pixel(raster->image, i % c.width, i / c.width), c.pixels[i], c.tolerance,
                        "pixel " + std::to_string(i));
    }
}

// Flat-colour 8 x 4 JPEGs are made on the fly: one component of gray 200 expands to (200, 200,
// 200), every pixel comes out opaque, and 3 levels absorb the lossy coding.
TEST_F(RasterLoad, GrayAndRgbJpegDecodeOpaque) {
    struct Case {
        const char* name;
        int components;
        std::array<std::uint8_t, 3> colour;
        Rgba expected;
    };
    const Case cases[] = {
        {"gray.jpg", 1, {200, 0, 0}, {200, 200, 200, 255}},
        {"rgb.jpeg", 3, {200, 50, 30}, {200, 50, 30, 255}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_bytes(dir.file(c.name), make_jpeg(8, 4, c.components, c.colour));
        ImageResourcePtr image = load_image(dir.file(c.name));
        const RasterContent* raster = raster_of(image);
        ASSERT_NE(raster, nullptr);
        EXPECT_EQ(raster->image.width, 8u);
        EXPECT_EQ(raster->image.height, 4u);
        ASSERT_EQ(raster->image.stored_bytes(), 8u * 4u * 4u);
        for (std::uint32_t y = 0; y < 4; ++y)
            for (std::uint32_t x = 0; x < 8; ++x) expect_near(pixel(raster->image, x, y), c.expected, 3, c.name);
    }
}

// The name's last extension, lower-cased, must be an image extension, as png, jpg and jpeg are;
// the bytes then choose PNG or JPEG, so swapped contents load while GIF bytes under .png do not.
TEST_F(RasterLoad, ExtensionChoosesTheDecoderFamilyAndContentTheFormat) {
    const Bytes png = fixture_bytes("rgba8.png");
    const Bytes jpeg = make_jpeg(2, 2, 3, {1, 2, 3});
    const Bytes gif = as_bytes(std::string_view("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 13));
    struct Case {
        const char* name;
        const Bytes* bytes;
        bool loads;
    };
    const Case cases[] = {
        {"Photo.JPG", &jpeg, true},      // extensions are lower-cased
        {"mixed.PnG", &png, true},
        {"png-inside.jpg", &png, true},  // the content decides the format
        {"jpeg-inside.png", &jpeg, true},
        {"gif-inside.png", &gif, false},
        {"noextension", &png, false},
        {".png", &png, false},           // a leading dot is no extension
        {"a.png.bak", &png, false},
        {"archive.tar", &png, false},
        {"dots.in.name.jpeg", &jpeg, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_bytes(dir.file(c.name), *c.bytes);
        EXPECT_EQ(load_image(dir.file(c.name)) != nullptr, c.loads);
    }
}

// On POSIX the backslash is an ordinary byte of a file name, so this file exists and holds a good
// PNG; the null comes from the name alone.
TEST_F(RasterLoad, BackslashSeparatesComponentsForTheExtension) {
    // The last component of "x.y\.png" is ".png", which has no extension.
    write_bytes(dir.file("x.y\\.png"), fixture_bytes("rgba8.png"));
    EXPECT_EQ(load_image(dir.file("x.y\\.png")), nullptr);
}

TEST_F(RasterLoad, CorruptDataGivesNothing) {
    const Bytes png = fixture_bytes("rgba8.png");
    // Only the first 45 bytes are kept, so the stream stops part way.
    Bytes truncated(png.begin(), png.begin() + 45);
    Bytes bad_crc = png;
    bad_crc[30] ^= 0xFF;  // inside IHDR/IDAT: a critical chunk's CRC fails
    // A real PNG signature followed by text, so the format is recognised and only decoding can
    // refuse it; the explicit lengths keep the bytes exact.
    Bytes png_garbage = as_bytes(std::string_view("\x89PNG\r\n\x1a\n garbage garbage garbage", 32));
    Bytes jpeg_garbage = as_bytes(std::string_view("\xFF\xD8\xFF\xE0 not really a jpeg at all", 30));
    const std::pair<const char*, Bytes> cases[] = {
        {"truncated.png", truncated}, {"bad-crc.png", bad_crc}, {"garbage.png", png_garbage},
        {"garbage.jpg", jpeg_garbage}, {"empty.png", {}},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        write_bytes(dir.file(name), bytes);
        EXPECT_EQ(load_image(dir.file(name)), nullptr);
    }
}

// A directory, a FIFO, a /dev path and a missing file all give null, while a symlink to a regular
// file is followed.
TEST_F(RasterLoad, OnlyRegularFilesAreRead) {
    std::filesystem::create_directory(dir.path() / "folder.png");
    EXPECT_EQ(load_image(dir.file("folder.png")), nullptr);

    // A FIFO would block a plain open until a writer comes; it is refused at once.
    ASSERT_EQ(mkfifo(dir.file("pipe.png").c_str(), 0600), 0);
    // Bounds the refusal in time: a load that waited for a FIFO writer would take over 5 seconds
    // or never return.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(load_image(dir.file("pipe.png")), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

    EXPECT_EQ(load_image("/dev/zero.png"), nullptr);
    EXPECT_EQ(load_image(dir.file("missing.png")), nullptr);

    // A link to a regular file is fine.
    write_bytes(dir.file("real.png"), fixture_bytes("rgba8.png"));
    std::filesystem::create_symlink(dir.file("real.png"), dir.file("link.png"));
    EXPECT_NE(load_image(dir.file("link.png")), nullptr);
}

TEST_F(RasterLoad, PathWithNulIsRefused) {
    write_bytes(dir.file("a.png"), fixture_bytes("rgba8.png"));
    // The length 5 keeps the NUL inside the string; a reader that stopped at it would see a.png,
    // which the last load shows is a good file.
    std::string with_nul = dir.file("a.png") + std::string("\0.jpg", 5);
    EXPECT_EQ(load_image(with_nul), nullptr);
    EXPECT_FALSE(image_size(with_nul).has_value());
    EXPECT_NE(load_image(dir.file("a.png")), nullptr);
}

TEST_F(RasterLoad, FileOverTheSizeCapIsRefused) {
    // Sparse: costs no disk space.
    const std::string path = dir.file("huge.png");
    write_bytes(path, fixture_bytes("rgba8.png"));
    // Grows the file one byte past kMaxFileBytes, as a hole after the PNG data: the start still
    // decodes, so only the length can cause the refusal.
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(image_detail::kMaxFileBytes + 1)), 0);
    EXPECT_EQ(load_image(path), nullptr);
}

TEST_F(RasterLoad, ImageOverThePixelCapIsRefused) {
    // 16384 x 8193 one-bit pixels: a small file that would decode to 512 MiB.
    const std::uint32_t width = 16384, height = image_detail::kMaxDecodedPixels / width + 1;
    write_gray1_png(dir.file("wide.png"), width, height);
    EXPECT_EQ(load_image(dir.file("wide.png")), nullptr);
    // The same writer at 2 rows loads, so the wide refusal comes from the pixel count and not from
    // the file that the writer produces.
    write_gray1_png(dir.file("narrow.png"), width, 2);  // the same writer, under the cap
    EXPECT_NE(load_image(dir.file("narrow.png")), nullptr);

    // A JPEG header claiming 60000 x 60000 pixels.
    Bytes jpeg = make_jpeg(8, 8, 3, {9, 9, 9});
    const std::uint8_t sof0[] = {0xFF, 0xC0};
    auto sof = std::search(jpeg.begin(), jpeg.end(), std::begin(sof0), std::end(sof0));
    ASSERT_NE(sof, jpeg.end());
    std::size_t at = static_cast<std::size_t>(sof - jpeg.begin()) + 5;  // marker, length, precision
    // In SOF0, height and then width follow the precision byte as big-endian 16-bit numbers; EA 60
    // is 60000, so the header claims 3.6 billion pixels over only 8 x 8 of data.
    jpeg[at] = 0xEA, jpeg[at + 1] = 0x60, jpeg[at + 2] = 0xEA, jpeg[at + 3] = 0x60;
    write_bytes(dir.file("claims-huge.jpg"), jpeg);
    EXPECT_EQ(load_image(dir.file("claims-huge.jpg")), nullptr);
}

// For a raster image, image_size gives its pixel counts, image_layer_names gives an empty list as
// it does for a missing file, and load_svg_layer gives null.
TEST_F(RasterLoad, RasterImagesHaveNoLayerNamesAndTheirPixelSize) {
    write_bytes(dir.file("a.png"), fixture_bytes("palette_trns.png"));
    std::optional<ImageSize> size = image_size(dir.file("a.png"));
    ASSERT_TRUE(size.has_value());
    EXPECT_EQ(size->width, 3.0f);
    EXPECT_EQ(size->height, 1.0f);
    EXPECT_TRUE(image_layer_names(dir.file("a.png")).empty_list());
    EXPECT_TRUE(image_layer_names(dir.file("missing.png")).empty_list());
    EXPECT_FALSE(image_size(dir.file("missing.png")).has_value());
    EXPECT_EQ(load_svg_layer(dir.file("a.png"), "any"), nullptr);
}

}  // namespace

// Raster images larger than one tile: how they are cut, and that every tile,
// with the pixel it keeps of each neighbour, holds the decoded pixels.

#include <gtest/gtest.h>

#include "image_test_util.hpp"

using namespace renderer_core;
using namespace image_test;

namespace {

class RasterTiles : public ::testing::Test {
protected:
    void SetUp() override { clear_image_cache(); }
    TempDir dir;
};

// Straight RGBA at (x, y): every channel changes from pixel to pixel, and
// one pixel in seven is translucent.
Rgba straight(std::uint32_t x, std::uint32_t y) {
    return {int(x % 251), int((x / 7 + y * 31) % 256), int((x * 13 + y * 17) % 256), x % 7 == 0 ? 100 : 255};
}

// The stored B, G, R, A bytes of that pixel after premultiplying.
std::array<std::uint8_t, 4> stored(std::uint32_t x, std::uint32_t y) {
    const Rgba c = straight(x, y);
    auto pre = [&](int v) { return std::uint8_t(v * c[3] / 255); };
    return {pre(c[2]), pre(c[1]), pre(c[0]), std::uint8_t(c[3])};
}

// Where tile pixels differ from `expected(x, y)` (B, G, R, A), or the tiles
// do not cover the image as cut every kRasterTileSide pixels with one pixel of
// each neighbour kept.
template <typename Expected>
std::string tile_faults(const RasterImage& image, Expected expected) {
    const std::uint32_t side = kRasterTileSide;
    const std::uint32_t columns = (image.width + side - 1) / side, rows = (image.height + side - 1) / side;
    if (image.tiles.size() != std::size_t(columns) * rows) return "tile count " + std::to_string(image.tiles.size());
    for (std::size_t i = 0; i < image.tiles.size(); ++i) {
        const RasterTile& t = image.tiles[i];
        const std::uint32_t x = std::uint32_t(i % columns) * side, y = std::uint32_t(i / columns) * side;
        const std::uint32_t right = std::min(image.width, x + side), bottom = std::min(image.height, y + side);
        const std::uint32_t sx = x == 0 ? 0 : x - 1, sy = y == 0 ? 0 : y - 1;
        const std::uint32_t sr = right == image.width ? right : right + 1;
        const std::uint32_t sb = bottom == image.height ? bottom : bottom + 1;
        const std::string where = "tile " + std::to_string(i);
        if (t.x != x || t.y != y || t.width != right - x || t.height != bottom - y) return where + ": cell";
        if (t.stored_x != sx || t.stored_y != sy || t.stored_width != sr - sx || t.stored_height != sb - sy)
            return where + ": stored part";
        if (t.pixels.size() != std::size_t(t.stored_width) * t.stored_height * 4) return where + ": pixel bytes";
        for (std::uint32_t py = 0; py < t.stored_height; ++py) {
            for (std::uint32_t px = 0; px < t.stored_width; ++px) {
                const std::uint8_t* p = t.pixels.data() + (std::size_t(py) * t.stored_width + px) * 4;
                const auto want = expected(sx + px, sy + py);
                if (!std::equal(want.begin(), want.end(), p)) {
                    return where + ": pixel (" + std::to_string(sx + px) + ", " + std::to_string(sy + py) + ")";
                }
            }
        }
    }
    return "";
}

TEST_F(RasterTiles, PngBeyondOneTileIsCutKeepingOnePixelOfEachNeighbour) {
    struct Case {
        std::uint32_t width, height;
        bool interlaced;
    };
    const Case cases[] = {
        {40000, 3, false}, {3, 40000, false}, {40000, 3, true}, {3, 40000, true},
        {kRasterTileSide + 1, 2, true},  // the second tile one pixel wide
        {kRasterTileSide, 2, false},     // still one tile
    };
    for (const Case& c : cases) {
        const std::string name = std::to_string(c.width) + "x" + std::to_string(c.height) +
                                 (c.interlaced ? "-interlaced" : "") + ".png";
        SCOPED_TRACE(name);
        write_rgba_png(dir.file(name), c.width, c.height, c.interlaced, straight);
        const RasterContent* raster = raster_of(load_image(dir.file(name)));
        ASSERT_NE(raster, nullptr);
        EXPECT_EQ(raster->image.width, c.width);
        EXPECT_EQ(raster->image.height, c.height);
        EXPECT_EQ(tile_faults(raster->image, stored), "");
        // Each pixel as the tile whose cell holds it has it.
        for (const auto& [x, y] : {std::pair{c.width - 1, c.height - 1}, {c.width / 2, c.height / 2}}) {
            const std::uint8_t* p = raster->image.pixel(x, y);
            EXPECT_TRUE(std::equal(p, p + 4, stored(x, y).begin())) << x << ", " << y;
        }
    }
}

TEST_F(RasterTiles, JpegBeyondOneTileHoldsTheWholeDecodedImage) {
    const int width = 40000, height = 16;
    const Bytes jpeg = make_rgb_jpeg(width, height, [](int x, int y) { return straight(x, y); });
    const Bytes whole = decode_jpeg_bgra(jpeg, width, height);
    write_bytes(dir.file("wide.jpg"), jpeg);
    const RasterContent* raster = raster_of(load_image(dir.file("wide.jpg")));
    ASSERT_NE(raster, nullptr);
    EXPECT_EQ(tile_faults(raster->image, [&](std::uint32_t x, std::uint32_t y) {
                  const std::uint8_t* p = whole.data() + (std::size_t(y) * width + x) * 4;
                  return std::array<std::uint8_t, 4>{p[0], p[1], p[2], p[3]};
              }),
              "");
}

}  // namespace

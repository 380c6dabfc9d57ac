// Raster images wider or taller than cairo's largest surface, in PNG frames
// and on PDF pages (rasterised by poppler at one pixel per point): scaled
// into a small box, and at one pixel per pixel through a clip across the
// seam of two tiles, each looks like the same picture made from a small
// image.

#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>

#include "../../renderer_pdf/tests/pdf/pdf_test_util.hpp"
#include "renderer_core/image_cache.hpp"
#include "renderer_core/resources.hpp"
#include "renderer_raster/png.hpp"
#include "renderer_raster/render.hpp"

namespace {

using namespace pdf_test;
using Rgb = std::array<int, 3>;
using renderer_raster::FramePixmap;

constexpr std::uint32_t kLong = 40000;  // the long side of the large images
constexpr std::uint32_t kShort = 8;
constexpr std::uint32_t kBlock = 125;  // image pixels per frame pixel in the small box
constexpr std::uint32_t kBlocks = kLong / kBlock;
constexpr std::uint32_t kSeam = renderer_core::kRasterTileSide;
constexpr std::uint32_t kSmoothRows = kShort / 2;
constexpr double kPi = 3.14159265358979323846;

// Straight colour at (along, across). The first half of the rows changes
// slowly along the long side, so that poppler, which draws an image a pixel
// or so off where it lies far from the image's origin, still shows the same
// colours. In the other half red cycles through five values from pixel to
// pixel, so that a tile drawn one pixel out of place shows in the PNG frame;
// a block shrunk to one pixel, by its mean or by its middle pixel, gives the
// same red.
Rgb colour_at(std::uint32_t along, std::uint32_t across) {
    static constexpr int cycle[5] = {0, 200, 100, 50, 150};
    const double a = along;
    const int red = across < kSmoothRows ? int(std::lround(128 + 90 * std::sin(2 * kPi * a / 37000 + 1)))
                                         : cycle[along % 5];
    return {red, int(std::lround(128 + 90 * std::sin(2 * kPi * a / 23000))),
            int(std::lround(128 + 90 * std::cos(2 * kPi * a / 29000)))};
}

// A block of the large image as one pixel.
Rgb block_colour(std::uint32_t block, std::uint32_t across) {
    return colour_at(block * kBlock + kBlock / 2, across);
}

using Paint = std::function<Rgb(std::uint32_t along, std::uint32_t across)>;

class WideImages : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ::setenv("FONTCONFIG_FILE", QS_FIXTURES_DIR "/fonts.conf", 1);
        Resources::init();
    }
    void SetUp() override { clear_image_cache(); }

    // A PNG of `length` × kShort pixels (kShort × `length` when tall), every
    // pixel of opacity `alpha`.
    std::string write_png(const std::string& name, bool tall, int alpha, std::uint32_t length, const Paint& paint) {
        FramePixmap f;
        f.width = tall ? kShort : length;
        f.height = tall ? length : kShort;
        f.pixels.resize(std::size_t(f.width) * f.height * 4);
        for (std::uint32_t y = 0; y < f.height; ++y) {
            for (std::uint32_t x = 0; x < f.width; ++x) {
                const Rgb c = tall ? paint(y, x) : paint(x, y);
                std::uint8_t* p = f.pixels.data() + (std::size_t(y) * f.width + x) * 4;
                for (int i = 0; i < 3; ++i) p[i] = std::uint8_t(c[std::size_t(i)] * alpha / 255);  // premultiplied
                p[3] = std::uint8_t(alpha);
            }
        }
        const auto png = renderer_raster::encode_frame_png(f);
        EXPECT_TRUE(png) << png.error();
        return dir.write(name, png ? *png : std::vector<std::uint8_t>{}).string();
    }

    WorkDir dir;
};

// A rectangle given along and across the long side.
struct Span2 {
    double along, across, length, breadth;
};

SceneNode placed(bool tall, const std::string& path, const Span2& r) {
    return tall ? image(r.across, r.along, r.breadth, r.length, path)
                : image(r.along, r.across, r.length, r.breadth, path);
}

// The image scaled into a box of kBlocks × kShort; and through two windows
// of kWindow × kShort, one to one: from its pixel `window_from` on, and half
// a pixel further on, where filtering mixes every two neighbours.
constexpr Span2 kBox{10, 10, kBlocks, kShort};
constexpr Span2 kWindow{10, 40, 240, kShort};
constexpr Span2 kHalfWindow{10, 60, 240, kShort};

GroupNode window(bool tall, const Span2& w, const std::string& path, double length, double from) {
    GroupNode clip = tall ? group(w.across, w.along, kShort, 2 * w.length, {})
                          : group(w.along, w.across, 2 * w.length, kShort, {});
    (tall ? clip.clip_h : clip.clip_w) = 0.5;
    clip.children = {placed(tall, path, {-from, 0, length, kShort})};
    return clip;
}

Scene picture(bool tall, const std::string& scaled, const std::string& windowed, double windowed_length,
              double window_from) {
    const double side = kBox.along + kBox.length + 10;
    return scene(tall ? 80 : side, tall ? side : 80, white,
                 {placed(tall, scaled, kBox), node(window(tall, kWindow, windowed, windowed_length, window_from)),
                  node(window(tall, kHalfWindow, windowed, windowed_length, window_from + 0.5))});
}

struct Picture {
    std::function<Rgb(int x, int y)> at;
    bool tall;
};

// Pixels of the area where the pictures differ by more than `tolerance` in
// a channel.
std::string differences(const Picture& got, const Picture& want, const Span2& area, int tolerance) {
    std::string out;
    int total = 0;
    for (int along = int(area.along); along < int(area.along + area.length); ++along) {
        for (int across = int(area.across); across < int(area.across + area.breadth); ++across) {
            const int x = got.tall ? across : along, y = got.tall ? along : across;
            const Rgb g = got.at(x, y), w = want.at(x, y);
            bool off = false;
            for (std::size_t c = 0; c < 3; ++c) off = off || std::abs(g[c] - w[c]) > tolerance;
            if (off && total++ < 8) {
                out += "(" + std::to_string(x) + ", " + std::to_string(y) + "): " + std::to_string(g[0]) + " " +
                       std::to_string(g[1]) + " " + std::to_string(g[2]) + " for " + std::to_string(w[0]) + " " +
                       std::to_string(w[1]) + " " + std::to_string(w[2]) + "\n";
            }
        }
    }
    return total == 0 ? "" : std::to_string(total) + " pixels differ:\n" + out;
}

Picture of(const FramePixmap& f, bool tall) {
    return {[&f](int x, int y) {
                const std::uint8_t* p = f.pixels.data() + (std::size_t(y) * f.width + std::size_t(x)) * 4;
                return Rgb{p[0], p[1], p[2]};
            },
            tall};
}

Picture of(const Raster& r, bool tall) {
    return {[&r](int x, int y) { return r.rgb(x, y); }, tall};
}

TEST_F(WideImages, DrawLikeTheSamePictureFromASmallImage) {
    struct Case {
        bool tall;
        int alpha;
    };
    for (const Case c : {Case{false, 255}, Case{true, 255}, Case{false, 160}, Case{true, 160}}) {
        const std::string name = std::string(c.tall ? "8x40000" : "40000x8") + "-alpha" + std::to_string(c.alpha);
        SCOPED_TRACE(name);
        const std::string large = write_png(name + "-large.png", c.tall, c.alpha, kLong, colour_at);
        // One pixel per block; and the pixels around the seam, reaching past
        // the window on both sides.
        const std::string blocks = write_png(name + "-blocks.png", c.tall, c.alpha, kBlocks, block_colour);
        constexpr std::uint32_t kCrop = std::uint32_t(kWindow.length) + 40;
        const std::uint32_t crop_from = kSeam - kCrop / 2;
        const std::string crop = write_png(name + "-crop.png", c.tall, c.alpha, kCrop,
                                           [&](std::uint32_t along, std::uint32_t across) {
                                               return colour_at(crop_from + along, across);
                                           });
        const double window_from = kSeam - kWindow.length / 2;  // the seam in the middle of the window
        const Scene from_large = picture(c.tall, large, large, kLong, window_from);
        const Scene from_small = picture(c.tall, blocks, crop, kCrop, window_from - crop_from);

        const FramePixmap frame = renderer_raster::render_scene(from_large, 1.0f);
        const FramePixmap frame_reference = renderer_raster::render_scene(from_small, 1.0f);
        const auto pdf = dir.write(name + ".pdf", render_ok({from_large}));
        expect_valid(pdf);
        const auto page = rasterise(dir, pdf);
        const auto page_reference = rasterise(dir, dir.write(name + "-small.pdf", render_ok({from_small})));
        ASSERT_TRUE(page && page_reference);

        const std::pair<const char*, Span2> regions[] = {
            {"scaled", kBox}, {"one to one", kWindow}, {"one to one, half a pixel on", kHalfWindow}};
        for (const auto& [where, r] : regions) {
            EXPECT_EQ(differences(of(frame, c.tall), of(frame_reference, c.tall), r, 2), "") << "PNG frame, " << where;
            // A viewer may draw the device pixel that a seam falls in from
            // both tiles (poppler does, as for any two images that meet),
            // which shows only where they are translucent. poppler also draws
            // an image up to a pixel off, more so far from the image's
            // origin, and blurs neighbouring pixels a little: on the page the
            // smooth rows are compared, away from the others and from the
            // ends.
            if (c.alpha != 255) continue;
            EXPECT_EQ(differences(of(*page, c.tall), of(*page_reference, c.tall),
                                  {r.along + 1, r.across + 1, r.length - 2, kSmoothRows - 2}, 6),
                      "")
                << "PDF page, " << where;
        }
        // The large image is drawn at all, not left out like the page around it.
        const int x = c.tall ? 12 : 40, y = c.tall ? 40 : 12;
        EXPECT_NE(of(frame, c.tall).at(x, y), (Rgb{255, 255, 255}));
        EXPECT_NE(page->rgb(x, y), (Rgb{255, 255, 255}));
    }
}

// Pixels of a page rasterised at `dpi` by pdftoppm (poppler) or pdftocairo
// (cairo), through a crop of the page given in points.
std::optional<Raster> rasterise_with(const WorkDir& dir, const std::filesystem::path& pdf, bool cairo,
                                     const std::string& dpi) {
    const auto stem = dir.path((cairo ? "cairo-" : "poppler-") + dpi);
    const std::string command = cairo ? "pdftocairo -png -singlefile -r " : "pdftoppm -singlefile -r ";
    const CommandResult r = run(command + dpi + " " + quoted(pdf) + " " + quoted(stem));
    EXPECT_EQ(r.status, 0) << r.output;
    if (!cairo) return read_pnm(stem.string() + ".ppm");
    clear_image_cache();
    const auto png = load_image(stem.string() + ".png");
    if (!png) return std::nullopt;
    const RasterImage& image = std::get<RasterContent>(png->content).image;
    Raster out;
    out.width = int(image.width);
    out.height = int(image.height);
    out.channels = 3;
    for (std::uint32_t y = 0; y < image.height; ++y)
        for (std::uint32_t x = 0; x < image.width; ++x) {
            const std::uint8_t* p = image.pixel(x, y);
            out.data.insert(out.data.end(), {p[2], p[1], p[0]});
        }
    return out;
}

// An image of one colour across tile seams shows that colour in every
// device pixel, at every zoom: scaled a hundredfold and tenfold down, and
// one to one, in poppler and in cairo at any resolution; opaque, and at
// half and near full opacity over the white page.
TEST_F(WideImages, TilesShowNoSeamInViewers) {
    constexpr std::uint32_t kAcross = 64;
    struct Case {
        bool tall;
        int alpha;
        Rgb colour;  // on the page
    };
    for (const Case c : {Case{false, 255, {0, 0, 254}}, Case{true, 255, {0, 0, 254}}, Case{false, 128, {127, 127, 254}},
                         Case{true, 128, {127, 127, 254}}, Case{false, 220, {35, 35, 254}}}) {
        const bool tall = c.tall;
        const std::string name = std::string(tall ? "tall" : "wide") + "-alpha" + std::to_string(c.alpha);
        SCOPED_TRACE(name);
        FramePixmap f;
        f.width = tall ? kAcross : kLong;
        f.height = tall ? kLong : kAcross;
        f.pixels.resize(std::size_t(f.width) * f.height * 4);
        for (std::size_t i = 0; i < f.pixels.size(); i += 4) {
            // Premultiplied.
            f.pixels[i + 2] = std::uint8_t(254 * c.alpha / 255), f.pixels[i + 3] = std::uint8_t(c.alpha);
        }
        const auto encoded = renderer_raster::encode_frame_png(f);
        ASSERT_TRUE(encoded) << encoded.error();
        const std::string path = dir.write(name + ".png", *encoded).string();

        // Along the long side: the image a hundredfold down in a 400-point
        // box; then through 400-point windows at a tenth and at one point a
        // pixel, each with a seam 200 points in.
        const Span2 scaled{10, 10, 400, 40};
        const Span2 tenth{10, 60, 400, 32};
        const Span2 one{10, 100, 400, 32};
        auto windowed = [&](const Span2& w, double points_per_pixel) {
            GroupNode clip = tall ? group(w.across, w.along, w.breadth, 2 * w.length, {})
                                  : group(w.along, w.across, 2 * w.length, w.breadth, {});
            (tall ? clip.clip_h : clip.clip_w) = 0.5;
            clip.children = {placed(tall, path,
                                    {200 - kSeam * points_per_pixel, 0, kLong * points_per_pixel, w.breadth})};
            return node(std::move(clip));
        };
        const Scene page = scene(tall ? 150 : 420, tall ? 420 : 150, white,
                                 {placed(tall, path, scaled), windowed(tenth, 0.1), windowed(one, 1)});
        const auto pdf = dir.write(name + ".pdf", render_ok({page}));
        expect_valid(pdf);
        for (const bool cairo : {false, true}) {
            // Common resolutions, and odd ones where no grid of whole device
            // pixels lines up with the page: 96 dpi at 110 % and 133 %.
            for (const char* dpi : {"36", "50", "75", "96", "100", "105.6", "133.3", "144", "150", "200", "288", "300"}) {
                SCOPED_TRACE(std::string(cairo ? "pdftocairo" : "pdftoppm") + " at " + dpi + " dpi");
                const auto raster = rasterise_with(dir, pdf, cairo, dpi);
                ASSERT_TRUE(raster);
                const double k = std::stod(dpi) / 72.0;
                for (const Span2& r : {scaled, tenth, one}) {
                    // The box in device pixels, less two at each edge.
                    const Span2 device{std::ceil(r.along * k) + 2, std::ceil(r.across * k) + 2,
                                       std::floor(r.length * k) - 4, std::floor(r.breadth * k) - 4};
                    EXPECT_EQ(differences(of(*raster, tall), {[&](int, int) { return c.colour; }, tall}, device, 3), "")
                        << "box at " << r.along << ", " << r.across;
                }
            }
        }
    }
}

}  // namespace

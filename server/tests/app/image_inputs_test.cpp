// Hostile and extreme images through the program: each must leave the
// process running, the other nodes drawn and the command's result intact.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "common/hostile_svgs.hpp"
#include "common/json_document.hpp"
#include "renderer_core/image_cache.hpp"
#include "../common/program.hpp"
#include "common/checking_build.hpp"
#include "support/child_run.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

using program_test::run_program;
using program_test::kServer;
using program_test::run_server;

void run_python(const std::string& script, std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"-c", script});
    auto r = run_program("/usr/bin/python3", args);
    ASSERT_EQ(r.status.code, 0) << r.err;
}

using test_common::json_string;

struct ImageNode {
    std::string path;
    double alpha = 1;
};

// A 100 × 100 white scene: the image nodes over the whole frame, then a red
// square at (60, 60)-(90, 90) drawn after them.
std::string scene_with_images(const std::vector<ImageNode>& images, int frames = 1) {
    std::string children, nodes;
    int id = 1;
    for (const ImageNode& image : images) {
        children += std::to_string(id) + ",";
        nodes += R"({"id":)" + std::to_string(id++) + R"(,"kind":"image","x":0,"y":0,"width":100,"height":100,)"
                 R"("z_level":0,"alpha":)" + std::to_string(image.alpha) + R"(,"path":)" + json_string(image.path) +
                 R"(,"keep_aspect":false},)";
    }
    children += std::to_string(id);
    nodes += R"({"id":)" + std::to_string(id) + R"(,"kind":"rect","x":60,"y":60,"width":30,"height":30,"z_level":1,)"
             R"("fill_color":"#ff0000","stroke_color":null,"stroke_width":0,"alpha":1})";
    return R"({"scene":{"name":"S","frames":)" + std::to_string(frames) +
           R"(,"fill_color":"#ffffff","width":100,"height":100,"children":[)" + children + R"(]},"nodes":[)" + nodes +
           "]}";
}

// (r, g, b, a) of a pixel of a PNG, through the program's own decoder.
std::array<int, 4> png_pixel(const fs::path& png, std::uint32_t x, std::uint32_t y) {
    renderer_core::clear_image_cache();
    auto image = renderer_core::load_image(png.string());
    if (!image) return {-1, -1, -1, -1};
    const auto& raster = std::get<renderer_core::RasterContent>(image->content).image;
    const std::uint8_t* p = raster.pixel(x, y);
    return {p[2], p[1], p[0], p[3]};
}

bool is_pdf(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::string head(5, '\0');
    in.read(head.data(), 5);
    return head == "%PDF-";
}

class ImageInputs : public ::testing::Test {
protected:
    void SetUp() override { dir_ = *support::create_temp_dir("quillspar-image-inputs-"); }
    void TearDown() override { support::remove_tree_quietly(dir_); }

    fs::path write(const std::string& name, const std::string& content) {
        std::ofstream(dir_ / name, std::ios::binary) << content;
        return dir_ / name;
    }

    // Renders the document to a PNG and a PDF; both must succeed with the
    // red square drawn. Returns what both runs printed.
    std::string render_both(const std::string& doc) {
        const fs::path anim = write("anim.json", doc);
        auto png = run_server({"render-png", anim.string(), (dir_ / "png").string()});
        EXPECT_EQ(png.status.code, 0) << png.status.describe() << "\n" << png.out << png.err;
        EXPECT_EQ(png_pixel(dir_ / "png" / "frame0.png", 75, 75), (std::array<int, 4>{255, 0, 0, 255}));
        auto pdf = run_server({"render-pdf", anim.string(), (dir_ / "out.pdf").string()});
        EXPECT_EQ(pdf.status.code, 0) << pdf.status.describe() << "\n" << pdf.out << pdf.err;
        EXPECT_TRUE(is_pdf(dir_ / "out.pdf"));
        return png.out + png.err + pdf.out + pdf.err;
    }

    fs::path dir_;
};

// librsvg aborts the process on text laid out at about 2e6 units; such a
// document is refused before it reaches librsvg, however the size is given.
TEST_F(ImageInputs, HugeSvgFontSizesAreRefusedWithAWarning) {
    const std::string cases[] = {
        R"(<svg xmlns="http://www.w3.org/2000/svg" width="100" height="100"><text font-size="2e6" y="50">Huge</text></svg>)",
        R"(<svg xmlns="http://www.w3.org/2000/svg" width="100" height="100"><g font-size="1000"><text font-size="2000em" y="50">Huge</text></g></svg>)",
        R"(<svg xmlns="http://www.w3.org/2000/svg" width="100" height="100"><style>.t { font: bold 3e6px serif }</style><text class="t" y="50">Huge</text></svg>)",
        R"(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" width="100" height="100"><defs><text id="t" y="50">Huge</text></defs><g style="font-size:3e4in"><use xlink:href="#t"/></g></svg>)",
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const fs::path svg = write("huge" + std::to_string(i) + ".svg", cases[i]);
        const std::string printed = render_both(scene_with_images({{svg.string()}}));
        EXPECT_NE(printed.find("WARN"), std::string::npos) << printed;
        EXPECT_NE(printed.find("image not loaded: SVG refused"), std::string::npos) << printed;
        EXPECT_NE(printed.find(svg.string()), std::string::npos) << printed;
    }
}

std::string numbers(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += i ? " 1" : "1";
    return out;
}

// librsvg 2.54 aborts the process on each feConvolveMatrix case and spends
// minutes a frame on octaves it cannot read as a plain count; such documents
// are refused before librsvg sees them, and the rest of the frame draws. A
// filter within the bounds, and a plain count over them (lowered), draws.
TEST_F(ImageInputs, HostileSvgFiltersAreRefusedWithAWarning) {
    auto filter_svg = [](const std::string& primitive) {
        return R"(<svg xmlns="http://www.w3.org/2000/svg" width="100" height="100"><filter id="f">)" + primitive +
               R"svg(</filter><rect width="100" height="100" fill="blue" filter="url(#f)"/></svg>)svg";
    };
    struct Case {
        std::string svg;
        bool refused;
    };
    const Case cases[] = {
        {filter_svg(R"(<feConvolveMatrix order="21" kernelMatrix=")" + numbers(441) + R"("/>)"), true},
        {filter_svg(R"(<feConvolveMatrix order="30 20" kernelMatrix=")" + numbers(600) + R"("/>)"), true},
        {filter_svg(R"(<feConvolveMatrix kernelMatrix=")" + numbers(400) + R"("/>)"), true},
        {filter_svg(R"(<feTurbulence baseFrequency="0.05" numOctaves="10000"/>)"), false},
        {filter_svg(R"(<feTurbulence baseFrequency="0.05" numOctaves="2147483648"/>)"), false},
        {filter_svg(R"(<feTurbulence baseFrequency="0.05" numOctaves="/**/10000"/>)"), true},
        {filter_svg(R"(<feConvolveMatrix order="20" kernelMatrix=")" + numbers(400) + R"("/>)"), false},
        {filter_svg(R"(<feTurbulence baseFrequency="0.05" numOctaves="4"/>)"), false},
        {filter_svg(R"(<feMorphology radius="1e9"/><feGaussianBlur stdDeviation="1e30"/>)"), false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const fs::path svg = write("filter" + std::to_string(i) + ".svg", cases[i].svg);
        const std::string printed = render_both(scene_with_images({{svg.string()}}));
        EXPECT_EQ(printed.find("image not loaded: SVG refused") != std::string::npos, cases[i].refused)
            << i << ": " << printed;
        if (cases[i].refused) {
            EXPECT_NE(printed.find(svg.string()), std::string::npos) << printed;
        }
    }
}

// Documents that hide an aborting kernel from any reading but librsvg's
// (other encodings, data: URLs in the spellings and places librsvg reads):
// each is refused and the rest of the frame drawn; with a harmless kernel
// each one draws.
TEST_F(ImageInputs, SvgFiltersHiddenByEncodingsAndDataUrlsAreFound) {
    const auto hostile = test_common::hidden_filter_svgs(test_common::aborting_kernel());
    const auto harmless = test_common::hidden_filter_svgs(test_common::harmless_kernel());
    ASSERT_EQ(hostile.size(), harmless.size());
    auto render = [&](const std::string& svg_bytes, const std::string& what) {
        const fs::path svg = write("hidden.svg", svg_bytes);
        const fs::path anim = write("anim.json", scene_with_images({{svg.string()}}));
        fs::remove_all(dir_ / "png");
        auto r = run_server({"render-png", anim.string(), (dir_ / "png").string()});
        EXPECT_EQ(r.status.code, 0) << what << ": " << r.status.describe() << "\n" << r.out << r.err;
        EXPECT_EQ(png_pixel(dir_ / "png" / "frame0.png", 75, 75), (std::array<int, 4>{255, 0, 0, 255})) << what;
        return std::pair{png_pixel(dir_ / "png" / "frame0.png", 20, 20), r.out + r.err};
    };
    for (std::size_t i = 0; i < hostile.size(); ++i) {
        auto [pixel, printed] = render(hostile[i].bytes, hostile[i].what);
        EXPECT_EQ(pixel, (std::array<int, 4>{255, 255, 255, 255})) << hostile[i].what;
        EXPECT_NE(printed.find("image not loaded: SVG refused"), std::string::npos) << hostile[i].what << ": " << printed;
        EXPECT_EQ(render(harmless[i].bytes, harmless[i].what).first, (std::array<int, 4>{0, 0, 255, 255}))
            << harmless[i].what;
    }
    auto [pixel, printed] = render(test_common::utf7_huge_text(), "UTF-7 font size");
    EXPECT_NE(printed.find("image not loaded: SVG refused"), std::string::npos) << printed;
}

// More octaves than kMaxTurbulenceOctaves (48) change no pixel: a larger
// plain count is lowered to it, and the frame is the frame of the document
// written with 48.
TEST_F(ImageInputs, TurbulenceOctavesOverTheBoundDrawAsTheBound) {
    auto frame_of = [&](const std::string& octaves) {
        const fs::path svg = write("turbulence.svg",
                                   R"(<svg xmlns="http://www.w3.org/2000/svg" width="100" height="100"><filter id="f" x="0" y="0" width="1" height="1">)"
                                   R"(<feTurbulence type="fractalNoise" baseFrequency="0.05" seed="7" numOctaves=")" + octaves +
                                   R"svg("/></filter><rect width="100" height="100" filter="url(#f)"/></svg>)svg");
        const fs::path anim = write("anim.json", scene_with_images({{svg.string()}}));
        fs::remove_all(dir_ / "png");
        auto r = run_server({"render-png", anim.string(), (dir_ / "png").string()});
        EXPECT_EQ(r.status.code, 0) << octaves << ": " << r.out << r.err;
        EXPECT_EQ(r.out.find("WARN") == std::string::npos && r.err.find("WARN") == std::string::npos, true)
            << octaves << ": " << r.out << r.err;
        std::ifstream in(dir_ / "png" / "frame0.png", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string bound = frame_of("48");
    ASSERT_FALSE(bound.empty());
    EXPECT_NE(frame_of("24"), bound);  // octaves past 24 still change pixels of this frame
    for (const char* octaves : {"49", "1000", " +300 ", "10000", "2147483648"})
        EXPECT_EQ(frame_of(octaves), bound) << octaves;
}

// librsvg stops at its reference limit and unbalances the group stack it
// draws on; a translucent image of such a document draws nothing and the
// page goes on.
// An image path that names no readable file draws nothing, at once: the
// image cache never waits on a pipe or reads a device or a huge file.
TEST_F(ImageInputs, ImagePathsThatAreNoReadableFileDrawNothing) {
    std::vector<ImageNode> images;
    for (const char* ext : {".png", ".svg"}) {
        const fs::path pipe = dir_ / (std::string("pipe") + ext);
        ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
        const fs::path zero = dir_ / (std::string("zero") + ext);
        fs::create_symlink("/dev/zero", zero);
        const fs::path sparse = dir_ / (std::string("sparse") + ext);
        std::ofstream{sparse};
        fs::resize_file(sparse, std::uintmax_t{64} << 30);
        const fs::path folder = dir_ / (std::string("folder") + ext);
        fs::create_directory(folder);
        for (const fs::path& p : {pipe, zero, sparse, folder}) images.push_back({p.string()});
    }
    render_both(scene_with_images(images));
    EXPECT_EQ(png_pixel(dir_ / "png" / "frame0.png", 20, 20), (std::array<int, 4>{255, 255, 255, 255}));
}

TEST_F(ImageInputs, SvgOverTheReferenceLimitDrawsNothingInPngAndPdf) {
    std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" )"
                      R"(width="100" height="100"><defs><rect id="l0" width="10" height="10" fill="blue"/>)";
    for (int i = 1; i <= 20; ++i)
        svg += "<g id=\"l" + std::to_string(i) + "\"><use xlink:href=\"#l" + std::to_string(i - 1) +
               "\"/><use xlink:href=\"#l" + std::to_string(i - 1) + "\"/></g>";
    svg += R"(</defs><use xlink:href="#l20"/></svg>)";
    const fs::path path = write("refs.svg", svg);
    const std::string printed = render_both(scene_with_images({{path.string(), 0.8}}));
    EXPECT_EQ(printed.find("error"), std::string::npos) << printed;
}

// Inputs that expand far beyond their size fail without inflating or reading
// what they declare, and the frames around them still render.
TEST_F(ImageInputs, AmplifiedInputsFailAndTheFramesRender) {
    // An OpenRaster file whose 300 MiB "stack.xml" deflates to a few hundred KB.
    run_python(R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('mimetype', 'image/openraster', zipfile.ZIP_STORED)
    with z.open('stack.xml', 'w', force_zip64=True) as f:
        block = b' ' * (1 << 20)
        for _ in range(300): f.write(block)
)",
               {(dir_ / "bomb.ora").string()});
    // A sparse file of 255 MiB named .svg, all holes, and one that starts as markup.
    {
        std::ofstream(dir_ / "sparse.svg");
        fs::resize_file(dir_ / "sparse.svg", 255u << 20);
        std::ofstream(dir_ / "sparse-markup.svg") << "<svg xmlns=\"http://www.w3.org/2000/svg\">";
        fs::resize_file(dir_ / "sparse-markup.svg", 255u << 20);
    }
    const std::string doc = scene_with_images(
        {{(dir_ / "bomb.ora").string()}, {(dir_ / "sparse.svg").string()}, {(dir_ / "sparse-markup.svg").string()}}, 4);
    const fs::path anim = write("anim.json", doc);
    auto r = run_server({"render-png", anim.string(), (dir_ / "png").string()});
    ASSERT_EQ(r.status.code, 0) << r.out << r.err;
    for (int f = 0; f < 4; ++f)
        EXPECT_EQ(png_pixel(dir_ / "png" / ("frame" + std::to_string(f) + ".png"), 75, 75),
                  (std::array<int, 4>{255, 0, 0, 255}));
}

// One file named through eight paths is decoded once: the process stays far
// below eight decoded copies (8 × 512 MiB) and within the cache budget.
TEST_F(ImageInputs, OneFileThroughEightPathsIsDecodedOnce) {
    // 16384 × 8192 1-bit gray, a few KB on disk, 512 MiB decoded.
    run_python(R"(
import struct, sys, zlib
w, h = 16384, 8192
raw = (b'\0' + b'\0' * (w // 8)) * h
def chunk(t, d): return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d) & 0xffffffff)
png = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 1, 0, 0, 0, 0)) \
    + chunk(b'IDAT', zlib.compress(raw, 9)) + chunk(b'IEND', b'')
open(sys.argv[1], 'wb').write(png)
)",
               {(dir_ / "big.png").string()});
    fs::create_directories(dir_ / "sub");
    std::vector<ImageNode> images;
    for (const char* p : {"big.png", "./big.png", "sub/../big.png", ".//big.png", "sub/link.png",
                                 "sub/./link.png", "./sub/link.png", "sub//link.png"})
        images.push_back({(dir_ / p).string()});
    fs::create_symlink(dir_ / "big.png", dir_ / "sub" / "link.png");
    const fs::path anim = write("anim.json", scene_with_images(images));
    const auto run = program_test::run_server_measured(
        {"render-png", anim.string(), (dir_ / "png").string(), "-t", "1"});
    EXPECT_EQ(run.status, 0) << run.printed;
    EXPECT_LT(run.max_rss_kib, test_common::scaled_memory(1L << 20)) << "KiB";  // one decoded copy, not eight
    EXPECT_EQ(png_pixel(dir_ / "png" / "frame0.png", 20, 20), (std::array<int, 4>{0, 0, 0, 255}));
}

// Raster images up to cairo's side limit, and beyond it, draw in PNG frames
// as in the PDF.
TEST_F(ImageInputs, WideRasterImagesDrawInPngFrames) {
    for (int width : {32700, 32720, 32767, 40000}) {
        const fs::path png = dir_ / ("wide" + std::to_string(width) + ".png");
        run_python(R"(
import struct, sys, zlib
w, h = int(sys.argv[2]), 2
raw = (b'\0' + b'\x00\x80\xff' * w) * h
def chunk(t, d): return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d) & 0xffffffff)
open(sys.argv[1], 'wb').write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 2, 0, 0, 0))
    + chunk(b'IDAT', zlib.compress(raw)) + chunk(b'IEND', b''))
)",
                   {png.string(), std::to_string(width)});
        for (double alpha : {1.0, 0.5}) {
            const fs::path anim = write("anim.json", scene_with_images({{png.string(), alpha}}));
            fs::remove_all(dir_ / "png");
            auto r = run_server({"render-png", anim.string(), (dir_ / "png").string()});
            ASSERT_EQ(r.status.code, 0) << r.err;
            const auto p = png_pixel(dir_ / "png" / "frame0.png", 20, 20);
            if (alpha == 1.0)
                EXPECT_EQ(p, (std::array<int, 4>{0, 128, 255, 255})) << width;
            else
                EXPECT_NEAR(p[2], 255, 2) << width << " at alpha " << alpha;
            EXPECT_LT(p[0], 200) << width << " at alpha " << alpha;
        }
    }
}

}  // namespace

// Previews of scenes with hostile or huge images on the real server: an SVG
// filter that would abort librsvg is refused and the frame still drawn, and
// concurrent previews of one large image share one decode.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../common/program.hpp"
#include "common/hostile_svgs.hpp"
#include "common/json_document.hpp"
#include "common/large_png.hpp"
#include "common/checking_build.hpp"
#include "animation_runs.hpp"

namespace {

using namespace std::chrono_literals;
using qs_test::http_get;

using test_common::json_string;

// One w × h scene: an image over the whole frame, then a red square.
std::string image_scene(const std::string& path, int w, int h) {
    const std::string image = R"({"id":1,"kind":"image","x":0,"y":0,"width":)" + std::to_string(w) +
                              R"(,"height":)" + std::to_string(h) + R"(,"z_level":0,"alpha":1,"path":)" +
                              json_string(path) + R"(,"keep_aspect":false})";
    return "[" +
           qs_test::anim_scene("s", 4, w, h, "[1,2]", "[" + image + "," + qs_test::anim_rect(2, "2", 2, 4, 4) + "]") +
           "]";
}


std::string numbers(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += i ? " 1" : "1";
    return out;
}

std::string filter_svg(const std::string& primitive) {
    return R"(<svg xmlns="http://www.w3.org/2000/svg" width="100" height="100"><filter id="f">)" + primitive +
           R"svg(</filter><rect width="100" height="100" fill="blue" filter="url(#f)"/></svg>)svg";
}

class ImagePreviews : public qs_test::AnimationServerTest {};

// Each of these aborts librsvg 2.54 or keeps it busy for minutes a frame.
TEST_F(ImagePreviews, HostileSvgFiltersAreRefusedAndTheFrameStillDraws) {
    const std::string cases[] = {
        filter_svg(R"(<feConvolveMatrix order="21" kernelMatrix=")" + numbers(441) + R"("/>)"),
        filter_svg(R"(<feConvolveMatrix order="3" kernelMatrix=")" + numbers(400) + R"("/>)"),
        filter_svg(R"(<feTurbulence baseFrequency="0.05" numOctaves="/**/10000"/>)"),
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string name = "hostile" + std::to_string(i);
        const auto svg = server().project() / (name + ".svg");
        std::ofstream(svg) << cases[i];
        ASSERT_TRUE(qs_test::load_animation(server(), image_scene(svg.string(), 40, 30), name)) << server().out();
        const auto r = http_get(port(), api("/frame/0"));
        EXPECT_EQ(r.status, 200) << i << ": " << r.body;
        EXPECT_TRUE(r.body.starts_with("\x89PNG")) << i;
        EXPECT_TRUE(server().wait_for_log(svg.string())) << server().out();
    }
    EXPECT_EQ(qs_test::occurrences(server().out(), "image not loaded: SVG refused"), std::size(cases)) << server().out();
    // The server is still there and serving.
    EXPECT_FALSE(server().exit_code());
    EXPECT_EQ(http_get(port(), api("/frame/1")).status, 200);
}

// Each document of the shared table hides an aborting kernel from any
// reading but librsvg's; every preview of one is drawn without the image and
// the server goes on serving.
TEST_F(ImagePreviews, SvgFiltersHiddenByEncodingsAndDataUrlsAreRefused) {
    const auto cases = test_common::hidden_filter_svgs(test_common::aborting_kernel());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string name = "hidden" + std::to_string(i);
        const auto svg = server().project() / (name + ".svg");
        std::ofstream(svg, std::ios::binary) << cases[i].bytes;
        ASSERT_TRUE(qs_test::load_animation(server(), image_scene(svg.string(), 40, 30), name)) << server().out();
        const auto r = http_get(port(), api("/frame/0"));
        ASSERT_EQ(r.status, 200) << cases[i].what << ": " << r.body;
        EXPECT_TRUE(r.body.starts_with("\x89PNG")) << cases[i].what;
        EXPECT_TRUE(server().wait_for_log(svg.string())) << cases[i].what << ": " << server().out();
        ASSERT_FALSE(server().exit_code()) << cases[i].what;
    }
    EXPECT_EQ(qs_test::occurrences(server().out(), "image not loaded: SVG refused"), cases.size()) << server().out();
    EXPECT_EQ(http_get(port(), api("/frame/1")).status, 200);
}

// A 16,384 × 8,192 PNG (2^27 pixels, 512 MiB decoded) of one colour.
void write_large_png(const std::filesystem::path& path) {
    const std::string script = test_common::large_png_script();
    auto r = program_test::run_program("/usr/bin/python3", {"-c", script, path.string()});
    ASSERT_EQ(r.status.code, 0) << r.err;
}

// Every preview clears the image cache; the previews running together still
// decode the image once between them, not once each.
TEST_F(ImagePreviews, ConcurrentPreviewsOfOneLargeImageShareOneDecode) {
    const auto png = server().project() / "large.png";
    write_large_png(png);
    ASSERT_TRUE(qs_test::load_animation(server(), image_scene(png.string(), 64, 32))) << server().out();
    std::vector<qs_test::HttpReply> replies(16);
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < replies.size(); ++i)
        clients.emplace_back([&, i] { replies[i] = http_get(port(), api("/frame/" + std::to_string(i % 4))); });
    for (auto& t : clients) t.join();
    for (const auto& r : replies) {
        EXPECT_EQ(r.status, 200) << r.body.substr(0, 200) << r.error;
        EXPECT_TRUE(r.body.starts_with("\x89PNG"));
    }
    const std::size_t peak = qs_test::peak_rss_kib(server().pid());
    EXPECT_LT(peak, test_common::scaled_memory(std::size_t(1536) << 10)) << "peak resident memory " << peak / 1024 << " MiB";
    std::cout << "peak resident memory: " << peak / 1024 << " MiB\n";
}

}  // namespace

// Turned, mirrored and translucent SVG images on every route a frame takes:
// render-png on one thread and on sixteen, render-pdf, the server's preview
// and the player's drawing. Each of these documents, turned by 45 or 135
// degrees, used to abort the process inside librsvg.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "animation_runs.hpp"
#include "common/group_svgs.hpp"
#include "common/json_document.hpp"
#include "common/number_text.hpp"
#include "engine/animdef.hpp"
#include "engine/eval.hpp"
#include "renderer_core/resources.hpp"
#include "renderer_raster/render.hpp"
#include "support/parallel.hpp"

namespace {

namespace fs = std::filesystem;
using qs_test::http_get;
using test_common::json_string;
using test_common::num;

// One transform that a group node applies to the image inside it: a rotation in degrees and scale
// factors on each axis, where a negative factor mirrors.
struct Turn {
    double degrees, scale_x, scale_y;
};
// A representative few of the transforms the drawing table covers whole.
const Turn kTurns[] = {{0, 1, 1},   {45, 1, 1},   {135, 1, 1},   {225, 1, 1},    {315, 1, 1},
                       {37, 1, 1},  {45, -1, 1},  {135, 1.7, 0.6}, {90, 1, -1}, {270, 0.6, 1.3}};

// One frame: a cell of 56 x 56 for each SVG kind (across) and each turn at
// node alpha 1 and 0.5 (down), each an image of 40 x 24 turned about its
// centre by a group.
std::string turned_svgs_scene(const std::vector<fs::path>& svgs) {
    // Ids go in pairs, the group first and its image next, and only the groups become roots.
    // Column k holds SVG k, and each (turn, alpha) pair takes the next row, so there are 2 × 10 =
    // 20 rows. Cell centres sit at 56 × (index + 0.5): the first cell is at (28, 28).
    std::string nodes, roots;
    int id = 1;
    const double cell = 56;
    for (std::size_t k = 0; k < svgs.size(); ++k) {
        int row = 0;
        for (const Turn& t : kTurns) {
            for (double alpha : {1.0, 0.5}) {
                const int group = id++, image = id++;
                const double x = cell * (double(k) + 0.5), y = cell * (row++ + 0.5);
                roots += (roots.empty() ? "" : ",") + std::to_string(group);
                nodes += (nodes.empty() ? "" : ",") + std::string(R"({"id":)") + std::to_string(group) +
                         R"(,"kind":"group","x":)" + num(x) + R"(,"y":)" + num(y) +
                         R"(,"width":10,"height":10,"alpha":)" + num(alpha) + R"(,"rotation":)" + num(t.degrees) +
                         R"(,"pivot_x":0,"pivot_y":0,"scale_x":)" + num(t.scale_x) + R"(,"scale_y":)" + num(t.scale_y) +
                         R"(,"z_level":0,"clip_x":0,"clip_y":0,"clip_w":1,"clip_h":1,"layout":{"kind":"center"},"children":[)" +
                         std::to_string(image) + "]}";
                // The image spans (−20, −12) to (20, 12) about the group's origin, and the pivot
                // is 0, so the turn happens about the image's own centre. keep_aspect is false, so
                // the image fills 40 × 24 whatever the SVG's own proportions.
                nodes += R"(,{"id":)" + std::to_string(image) + R"(,"kind":"image","x":-20,"y":-12,"width":40,"height":24,)"
                         R"("z_level":0,"alpha":1,"path":)" + json_string(svgs[k].string()) + R"(,"keep_aspect":false})";
            }
        }
    }
    // The height is 56 × 2 × 10 = 1120. The width is 56 per SVG kind, so 10 kinds would give 560,
    // matching the first buffer size below.
    const int width = int(cell * double(svgs.size())), height = int(cell * 2 * double(std::size(kTurns)));
    return "[" + qs_test::anim_scene("turns", 1, width, height, "[" + roots + "]", "[" + nodes + "]") + "]";
}

// Writes one file per kind, kind0.svg, kind1.svg and so on, in the order group_svgs gives. That
// order fixes which column each kind takes.
std::vector<fs::path> write_svgs(const fs::path& dir) {
    std::vector<fs::path> out;
    int i = 0;
    for (const auto& kind : test_common::group_svgs()) {
        out.push_back(dir / ("kind" + std::to_string(i++) + ".svg"));
        std::ofstream(out.back()) << kind.text;
    }
    return out;
}

// Reads the whole file in binary mode; a file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class TurnedSvgPreviews : public qs_test::AnimationServerTest {};

// The one document goes through every route in turn, and each route's output must be well formed,
// with the raster routes agreeing byte for byte.
TEST_F(TurnedSvgPreviews, EveryRouteDrawsTurnedSvgsWithoutAbort) {
    const fs::path dir = server().project();
    const std::string doc = turned_svgs_scene(write_svgs(dir));
    std::ofstream(dir / "turns.json") << doc;

    std::string frames[2];
    // frames[0] holds the one-thread render and frames[1] the sixteen-thread one. The run must
    // exit with 0 and print nothing containing "image not".
    for (int threads : {1, 16}) {
        const fs::path out = dir / ("t" + std::to_string(threads));
        auto r = qs_test::run_server_command({"render-png", (dir / "turns.json").string(), out.string(), "-t",
                                              std::to_string(threads)});
        ASSERT_EQ(r.status, 0) << r.err;
        frames[threads == 16] = read_file(out / "frame0.png");
        EXPECT_TRUE(frames[threads == 16].starts_with("\x89PNG"));
        EXPECT_EQ(r.err.find("image not"), std::string::npos) << r.err;
    }
    // Sixteen threads must produce the same PNG bytes as one thread.
    EXPECT_TRUE(frames[0] == frames[1]);

    auto pdf = qs_test::run_server_command({"render-pdf", (dir / "turns.json").string(), (dir / "turns.pdf").string()});
    ASSERT_EQ(pdf.status, 0) << pdf.err;
    EXPECT_TRUE(read_file(dir / "turns.pdf").starts_with("%PDF-"));

    // The server's preview must be byte-identical to the one-thread render-png. exit_code() being
    // empty shows the server is still running, and the second request shows it still answers.
    ASSERT_TRUE(qs_test::load_animation(server(), doc, "turns")) << server().out();
    const auto r = http_get(port(), api("/frame/0"));
    EXPECT_EQ(r.status, 200) << r.body.substr(0, 200);
    EXPECT_TRUE(r.body == frames[0]) << "the preview differs from render-png";
    EXPECT_FALSE(server().exit_code());
    EXPECT_EQ(http_get(port(), api("/frame/0")).status, 200);

    // The player's drawing, alone and on the shared pool.
    ::setenv("FONTCONFIG_FILE", QS_FIXTURES_DIR "/fonts.conf", 1);
    // FONTCONFIG_FILE is set just before Resources::init, so the in-process drawing uses the
    // fixtures' font configuration.
    renderer_core::Resources::init();
    auto parsed = engine::parse_animation(doc);
    ASSERT_TRUE(parsed.has_value());
    // Frame 0 is built on the global timeline, the same frame the routes above drew.
    auto scene = engine::build_scene(*parsed, 0, engine::SceneSelector::Global());
    ASSERT_TRUE(scene.has_value());
    // Each size is drawn once on the calling thread and once on the shared pool, into one 32-bit
    // value per pixel. The two buffers must be equal, both at the scene's own 560 × 1120 and at
    // 1280 × 720.
    for (auto [w, h] : {std::pair{560u, 1120u}, {1280u, 720u}}) {
        std::vector<std::uint32_t> alone(std::size_t(w) * h), shared(std::size_t(w) * h);
        renderer_raster::render_into_buffer(*scene, w, h, alone);
        renderer_raster::render_into_buffer(*scene, w, h, shared, support::run_parts_in_shared_pool);
        EXPECT_TRUE(alone == shared) << w << "x" << h;
    }
}

}  // namespace

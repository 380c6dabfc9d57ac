// Far geometry in GET /frame on the real server: shapes that reach far in
// both directions at once (long turned bars and images, a wedge to a far
// corner, a huge circle and a stroke zoomed half a million times through the
// frame) are drawn in the preview as render-png draws them, and they are
// there. How render-png compares with the PDF page is the renderers' table
// (tests/renderers/raster_geometry_test.cpp).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "animation_runs.hpp"
#include "common/json_document.hpp"
#include "common/number_text.hpp"
#include "common/shape_json.hpp"
#include "renderer_core/image_cache.hpp"

namespace {

namespace fs = std::filesystem;
using qs_test::http_get;
using test_common::json_string;
using test_common::num;
using test_common::shape;

// A group at (x, y) turned by `degrees` and scaled by `zoom` about its
// origin, holding node `child`.
std::string group(int id, double x, double y, double degrees, double zoom, int child) {
    // The pivot is 0, so the turn and the zoom act about the group's own origin, placed at (x, y).
    return R"({"id":)" + std::to_string(id) + R"(,"kind":"group","x":)" + num(x) + R"(,"y":)" + num(y) +
           R"(,"width":10,"height":10,"alpha":1,"rotation":)" + num(degrees) +
           R"(,"pivot_x":0,"pivot_y":0,"scale_x":)" + num(zoom) + R"(,"scale_y":)" + num(zoom) +
           R"(,"z_level":0,"clip_x":0,"clip_y":0,"clip_w":1,"clip_h":1,"layout":{"kind":"center"},"children":[)" +
           std::to_string(child) + "]}";
}

// A filled triangle path (nodes `id` to `id` + 4).
std::string triangle(int id, double x0, double y0, double x1, double y1, double x2, double y2) {
    // Builds a comma-led child record. Children id+1 to id+3 are move, line and line, and id+4
    // closes the triangle.
    auto point = [&](int n, const char* kind, double x, double y) {
        return R"(,{"id":)" + std::to_string(id + n) + R"(,"kind":")" + kind + R"(","x":)" + num(x) + R"(,"y":)" +
               num(y) + "}";
    };
    return R"({"id":)" + std::to_string(id) +
           R"(,"kind":"path","fill_color":"#ff0000","stroke_color":null,"stroke_width":0,"alpha":1,"z_level":0,)"
           R"("crop_start":0,"crop_end":1,"children":[)" +
           std::to_string(id + 1) + "," + std::to_string(id + 2) + "," + std::to_string(id + 3) + "," +
           std::to_string(id + 4) + "]}" + point(1, "move", x0, y0) + point(2, "line", x1, y1) +
           point(3, "line", x2, y2) + R"(,{"id":)" + std::to_string(id + 4) + R"(,"kind":"close"})";
}

// keep_aspect is false, so the image is stretched to exactly w by h.
std::string image(int id, double x, double y, double w, double h, const std::string& path) {
    return R"({"id":)" + std::to_string(id) + R"(,"kind":"image","x":)" + num(x) + R"(,"y":)" + num(y) +
           R"(,"width":)" + num(w) + R"(,"height":)" + num(h) + R"(,"z_level":0,"alpha":1,"path":)" +
           json_string(path) + R"(,"keep_aspect":false})";
}

// The pixels of a PNG as R, G, B.
std::vector<std::uint8_t> rgb_of(const fs::path& png, std::uint32_t& width, std::uint32_t& height) {
    // The cache is cleared before and after each load, so every call decodes the file now on disk
    // and leaves nothing cached behind.
    renderer_core::clear_image_cache();
    const auto loaded = renderer_core::load_image(png.string());
    std::vector<std::uint8_t> out;
    if (!loaded) {
        ADD_FAILURE() << "cannot read " << png;
        return out;
    }
    // std::get throws unless the PNG was loaded as raster content.
    const auto& raster = std::get<renderer_core::RasterContent>(loaded->content).image;
    width = raster.width;
    height = raster.height;
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::uint8_t* p = raster.pixel(x, y);
            // The raster keeps blue first, so the bytes are reversed to give R, G, B.
            out.insert(out.end(), {p[2], p[1], p[0]});
        }
    }
    renderer_core::clear_image_cache();
    return out;
}

class FarGeometryPreviews : public qs_test::AnimationServerTest {};

TEST_F(FarGeometryPreviews, FramesShowFarShapesAsRenderPngDoes) {
    const fs::path blue = server().project() / "blue.png";
    // Copied into the project so the image node can name a file inside it.
    fs::copy_file(fs::path(QS_FIXTURES_DIR) / "images" / "blue_4x4.png", blue);
    struct Case {
        std::string name, roots, nodes;
    };
    // The bar is 400000 wide and centred on a group origin at (50, 40). The zoomed circle has
    // radius 10 × 5e5 = 5e6 around x = 50 − 5e6, so its rightmost point lands on x = 50, and its
    // 1e-4 stroke grows to 50 units.
    const std::vector<Case> cases = {
        {"bar at 45", "[2]", shape(1, "rect", -200000, -20, 400000, 40, "#ff0000") + "," + group(2, 50, 40, 45, 1, 1)},
        {"bar at 30", "[2]", shape(1, "rect", -200000, -20, 400000, 40, "#ff0000") + "," + group(2, 50, 40, 30, 1, 1)},
        {"image at 45", "[2]", image(1, -200000, -20, 400000, 40, blue.string()) + "," + group(2, 50, 40, 45, 1, 1)},
        {"triangle", "[1]", triangle(1, 136020, -136000, 20, 70, 60, 70)},
        {"wedge", "[1]", triangle(1, 3e7, -3e7, 40, 40, 50, 50)},
        {"huge circle", "[1]", shape(1, "ellipse", 50 - 2e7, 40 - 1e7, 2e7, 2e7, nullptr, "#0000ff", 40)},
        {"zoomed circle", "[2]",
         shape(1, "ellipse", -10, -10, 20, 20, nullptr, "#0000ff", 1e-4) + "," + group(2, 50 - 5e6, 40, 0, 5e5, 1)},
    };
    std::string scenes;
    for (const Case& c : cases) {
        // Scenes follow case order, and the loop below reads frame i for case i.
        scenes += (scenes.empty() ? "" : ",") + qs_test::anim_scene(c.name, 1, 100, 80, c.roots, "[" + c.nodes + "]");
    }
    const std::string doc = "[" + scenes + "]";
    ASSERT_TRUE(qs_test::load_animation(server(), doc, "far")) << server().out();

    const fs::path frames = server().root() / "far-frames";
    const auto batch =
        qs_test::run_server_command({"render-png", (server().project() / "far.json").string(), frames.string()});
    ASSERT_EQ(batch.status, 0) << batch.err;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const auto r = http_get(port(), api("/frame/" + std::to_string(i)));
        ASSERT_EQ(r.status, 200) << r.body;
        const fs::path preview = server().root() / ("preview" + std::to_string(i) + ".png");
        // The preview is written to disk so that both images go through the same loader.
        std::ofstream(preview, std::ios::binary) << r.body;
        std::uint32_t w = 0, h = 0, bw = 0, bh = 0;
        const auto got = rgb_of(preview, w, h);
        const auto want = rgb_of(frames / ("frame" + std::to_string(i) + ".png"), bw, bh);
        ASSERT_EQ(w, bw);
        ASSERT_EQ(h, bh);
        std::size_t off = 0;
        // Counts channel values that differ by more than 1, which allows for rounding by one step.
        for (std::size_t k = 0; k < got.size(); ++k) off += std::abs(int(got[k]) - int(want[k])) > 1;
        EXPECT_EQ(off, 0u);
        // The shape crosses the frame's middle.
        const std::size_t middle = (std::size_t(40) * w + 50) * 3;
        ASSERT_LT(middle + 2, got.size());
        EXPECT_FALSE(got[middle] == 255 && got[middle + 1] == 255 && got[middle + 2] == 255);
    }
}

}  // namespace

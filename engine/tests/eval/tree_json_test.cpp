// An animation file evaluated at a frame and written as tree JSON.

#include <gtest/gtest.h>

#include <string>

#include "doc_builder.hpp"
#include "engine/eval.hpp"
#include "renderer_core/resources.hpp"
#include "renderer_core/tree_json.hpp"

namespace {

using namespace evaltest;

TEST(TreeJson, EvaluatedFrameIsWrittenInTreeForm) {
    renderer_core::Resources::init();
    // Group 1 sits at (10, 20) and holds rect 2 and text 3; path 5 draws a line and closes; rect 9
    // is a root too, but with its frames set by with_frames and 20 it is absent from the output at
    // frame 5.
    const std::string doc = scene(
        {group(1, ids({2, 3}), {{"x", "10"}, {"y", "20"}}),
         rect(2, {{"x", keyframes({kf(0, "0"), kf(10, "50")})}, {"z_level", "{\"expr\":1}"}}),
         text(3, ids({4})), t_span(4, "hi", {{"fill_color", "{\"expr\":\"green\"}"}}),
         path(5, ids({6, 7, 8}), {{"fill_color", "null"}, {"stroke_color", "\"#0000ff\""}, {"stroke_width", "2"}}),
         move_to(6, "0", "0"), line_to(7, "30", "40"), close_path(8), with_frames(rect(9), 20)},
        "[1,5,9]", {{"width", "320"}, {"height", "200"}, {"fill_color", "\"#336699\""}});
    auto def = parse(doc);
    // At frame 5, rect 2's x keyframes (0 at frame 0, 50 at frame 10) give the halfway value 25
    // that the expected JSON holds.
    auto s = engine::build_scene(def, 5, engine::SceneSelector::Global());
    // Prints the engine's error when the frame cannot be built.
    ASSERT_TRUE(s) << s.error();

    // Starts empty, so after the write it holds exactly the scene's JSON.
    std::string out;
    renderer_core::write_scene_json(out, *s);
    // Text 3 and span 4 write the same style fields, so they are spelled once and spliced into
    // both.
    const std::string style =
        "\"stroke_color\":null,\"stroke_width\":0.0,\"alpha\":1.0,\"font_family\":\"Quill Fixture\","
        "\"font_size\":20.0,\"font_weight\":400.0,\"italic\":false";
    // Every number in it carries a decimal part, an unset colour is null and the fields keep a
    // fixed order, so the whole string is compared at once; group 1's width and height, not given,
    // come out as 100.
    EXPECT_EQ(out,
              "{\"width\":320.0,\"height\":200.0,\"fill_color\":\"#336699\",\"children\":["
              "{\"id\":1,\"kind\":\"group\",\"x\":10.0,\"y\":20.0,\"width\":100.0,\"height\":100.0,\"alpha\":1.0,"
              "\"scale_x\":1.0,\"scale_y\":1.0,\"rotation\":0.0,\"pivot_x\":0.0,\"pivot_y\":0.0,\"clip_x\":0.0,"
              "\"clip_y\":0.0,\"clip_w\":1.0,\"clip_h\":1.0,\"z_level\":0.0,\"children\":["
              "{\"id\":2,\"kind\":\"rect\",\"x\":25.0,\"y\":0.0,\"width\":10.0,\"height\":10.0,"
              "\"fill_color\":\"#ff0000\",\"stroke_color\":null,\"stroke_width\":0.0,\"alpha\":1.0},"
              "{\"id\":3,\"kind\":\"text\",\"x\":0.0,\"y\":0.0,\"fill_color\":\"#000000\"," +
                  style +
                  ",\"children\":[{\"kind\":\"t_span\",\"id\":4,\"text\":\"hi\"," + style +
                  "}],\"z_level\":0.0}]},"
                  "{\"id\":5,\"kind\":\"path\",\"fill_color\":null,\"stroke_color\":\"#0000ff\","
                  "\"stroke_width\":2.0,\"alpha\":1.0,\"z_level\":0.0,\"crop_start\":0.0,\"crop_end\":1.0,"
                  "\"children\":[{\"kind\":\"move\",\"id\":6,\"x\":0.0,\"y\":0.0},"
                  "{\"kind\":\"line\",\"id\":7,\"x\":30.0,\"y\":40.0},{\"kind\":\"close\",\"id\":8}]}]}");
}

}  // namespace

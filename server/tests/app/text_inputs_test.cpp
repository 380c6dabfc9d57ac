// Huge texts through the program: a block over the character cap is refused
// with one warning, the rest of the frame is drawn, and memory stays bounded.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>

#include "../common/program.hpp"
#include "renderer_core/text_layout.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

using program_test::run_server_measured;

// A 100 × 60 white scene: a text node of one span of `characters` letters
// and spaces, then a red square at (60, 30)-(90, 50) drawn after it.
std::string scene_with_text(std::size_t characters) {
    const std::string words = "Lorem ipsum dolor sit amet ";
    std::string text;
    text.reserve(characters);
    while (text.size() < characters) text += words;
    text.resize(characters);
    const std::string style = R"("fill_color":"#000000","stroke_color":null,"stroke_width":0,"alpha":1,)"
                              R"("font":"DejaVu Sans","font_size":12,"font_weight":400,"italic":false)";
    return R"({"scene":{"name":"S","frames":1,"fill_color":"#ffffff","width":100,"height":60,"children":[1,3]},)"
           R"("nodes":[{"id":1,"kind":"text","x":0,"y":0,"z_level":0,)" + style + R"(,"children":[2]},)"
           R"({"id":2,"kind":"t_span","text":")" + text + R"(",)" + style + R"(},)"
           R"({"id":3,"kind":"rect","x":60,"y":30,"width":30,"height":20,"z_level":1,"fill_color":"#ff0000",)"
           R"("stroke_color":null,"stroke_width":0,"alpha":1}]})";
}

// A 200 × 100 white scene: one text node whose `blocks` top-level spans
// hold `characters` letters and spaces each.
std::string scene_with_blocks(std::size_t blocks, std::size_t characters) {
    const std::string words = "Lorem ipsum dolor sit amet ";
    std::string text;
    while (text.size() < characters) text += words;
    text.resize(characters);
    const std::string style = R"("fill_color":"#000000","stroke_color":null,"stroke_width":0,"alpha":1,)"
                              R"("font":"DejaVu Sans","font_size":12,"font_weight":400,"italic":false)";
    std::string ids, spans;
    for (std::size_t i = 0; i < blocks; ++i) {
        const std::string id = std::to_string(i + 2);
        ids += (i ? "," : "") + id;
        spans += R"(,{"id":)" + id + R"(,"kind":"t_span","text":")" + text + R"(",)" + style + "}";
    }
    return R"({"scene":{"name":"S","frames":1,"fill_color":"#ffffff","width":200,"height":100,"children":[1]},)"
           R"("nodes":[{"id":1,"kind":"text","x":0,"y":0,"z_level":0,)" + style + R"(,"children":[)" + ids + "]}" +
           spans + "]}";
}

std::size_t count_lines_with(const std::string& printed, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = printed.find(needle); at != std::string::npos; at = printed.find(needle, at + 1)) ++n;
    return n;
}

class TextInputs : public ::testing::Test {
protected:
    void SetUp() override { dir_ = *support::create_temp_dir("quillspar-text-inputs-"); }
    void TearDown() override { support::remove_tree_quietly(dir_); }
    fs::path dir_;
};

// 1 MiB and 10 MiB spans (the document itself may be 1 GiB): render-png and
// render-pdf refuse the block with one warning line each, draw the rest of
// the frame and stay far below what laying the text out would take (about
// 1 KB a character).
TEST_F(TextInputs, SpansOverTheCharacterCapAreRefusedWithOneLine) {
    const std::string refusal = "text not drawn: a text block holds more than 100000 characters";
    for (std::size_t characters : {std::size_t{1} << 20, std::size_t{10} << 20}) {
        const fs::path anim = dir_ / "anim.json";
        std::ofstream(anim, std::ios::binary) << scene_with_text(characters);
        const auto png = run_server_measured({"render-png", anim.string(), (dir_ / "png").string(), "-t", "2"});
        EXPECT_EQ(png.status, 0) << png.printed;
        EXPECT_LT(png.max_rss_kib, 512L << 10) << characters << " characters, KiB";
        EXPECT_EQ(count_lines_with(png.printed, refusal), 1u) << png.printed;
        EXPECT_EQ(count_lines_with(png.printed, "WARN"), 1u) << png.printed;
        EXPECT_TRUE(fs::exists(dir_ / "png" / "frame0.png"));

        const auto pdf = run_server_measured({"render-pdf", anim.string(), (dir_ / "out.pdf").string()});
        EXPECT_EQ(pdf.status, 0) << pdf.printed;
        EXPECT_LT(pdf.max_rss_kib, 512L << 10) << characters << " characters, KiB";
        EXPECT_EQ(count_lines_with(pdf.printed, refusal), 1u) << pdf.printed;
        EXPECT_TRUE(fs::exists(dir_ / "out.pdf"));
    }
}

// A block at the cap still draws.
TEST_F(TextInputs, ABlockAtTheCapIsDrawn) {
    const fs::path anim = dir_ / "anim.json";
    std::ofstream(anim, std::ios::binary) << scene_with_text(renderer_core::kMaxBlockCharacters);
    const auto png = run_server_measured({"render-png", anim.string(), (dir_ / "png").string()});
    EXPECT_EQ(png.status, 0) << png.printed;
    EXPECT_EQ(count_lines_with(png.printed, "text not drawn"), 0u) << png.printed;
    EXPECT_TRUE(fs::exists(dir_ / "png" / "frame0.png"));
}

// Ten blocks just under the cap in one node: all drawn, in bounded memory
// (a laid-out character no longer holds its own copy of its outline).
TEST_F(TextInputs, TenBlocksUnderTheCapInOneNodeStayBounded) {
    const fs::path anim = dir_ / "anim.json";
    std::ofstream(anim, std::ios::binary) << scene_with_blocks(10, renderer_core::kMaxBlockCharacters - 1);
    const auto png = run_server_measured({"render-png", anim.string(), (dir_ / "png").string()});
    EXPECT_EQ(png.status, 0) << png.printed;
    EXPECT_EQ(count_lines_with(png.printed, "WARN"), 0u) << png.printed;
    EXPECT_TRUE(fs::exists(dir_ / "png" / "frame0.png"));
    EXPECT_LT(png.max_rss_kib, 512L << 10) << "KiB";
    std::cout << "ten blocks of " << renderer_core::kMaxBlockCharacters - 1
              << " characters: peak resident memory " << png.max_rss_kib / 1024 << " MiB\n";
}

}  // namespace

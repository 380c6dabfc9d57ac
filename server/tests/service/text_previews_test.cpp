// Previews of scenes with long texts on the real server: many distinct
// texts (a reveal, a counter) leave the server near its idle size, since
// the glyph cache is bounded in bytes, not only in entries.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <string>

#include "../common/program.hpp"
#include "animation_runs.hpp"
#include "common/checking_build.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using qs_test::http_get;

// A 200 × 100 scene of `frames` frames whose one text span shows, at frame
// i, a text of `characters` characters of its own.
std::string changing_text_animation(int frames, std::size_t characters) {
    const std::string words = "Lorem ipsum dolor sit amet ";
    std::string filler;
    while (filler.size() < characters) filler += words;
    std::string values;
    for (int i = 0; i < frames; ++i) {
        std::string text = "frame " + std::to_string(i) + " " + filler;
        text.resize(characters);
        values += std::string(i ? "," : "") + R"({"frame":)" + std::to_string(i) + R"(,"value":")" + text +
                  R"(","tr":"S"})";
    }
    const std::string style = R"("fill_color":"#000000","stroke_color":null,"stroke_width":0,"alpha":1,)"
                              R"("font":"DejaVu Sans","font_size":12,"font_weight":400,"italic":false)";
    const std::string nodes = R"([{"id":1,"kind":"text","x":0,"y":0,"z_level":0,)" + style +
                              R"(,"children":[2]},{"id":2,"kind":"t_span","text":{"values":[)" + values + "]}," +
                              style + "}]";
    return "[" + qs_test::anim_scene("s", frames, 200, 100, "[1]", nodes) + "]";
}

// The resident size is bounded after the previews too: the server frees at
// once in every build.
class TextPreviews : public qs_test::AnimationServerTest {
protected:
    qs_test::ServerOptions options() override {
        qs_test::ServerOptions o = AnimationServerTest::options();
        qs_test::free_memory_at_once(o);
        return o;
    }
};

TEST_F(TextPreviews, DistinctLongTextsLeaveTheServerNearItsIdleSize) {
    constexpr int kFrames = 40;
    ASSERT_TRUE(qs_test::load_animation(server(), changing_text_animation(kFrames, 50'000))) << server().out();
    const std::size_t idle = qs_test::rss_kib(server().pid());
    for (int i = 0; i < kFrames; ++i) {
        const auto r = http_get(port(), api("/frame/" + std::to_string(i)));
        ASSERT_EQ(r.status, 200) << i << ": " << r.body.substr(0, 200);
        EXPECT_TRUE(r.body.starts_with("\x89PNG")) << i;
    }
    const std::size_t peak = qs_test::peak_rss_kib(server().pid());
    const std::size_t after = qs_test::rss_kib(server().pid());
    std::cout << "resident memory: " << idle / 1024 << " MiB idle, " << peak / 1024 << " MiB peak, " << after / 1024
              << " MiB after " << kFrames << " previews\n";
    EXPECT_LT(peak, test_common::scaled_memory(std::size_t(512) << 10)) << "peak KiB";
    EXPECT_LT(after, test_common::scaled_memory(std::size_t(256) << 10)) << "resident KiB after";
    EXPECT_EQ(qs_test::occurrences(server().out(), "WARN"), 0u) << server().out();
}

// A 1920 × 1080 scene of one frame: `blocks` text nodes over one another,
// each one span of `characters` characters in lines of 120.
std::string stacked_texts_animation(int blocks, std::size_t characters) {
    const std::string words = "Lorem ipsum dolor sit amet ";
    std::string text;
    while (text.size() < characters) {
        std::string line;
        while (line.size() < 118) line += words;
        line.resize(118);
        text += line + "\\n";
    }
    text.resize(characters);
    if (text.back() == '\\') text.back() = 'x';
    const std::string style = R"("fill_color":"#000000","stroke_color":null,"stroke_width":0,"alpha":1,)"
                              R"("font":"DejaVu Sans","font_size":12,"font_weight":400,"italic":false)";
    std::string nodes, roots;
    for (int i = 0; i < blocks; ++i) {
        const std::string text_id = std::to_string(2 * i + 1), span_id = std::to_string(2 * i + 2);
        nodes += std::string(i ? "," : "") + R"({"id":)" + text_id + R"(,"kind":"text","x":)" + std::to_string(3 * i) +
                 R"(,"y":)" + std::to_string(2 * i) + R"(,"z_level":0,)" + style + R"(,"children":[)" + span_id +
                 R"(]},{"id":)" + span_id + R"(,"kind":"t_span","text":")" + text + R"(",)" + style + "}";
        roots += std::string(i ? "," : "") + text_id;
    }
    return "[" + qs_test::anim_scene("s", 1, 1920, 1080, "[" + roots + "]", "[" + nodes + "]") + "]";
}

// Twelve stacked blocks of 99,999 characters: the frame's recording holds
// the glyphs that reach the frame, and once the preview is sent the server
// keeps none of its raster memory.
TEST_F(TextPreviews, StackedLongTextsStayUnderACeilingAndLeaveNothingAfter) {
    ASSERT_TRUE(qs_test::load_animation(server(), stacked_texts_animation(12, 99'999))) << server().out();
    const std::size_t idle = qs_test::rss_kib(server().pid());
    for (int i = 0; i < 2; ++i) {
        const auto r = http_get(port(), api("/frame/0"));
        ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
        EXPECT_TRUE(r.body.starts_with("\x89PNG"));
    }
    const std::size_t peak = qs_test::peak_rss_kib(server().pid());
    // The server lets its kept memory go once it has been idle for a moment.
    std::size_t after = 0;
    qs_test::eventually([&] {
        after = qs_test::rss_kib(server().pid());
        return after < idle + test_common::scaled_memory(std::size_t(64) << 10);
    }, 10s);
    std::cout << "resident memory: " << idle / 1024 << " MiB idle, " << peak / 1024 << " MiB peak, " << after / 1024
              << " MiB after the previews\n";
    EXPECT_LT(peak, test_common::scaled_memory(std::size_t(192) << 10)) << "peak KiB";
    EXPECT_LT(after, idle + test_common::scaled_memory(std::size_t(64) << 10)) << "resident KiB after, " << idle
                                                                                << " KiB idle";
}

// render-png of stacked blocks of 99,999 characters: what a frame holds in
// flight for its glyphs is a small record of each, not its outline, so the
// peak is the layouts' own memory and little more.
TEST(StackedTexts, RenderPngOfStackedLongTextsStaysUnderACeiling) {
    const auto dir = *support::create_temp_dir("quillspar-stacked-texts-");
    const struct {
        int blocks;
        std::size_t ceiling_mib;
    } cases[] = {{12, 96}, {48, 192}};
    for (const auto& c : cases) {
        const auto anim = dir / "anim.json";
        std::ofstream(anim, std::ios::binary) << stacked_texts_animation(c.blocks, 99'999);
        const auto run = program_test::run_server_measured(
            {"render-png", anim.string(), (dir / "png").string(), "-t", "4"});
        EXPECT_EQ(run.status, 0) << run.printed;
        EXPECT_TRUE(std::filesystem::exists(dir / "png" / "frame0.png")) << c.blocks << " blocks";
        std::cout << c.blocks << " stacked blocks: render-png peak resident memory " << run.max_rss_kib / 1024
                  << " MiB\n";
        EXPECT_LT(std::size_t(run.max_rss_kib), test_common::scaled_memory(c.ceiling_mib << 10))
            << c.blocks << " blocks, KiB";
    }
    support::remove_tree_quietly(dir);
}

}  // namespace

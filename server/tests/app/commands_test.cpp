// The program from the outside: exit statuses, output streams and files.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "engine/animdef.hpp"
#include "engine/eval.hpp"
#include "renderer_core/resources.hpp"
#include "renderer_core/tree_json.hpp"
#include "../common/program.hpp"
#include "support/child_run.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

using program_test::kServer;
using program_test::read_file;
using program_test::run_server;
using program_test::scene_doc;

// Width and height from a PNG's IHDR chunk.
std::pair<std::uint32_t, std::uint32_t> png_size(const fs::path& p) {
    // The IHDR width and height are big-endian at offsets 16 and 20, after the 8-byte signature,
    // the 4-byte chunk length and the 4-byte chunk type.
    std::string b = read_file(p);
    auto be = [&](std::size_t at) {
        return (std::uint32_t(std::uint8_t(b[at])) << 24) | (std::uint32_t(std::uint8_t(b[at + 1])) << 16) |
               (std::uint32_t(std::uint8_t(b[at + 2])) << 8) | std::uint32_t(std::uint8_t(b[at + 3]));
    };
    // A file under 24 bytes cannot hold both fields, so it yields {0, 0}, which fails any size
    // check instead of reading past the end.
    if (b.size() < 24) return {0, 0};
    return {be(16), be(20)};
}

// Each test gets a fresh temporary directory whose anim.json holds scene_doc(10). The later tests
// count 10 frames from it and a 30 × 20 size.
class Commands : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = *support::create_temp_dir("quillspar-cmd-test-");
        std::ofstream(dir_ / "anim.json") << scene_doc(10);
    }
    void TearDown() override { support::remove_tree_quietly(dir_); }
    fs::path dir_;
};

// Usage errors exit 2: no command at all (the usage naming render-png goes to stderr) and
// render-png given one argument. --help exits 0 and prints to stdout.
TEST_F(Commands, HelpAndUsageStatuses) {
    auto none = run_server({});
    EXPECT_EQ(none.status.code, 2);
    EXPECT_NE(none.err.find("render-png"), std::string::npos);
    auto help = run_server({"--help"});
    EXPECT_EQ(help.status.code, 0);
    EXPECT_NE(help.out.find("Render a JSON animation to a video file via ffmpeg"), std::string::npos);
    auto bad = run_server({"render-png", "only-one"});
    EXPECT_EQ(bad.status.code, 2);
    EXPECT_TRUE(bad.err.starts_with("error: ")) << bad.err;
}

TEST_F(Commands, RenderPngFrameListAndTrees) {
    fs::path out = dir_ / "out";
    // Only frames 9 and 2 are rendered. --write-tree also writes a frameN.json beside each
    // frameN.png.
    auto r = run_server({"render-png", (dir_ / "anim.json").string(), out.string(), "--frames", "9,2", "--write-tree", "-t", "2"});
    ASSERT_EQ(r.status.code, 0) << r.err;
    // Taking the output from "rendered" onward ignores any lines printed before the summary.
    EXPECT_EQ(r.out.substr(r.out.find("rendered")), "rendered 2 frame(s) to " + out.string() + "\n");
    EXPECT_TRUE(fs::exists(out / "frame9.png"));
    EXPECT_TRUE(fs::exists(out / "frame2.png"));
    EXPECT_FALSE(fs::exists(out / "frame0.png"));
    // With no --target-resolution, the PNG keeps the scene's own 30 × 20 size.
    EXPECT_EQ(png_size(out / "frame2.png"), (std::pair<std::uint32_t, std::uint32_t>{30, 20}));

    // The tree file is exactly what the writer makes of the same frame.
    renderer_core::Resources::init();
    auto anim = engine::parse_animation(read_file(dir_ / "anim.json"));
    ASSERT_TRUE(anim);
    auto scene = engine::build_scene(*anim, 9, engine::SceneSelector::Global());
    ASSERT_TRUE(scene);
    std::string expected;
    renderer_core::write_scene_json(expected, *scene);
    EXPECT_EQ(read_file(out / "frame9.json"), expected);
    // This guards against an empty or trivial tree passing the equality check: frame 9 must carry
    // an evaluated x of 20.0.
    EXPECT_NE(expected.find("\"x\":20.0"), std::string::npos) << expected;
}

TEST_F(Commands, RenderPngEveryFrameOfEveryScene) {
    // An array of two scenes with 10 and 5 frames. Their frames are numbered on across scenes,
    // giving frame0 to frame14 and no frame15.
    std::ofstream(dir_ / "two.json") << "[" << scene_doc(10) << "," << scene_doc(5, "#00000000") << "]";
    fs::path out = dir_ / "all";
    auto r = run_server({"render-png", (dir_ / "two.json").string(), out.string(), "--target-resolution", "60x60"});
    ASSERT_EQ(r.status.code, 0) << r.err;
    for (int i = 0; i < 15; ++i) EXPECT_TRUE(fs::exists(out / ("frame" + std::to_string(i) + ".png"))) << i;
    EXPECT_FALSE(fs::exists(out / "frame15.png"));
    // --target-resolution sets the size of every frame, checked here on the last frame of the
    // second scene.
    EXPECT_EQ(png_size(out / "frame14.png"), (std::pair<std::uint32_t, std::uint32_t>{60, 60}));
}

// Each case must exit 1 with stderr starting with its prefix and holding exactly one line.
TEST_F(Commands, RenderPngFailures) {
    struct Case {
        std::vector<std::string> args;
        std::string error_prefix;
    };
    std::ofstream(dir_ / "not-anim.json") << R"({"scene":{}})";
    std::ofstream(dir_ / "a-file") << "x";
    std::ofstream(dir_ / "bad-utf8.json") << "\xff\xfe";
    // frame0.png is a directory here, so writing frame 0 fails with the system's "Is a directory"
    // message.
    fs::create_directories(dir_ / "blocked" / "frame0.png");
    const std::string missing = (dir_ / "missing.json").string();
    const Case cases[] = {
        {{"render-png", missing, (dir_ / "never").string()}, "error: failed to read " + missing + ": No such file or directory\n"},
        {{"render-png", (dir_ / "bad-utf8.json").string(), (dir_ / "never").string()}, "error: failed to read "},
        {{"render-png", (dir_ / "not-anim.json").string(), (dir_ / "never").string()}, "error: failed to parse animation JSON: missing field"},
        {{"render-png", (dir_ / "anim.json").string(), (dir_ / "a-file").string()},
         "error: failed to create output directory " + (dir_ / "a-file").string() + ": "},
        {{"render-png", (dir_ / "anim.json").string(), (dir_ / "blocked").string(), "--frames", "0"}, "error: Is a directory\n"},
    };
    for (const auto& c : cases) {
        auto r = run_server(c.args);
        EXPECT_EQ(r.status.code, 1) << c.error_prefix;
        EXPECT_TRUE(r.err.starts_with(c.error_prefix)) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    // No failing case creates the output directory "never".
    EXPECT_FALSE(fs::exists(dir_ / "never"));
}

}  // namespace

namespace {

// Returns an empty string when the tool is not on PATH or cannot be run, so callers can skip
// instead of failing.
std::string tool_output(const char* tool, std::vector<std::string> args) {
    auto program = support::process::find_in_path(tool);
    if (!program) return "";
    support::process::SpawnOptions o;
    o.program = *program;
    o.args = std::move(args);
    o.pipe_stdout = true;
    auto r = support::process::run(o);
    return r ? r->out : "";
}

TEST_F(Commands, RenderPdfPagesInListOrder) {
    fs::path pdf = dir_ / "out.pdf";
    // The duplicate 5 is kept, giving three pages in list order.
    auto r = run_server({"render-pdf", (dir_ / "anim.json").string(), pdf.string(), "--frames", "5,2,5"});
    ASSERT_EQ(r.status.code, 0) << r.err;
    EXPECT_EQ(r.out.substr(r.out.find("rendered")), "rendered 3 frame(s) to PDF at " + pdf.string() + "\n");
    std::string info = tool_output("pdfinfo", {pdf.string()});
    // The render and its summary are checked before this point. Only the page inspection is
    // skipped when pdfinfo is absent.
    if (info.empty()) GTEST_SKIP() << "poppler-utils missing";
    EXPECT_NE(info.find("Pages:           3"), std::string::npos) << info;
    // The 30 × 20 scene becomes a 30 × 20-point page.
    EXPECT_NE(info.find("Page size:       30 x 20 pts"), std::string::npos) << info;
}

TEST_F(Commands, RenderPdfFailureKeepsTheOldFile) {
    fs::path pdf = dir_ / "keep.pdf";
    std::ofstream(pdf) << "old";
    // Node 2 is not a node of the scene: the second frame cannot be evaluated.
    std::ofstream(dir_ / "broken.json") << R"({"scene":{"frames":2,"fill_color":"#000","width":10,"height":10,"children":[1]},"nodes":[)"
                                           R"({"id":1,"kind":"rect","x":{"fn":"default_x","node":2},"y":0,"width":1,"height":1,"z_level":0,)"
                                           R"("fill_color":null,"stroke_color":null,"stroke_width":0,"alpha":1}]})";
    // The failed render must leave the existing file's content "old" unchanged.
    auto r = run_server({"render-pdf", (dir_ / "broken.json").string(), pdf.string()});
    EXPECT_EQ(r.status.code, 1);
    EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
    EXPECT_EQ(read_file(pdf), "old");
    // render-pdf does not create a missing parent directory. It fails with one error line.
    auto missing_dir = run_server({"render-pdf", (dir_ / "anim.json").string(), (dir_ / "nope" / "x.pdf").string()});
    EXPECT_EQ(missing_dir.status.code, 1);
    EXPECT_EQ(missing_dir.err, "error: No such file or directory\n");
}

TEST_F(Commands, RenderVideoEndToEnd) {
    if (!support::process::find_in_path("ffmpeg") || !support::process::find_in_path("ffprobe")) GTEST_SKIP() << "ffmpeg missing";
    // Even sizes: yuv420p needs them.
    std::string doc = scene_doc(10);
    // Replaces the 10 characters "width":30 with "width":32. The height of 20 is already even.
    doc.replace(doc.find("\"width\":30"), 10, "\"width\":32");
    std::ofstream(dir_ / "even.json") << doc;
    // The nested sub/dir parent does not exist yet. The command must create it for the render to
    // succeed.
    fs::path video = dir_ / "sub" / "dir" / "v.mp4";
    auto r = run_server({"render-video", (dir_ / "even.json").string(), video.string(), "--fps", "10"});
    ASSERT_EQ(r.status.code, 0) << r.err;
    EXPECT_NE(r.out.find("video written to " + video.string() + "\n"), std::string::npos) << r.out;
    std::string probe = tool_output("ffprobe", {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                                                "stream=codec_name,width,height,nb_read_frames", "-of", "csv=p=0", video.string()});
    // The csv fields are codec, width, height and counted frames: all 10 frames of the scene end
    // up in the H.264 stream.
    EXPECT_EQ(probe, "h264,32,20,10\n");
    // The frames directory named in the output is gone.
    auto at = r.out.find("rendered 10 frame(s) to ");
    ASSERT_NE(at, std::string::npos);
    // 24 is the length of "rendered 10 frame(s) to ". The frames directory is the rest of that
    // line, up to the newline.
    std::string frames_dir = r.out.substr(at + 24, r.out.find('\n', at) - at - 24);
    EXPECT_TRUE(fs::path(frames_dir).filename().string().starts_with("quillspar-video-"));
    // The temporary frames directory is removed once the video is written.
    EXPECT_FALSE(fs::exists(frames_dir));
}

TEST_F(Commands, InitTwiceAndOtherCommands) {
    fs::path proj = dir_ / "proj";
    auto first = run_server({"init", proj.string()});
    EXPECT_EQ(first.status.code, 0);
    EXPECT_TRUE(fs::exists(proj / "quillspar.toml"));
    // Running init on an existing project still exits 0. It reports the skip on stderr.
    auto second = run_server({"init", proj.string()});
    EXPECT_EQ(second.status.code, 0);
    EXPECT_NE(second.err.find("already exists, skipping"), std::string::npos);
    for (const char* sub : {"open", "play"}) {
        // Both commands exit 1 here with an "error: " line.
        auto r = run_server({sub, proj.string()});
        EXPECT_EQ(r.status.code, 1);
        EXPECT_TRUE(r.err.starts_with("error: "));
    }
}

}  // namespace

// Error lines as users meet them: the system's own line in place of library
// text, one line per error whatever the document holds.
#include <gtest/gtest.h>

#include <regex>

#include "../common/program.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace program_test;

namespace {

class Messages : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = *support::create_temp_dir("quillspar-messages-test-");
        std::ofstream(dir_ / "anim.json") << scene_doc(3, "#336699", 32);
    }
    void TearDown() override { support::remove_tree_quietly(dir_); }
    fs::path dir_;
};

TEST_F(Messages, MissingTemporaryDirectoryNamesTheDirectory) {
    FakeFfmpegOnPath fake(dir_ / "bin", "exit 0\n");
    setenv("TMPDIR", (dir_ / "missing").c_str(), 1);
    auto r = run_server({"render-video", (dir_ / "anim.json").string(), (dir_ / "v.mp4").string()});
    unsetenv("TMPDIR");
    EXPECT_EQ(r.status.code, 1);
    std::regex line("error: failed to create output directory " + (dir_ / "missing").string() +
                    "/quillspar-video-[0-9]+: No such file or directory\n");
    EXPECT_TRUE(std::regex_match(r.err, line)) << r.err;
}

TEST_F(Messages, FfmpegOutcomesAreNeverSuccess) {
    struct Case {
        std::string name;
        std::string script;
        fs::path output;
        std::string error_prefix;
    };
    fs::create_directories(dir_ / "a-dir.mp4");
    const Case cases[] = {
        // The output is a directory: written in place, so ffmpeg itself says why it cannot.
        {"directory", "for last; do :; done\nprintf video > \"$last\" || exit 1\n", dir_ / "a-dir.mp4", "error: ffmpeg failed: "},
        {"no output", "exit 0\n", dir_ / "none.mp4", "error: ffmpeg wrote no output to " + (dir_ / "none.mp4").string() + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeFfmpegOnPath fake(dir_ / ("bin-" + std::to_string(&c - cases)), c.script);
        if (!fs::is_directory(c.output)) std::ofstream(c.output) << "previous";
        auto r = run_server({"render-video", (dir_ / "anim.json").string(), c.output.string()});
        EXPECT_EQ(r.status.code, 1);
        EXPECT_TRUE(r.err.starts_with(c.error_prefix)) << r.err;
        EXPECT_EQ(r.err.find("Success"), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        if (!fs::is_directory(c.output)) {
            EXPECT_EQ(read_file(c.output), "previous");
        }
    }
}

TEST_F(Messages, HugeFrameCountsAreRangesNotLists) {
    std::string doc = scene_doc(3, "#336699", 32);
    doc.replace(doc.find("\"frames\":3"), 10, "\"frames\":4294967295");
    std::ofstream(dir_ / "long.json") << doc;
    // The first frame cannot be written, so the run ends at once.
    fs::create_directories(dir_ / "out" / "frame0.png");
    auto png = run_server({"render-png", (dir_ / "long.json").string(), (dir_ / "out").string(), "-t", "1"});
    EXPECT_EQ(png.status.code, 1);
    EXPECT_EQ(png.err, "error: Is a directory\n");
    auto pdf = run_server({"render-pdf", (dir_ / "long.json").string(), (dir_ / "long.pdf").string()});
    EXPECT_EQ(pdf.status.code, 1);
    EXPECT_EQ(pdf.err, "error: 4294967295 frames are too many for one PDF document (at most 1000000 pages)\n");
    EXPECT_FALSE(fs::exists(dir_ / "long.pdf"));
}

TEST_F(Messages, ControlAndLineSeparatorCharactersAreEscaped) {
    std::string doc = scene_doc(3);
    doc.replace(doc.find("\"kind\":\"rect\""), 13, "\"kind\":\"x\\u0000\\r\\n\\u2028\\u001b[2Kerror: forged\"");
    std::ofstream(dir_ / "forged.json") << doc;
    auto r = run_server({"render-png", (dir_ / "forged.json").string(), (dir_ / "out").string()});
    EXPECT_EQ(r.status.code, 1);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find("x\\0\\r\\n\\u{2028}\\u{1b}[2Kerror: forged"), std::string::npos) << r.err;
    EXPECT_TRUE(r.err.starts_with("error: failed to parse animation JSON: ")) << r.err;

    // A command-line error is escaped the same way.
    auto usage = run_server({"render-png", (dir_ / "anim.json").string(), "out", "--frames", "1\nerror: forged"});
    EXPECT_EQ(usage.status.code, 2);
    EXPECT_EQ(usage.err.find("\nerror: forged"), std::string::npos) << usage.err;
}

}  // namespace

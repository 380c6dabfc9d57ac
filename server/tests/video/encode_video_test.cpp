#include "server/encode_video.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "support/child_run.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

// The encoder as the batch command runs it: awaited on a runtime to its end.
server::Runtime& runtime() {
    static server::Runtime rt;
    return rt;
}

support::Result<void> encode(const fs::path& frames, const fs::path& out, std::uint32_t fps, const std::string& codec,
                             std::uint32_t crf) {
    auto r = runtime().run_until_done(server::encode_video(runtime(), frames, out, fps, codec, crf));
    if (!r) return std::unexpected(r.error().text());
    return {};
}

std::string fmt_color(int i) { return "xc:rgb(" + std::to_string(40 * i) + ",100,200)"; }

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A temporary directory with a fake ffmpeg first on PATH. The fake records its
// arguments one per line, prints FAKE_STDERR to stderr and exits with FAKE_EXIT.
class FakeFfmpeg : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = *support::create_temp_dir("quillspar-fakeff-");
        fs::create_directories(dir_ / "bin");
        std::ofstream(dir_ / "bin" / "ffmpeg")
            << "#!/bin/sh\n"
               "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$FAKE_ARGS\"\n"
               "[ -t 0 ] && echo tty >> \"$FAKE_ARGS\"\n"
               "printf '%b' \"$FAKE_STDERR\" >&2\n"
               "for last; do :; done\n"
               "[ \"$FAKE_EXIT\" = 0 ] && printf video > \"$last\"\n"
               "exit \"$FAKE_EXIT\"\n";
        fs::permissions(dir_ / "bin" / "ffmpeg", fs::perms::owner_all);
        saved_path_ = std::getenv("PATH");
        setenv("PATH", ((dir_ / "bin").string() + ":" + saved_path_).c_str(), 1);
        setenv("FAKE_ARGS", (dir_ / "args").c_str(), 1);
        setenv("FAKE_STDERR", "", 1);
        setenv("FAKE_EXIT", "0", 1);
    }
    void TearDown() override {
        setenv("PATH", saved_path_.c_str(), 1);
        support::remove_tree_quietly(dir_);
    }
    std::vector<std::string> recorded() {
        std::vector<std::string> lines;
        std::istringstream in(read_file(dir_ / "args"));
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }
    fs::path dir_;
    std::string saved_path_;
};

TEST_F(FakeFfmpeg, CommandLineForEachCodec) {
    struct Case {
        const char* codec;
        std::vector<std::string> encoder;
    };
    const Case cases[] = {
        {"h264", {"libx264", "-pix_fmt", "yuv420p"}},
        {"H264", {"libx264", "-pix_fmt", "yuv420p"}},
        {"h265", {"libx265", "-pix_fmt", "yuv420p"}},
        {"hevc", {"libx264", "-pix_fmt", "yuv420p"}},
        {"vp9", {"libvpx-vp9", "-b:v", "0"}},
        {"VP9", {"libx264", "-pix_fmt", "yuv420p"}},
    };
    for (const auto& c : cases) {
        fs::path out = dir_ / "out" / "v.mp4";
        fs::create_directories(out.parent_path());
        ASSERT_TRUE(encode(dir_ / "frames", out, 30, c.codec, 18)) << c.codec;
        auto args = recorded();
        ASSERT_EQ(args.size(), 12u) << c.codec;  // no "tty": stdin is the null device
        std::vector<std::string> head(args.begin(), args.begin() + 6);
        EXPECT_EQ(head, (std::vector<std::string>{"-y", "-framerate", "30", "-i", (dir_ / "frames" / "frame%d.png").string(), "-c:v"}));
        EXPECT_EQ(std::vector<std::string>(args.begin() + 6, args.begin() + 9), c.encoder);
        EXPECT_EQ(args[9], "-crf");
        EXPECT_EQ(args[10], "18");
        // Written under a temporary name with the same extension, then renamed.
        EXPECT_TRUE(fs::path(args[11]).extension() == ".mp4");
        EXPECT_EQ(fs::path(args[11]).parent_path(), out.parent_path());
        EXPECT_EQ(read_file(out), "video");
        EXPECT_FALSE(fs::exists(args[11]));
    }
}

TEST_F(FakeFfmpeg, FailureKeepsTheOldFileAndReportsTheLastFourLines) {
    fs::path out = dir_ / "old.mp4";
    std::ofstream(out) << "previous";
    setenv("FAKE_EXIT", "1", 1);
    setenv("FAKE_STDERR", "one\\ntwo\\r\\nthree\\n\\nprogress\\rdone", 1);
    auto r = encode(dir_, out, 24, "h264", 23);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "ffmpeg failed: two | three |  | progress\rdone");
    EXPECT_EQ(read_file(out), "previous");
    for (const auto& e : fs::directory_iterator(dir_)) EXPECT_EQ(e.path().string().find("qs-tmp"), std::string::npos);

    setenv("FAKE_STDERR", "", 1);
    EXPECT_EQ(encode(dir_, out, 24, "h264", 23).error(), "ffmpeg failed: ");
}

TEST_F(FakeFfmpeg, PercentAndDashesInPaths) {
    fs::path frames = dir_ / "50%" / "x";
    auto args = server::ffmpeg_arguments(frames, "-out.mp4", 0, "h264", 23);
    EXPECT_EQ(args[2], "0");
    EXPECT_EQ(args[4], (dir_ / "50%%" / "x" / "frame%d.png").string());
    EXPECT_EQ(args.back(), "./-out.mp4");
}

TEST(LastStderrLines, Table) {
    EXPECT_EQ(server::last_stderr_lines(""), "");
    EXPECT_EQ(server::last_stderr_lines("a\n"), "a");
    EXPECT_EQ(server::last_stderr_lines("a\nb\nc\nd\ne\n"), "b | c | d | e");
    EXPECT_EQ(server::last_stderr_lines("a\r\n\r\nb"), "a |  | b");
    EXPECT_EQ(server::last_stderr_lines("bad \xff byte"), "bad \xEF\xBF\xBD byte");
}

TEST(EncodeVideo, RealFfmpegWritesAVideoOfEveryFrame) {
    auto ffprobe = support::process::find_in_path("ffprobe");
    auto convert = support::process::find_in_path("convert");
    if (!runtime().run_until_done(server::ffmpeg_available()) || !ffprobe || !convert) GTEST_SKIP() << "ffmpeg, ffprobe or ImageMagick missing";
    fs::path dir = *support::create_temp_dir("quillspar-realff-");
    for (int i = 0; i < 5; ++i) {
        support::process::SpawnOptions o;
        o.program = *convert;
        o.args = {"-size", "64x48", fmt_color(i), (dir / ("frame" + std::to_string(i) + ".png")).string()};
        ASSERT_TRUE(support::process::run(o)->status.success());
    }
    for (const char* codec : {"h264", "vp9"}) {
        fs::path out = dir / (std::string("v-") + codec + (std::string(codec) == "vp9" ? ".webm" : ".mp4"));
        auto r = encode(dir, out, 10, codec, 30);
        ASSERT_TRUE(r) << r.error();
        support::process::SpawnOptions probe;
        probe.program = *ffprobe;
        probe.args = {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                      "stream=codec_name,width,height,nb_read_frames", "-of", "csv=p=0", out.string()};
        probe.pipe_stdout = true;
        auto info = support::process::run(probe);
        ASSERT_TRUE(info && info->status.success());
        EXPECT_EQ(info->out, std::string(std::string(codec) == "vp9" ? "vp9" : "h264") + ",64,48,5\n");
    }
    support::remove_tree_quietly(dir);
}

}  // namespace

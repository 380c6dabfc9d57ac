/*
 * Tests server::encode_video and the helpers it exposes, all run to completion on one shared
 * Runtime. Most tests put a shell-script ffmpeg first on PATH and steer it through environment
 * variables: its exit code, its standard error, and the bytes it writes to its last argument. The
 * tests then check the argument list, the write-to-a-temporary-name-then-rename step, the error
 * text built from ffmpeg's last stderr lines, and the container check that keeps a cut video from
 * replacing the old file. One test drives the real ffmpeg, ffprobe and ImageMagick convert, and
 * skips itself when any of them is absent.
 */
#include "server/encode_video.hpp"
#include "video_check.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "../common/video_boxes.hpp"
#include "support/child_run.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

// The encoder as the batch command runs it: awaited on a runtime to its end.
server::Runtime& runtime() {
    // One runtime for every test in the binary, built on first use.
    static server::Runtime rt;
    return rt;
}

support::Result<void> encode(const fs::path& frames, const fs::path& out, std::uint32_t fps, const std::string& codec,
                             std::uint32_t crf) {
    // Blocks until the awaitable is done; the error becomes its text so that tests can compare
    // plain strings.
    auto r = runtime().run_until_done(server::encode_video(runtime(), frames, out, fps, codec, crf));
    if (!r) return std::unexpected(r.error().text());
    return {};
}

// Frame i gets red 40*i, so the five frames (0..160) differ from one another.
std::string fmt_color(int i) { return "xc:rgb(" + std::to_string(40 * i) + ",100,200)"; }

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

const std::string kWhole = video_boxes::whole_mp4();

// A temporary directory with a fake ffmpeg first on PATH. The fake records its
// arguments one per line, prints FAKE_STDERR to stderr (with @OUT@ standing
// for the file it was told to write) and exits with FAKE_EXIT; exiting with 0
// it writes a whole MP4 (kWhole), or the bytes of the file FAKE_CONTENT names.
class FakeFfmpeg : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = *support::create_temp_dir("quillspar-fakeff-");
        fs::create_directories(dir_ / "bin");
        // `[ -t 0 ]` appends "tty" when stdin is a terminal, so the argument count shows how stdin
        // was given. `for last` leaves the output path in $last. printf %b turns the "\\n" written
        // in FAKE_STDERR into real line ends.
        std::ofstream(dir_ / "bin" / "ffmpeg")
            << "#!/bin/sh\n"
               "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$FAKE_ARGS\"\n"
               "[ -t 0 ] && echo tty >> \"$FAKE_ARGS\"\n"
               "for last; do :; done\n"
               "printf '%b' \"$FAKE_STDERR\" | sed \"s|@OUT@|$last|g\" >&2\n"
               "if [ \"$FAKE_EXIT\" = 0 ]; then\n"
               "  if [ -n \"$FAKE_CONTENT\" ]; then cat \"$FAKE_CONTENT\" > \"$last\"; else cat \"$FAKE_WHOLE\" > \"$last\"; fi\n"
               "fi\n"
               "exit \"$FAKE_EXIT\"\n";
        // owner_all includes execute permission, which the shell needs to run the script as
        // ffmpeg.
        fs::permissions(dir_ / "bin" / "ffmpeg", fs::perms::owner_all);
        saved_path_ = std::getenv("PATH");
        // Prepended so the fake is found before any real ffmpeg; TearDown restores the saved PATH.
        setenv("PATH", ((dir_ / "bin").string() + ":" + saved_path_).c_str(), 1);
        setenv("FAKE_ARGS", (dir_ / "args").c_str(), 1);
        setenv("FAKE_STDERR", "", 1);
        setenv("FAKE_EXIT", "0", 1);
        // With no FAKE_CONTENT, a run that exits with 0 writes whole.mp4.
        unsetenv("FAKE_CONTENT");
        std::ofstream(dir_ / "whole.mp4", std::ios::binary) << kWhole;
        setenv("FAKE_WHOLE", (dir_ / "whole.mp4").c_str(), 1);
    }
    void TearDown() override {
        setenv("PATH", saved_path_.c_str(), 1);
        support::remove_tree_quietly(dir_);
    }
    // One element per argument, in order, as the script wrote them.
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
    // Codec names match case-sensitively: only "h265" and "vp9" pick another encoder, and anything
    // else, "hevc" and "VP9" included, gets libx264.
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
        // 12 = -y, -framerate, fps, -i, pattern, -c:v, three encoder words, -crf, value, output.
        ASSERT_EQ(args.size(), 12u) << c.codec;  // no "tty": stdin is the null device
        std::vector<std::string> head(args.begin(), args.begin() + 6);
        EXPECT_EQ(head, (std::vector<std::string>{"-y", "-framerate", "30", "-i", (dir_ / "frames" / "frame%d.png").string(), "-c:v"}));
        EXPECT_EQ(std::vector<std::string>(args.begin() + 6, args.begin() + 9), c.encoder);
        EXPECT_EQ(args[9], "-crf");
        EXPECT_EQ(args[10], "18");
        // Written under a temporary name with the same extension, then renamed.
        EXPECT_TRUE(fs::path(args[11]).extension() == ".mp4");
        EXPECT_EQ(fs::path(args[11]).parent_path(), out.parent_path());
        EXPECT_TRUE(read_file(out) == kWhole);
        // The temporary file is gone once it has been renamed over OUTPUT.
        EXPECT_FALSE(fs::exists(args[11]));
    }
}

TEST_F(FakeFfmpeg, FailureKeepsTheOldFileAndReportsTheLastFourLines) {
    fs::path out = dir_ / "old.mp4";
    std::ofstream(out) << "previous";
    setenv("FAKE_EXIT", "1", 1);
    // Lines are "one", "two", "three", "", "progress\rdone". A \r\n ends a line but a lone \r does
    // not, so the last four drop "one" and are joined with " | ".
    setenv("FAKE_STDERR", "one\\ntwo\\r\\nthree\\n\\nprogress\\rdone", 1);
    auto r = encode(dir_, out, 24, "h264", 23);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "ffmpeg failed: two | three |  | progress\rdone");
    EXPECT_EQ(read_file(out), "previous");
    // No temporary file named with "qs-tmp" is left behind after a failure.
    for (const auto& e : fs::directory_iterator(dir_)) EXPECT_EQ(e.path().string().find("qs-tmp"), std::string::npos);

    setenv("FAKE_STDERR", "", 1);
    // Empty stderr still gives the prefix, with nothing after it.
    EXPECT_EQ(encode(dir_, out, 24, "h264", 23).error(), "ffmpeg failed: ");
}

using video_boxes::box;
using video_boxes::segment;

// ffmpeg ends with 0 when it could not finish writing the video (a full disk
// while writing its trailer): the cut video never takes the old one's place,
// and the failure names OUTPUT, never the hidden file.
TEST_F(FakeFfmpeg, ACutVideoAfterAnExitWithZeroKeepsTheOldFile) {
    const std::string mp4_head = box("ftyp", "isom\0\0\2\0"s) + box("free", "");
    const std::string index = video_boxes::whole_index();
    const std::string whole_mp4 = mp4_head + box("mdat", std::string(300, 'm')) + index;
    // The first 48 bytes of the whole index (8 + 40).
    const std::string cut_index = index.substr(0, 8) + index.substr(8, 40);
    struct Case {
        const char* name;
        std::string content;
        const char* stderr_text;
        std::string error;  // empty: the video is whole and replaces the old one
        const char* output = "talk.mp4";
    };
    // "{}" is replaced by the output path before comparing, every time it occurs.
    const std::string cut_text = "ffmpeg wrote a cut video to {}";
    // An empty error means the content is accepted and replaces "previous". The output's extension
    // picks the check: .mp4 is checked as MP4, .webm and .mkv as WebM, .out by its content, and
    // .avi is not checked at all. In the trailer case, exit 0 still fails: only the two Error
    // lines are kept, without the progress text before the \r or the statistics line, and they
    // name OUTPUT, not the temporary file @OUT@ stood for.
    const Case cases[] = {
        {"whole mp4", whole_mp4, "", ""},
        {"mp4 with a large-size box", mp4_head + "\0\0\0\1mdat\0\0\0\0\0\0\0\x18"s + std::string(8, 'm') + index, "", ""},
        {"mp4 whose index runs to the end", mp4_head + box("mdat", "m") + "\0\0\0\0"s + index.substr(4), "", ""},
        {"whole webm, as mp4", video_boxes::whole_webm(), "", cut_text},
        {"trailer not written",
         whole_mp4, "frame=  24 fps=0.0 q=0.0 size=0kB\rError writing trailer of @OUT@: No space left on device\n"
                    "Error closing file @OUT@: No space left on device\n[libx264 @ 0x1] kb/s:17454.29\n",
         "ffmpeg failed: Error writing trailer of {}: No space left on device | Error closing file {}: No space left on device"},
        {"a frame not written", whole_mp4, "av_interleaved_write_frame(): File too large\n",
         "ffmpeg failed: av_interleaved_write_frame(): File too large"},
        {"mp4 without its index", mp4_head + box("mdat", std::string(300, 'm')), "", cut_text},
        {"mp4 cut inside a box", whole_mp4.substr(0, whole_mp4.size() - 10), "", cut_text},
        {"mp4 whose box is smaller than its header", mp4_head + "\0\0\0\4moov"s, "", cut_text},
        {"seven bytes", whole_mp4.substr(0, 7), "", cut_text},
        {"mp4 whose index of size 0 is cut", mp4_head + box("mdat", "m") + "\0\0\0\0"s + cut_index.substr(4), "", cut_text},
        {"mp4 whose index is 8 bytes", mp4_head + box("mdat", "m") + "\0\0\0\x08moov"s, "", cut_text},
        {"mp4 whose index has no track", mp4_head + box("mdat", "m") + box("moov", box("mvhd", std::string(100, '\0'))), "", cut_text},
        {"mp4 without media data", mp4_head + index, "", cut_text},
        {"mp4 not beginning with its file type", box("mdat", "m") + index, "", cut_text},
        {"two indexes", whole_mp4 + index, "", cut_text},
        {"3 MB of zeros", std::string(3 << 20, '\0'), "", cut_text},
        {"text", "video", "", cut_text},
        {"whole webm", video_boxes::whole_webm(), "", "", "talk.webm"},
        {"whole webm, as mkv", video_boxes::whole_webm(), "", "", "talk.mkv"},
        {"webm whose size was never written", segment("\x01\xFF\xFF\xFF\xFF\xFF\xFF\xFF", "abcd"), "", cut_text, "talk.webm"},
        {"webm cut inside its segment", video_boxes::whole_webm().substr(0, 20), "", cut_text, "talk.webm"},
        {"webm without a cluster", segment("\x8A", video_boxes::element("\x16\x54\xAE\x6B", "track")), "", cut_text, "talk.webm"},
        {"mp4, as webm", whole_mp4, "", cut_text, "talk.webm"},
        {"seven bytes, as webm", video_boxes::whole_webm().substr(0, 7), "", cut_text, "talk.webm"},
        {"webm, as a container judged by its content", video_boxes::whole_webm(), "", "", "talk.out"},
        {"cut mp4, as a container judged by its content", whole_mp4.substr(0, 200), "", cut_text, "talk.out"},
        {"not a container ffmpeg is judged by", "video", "", "", "talk.avi"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = dir_ / c.output;
        std::ofstream(out) << "previous";
        // The fake copies this file to its output through FAKE_CONTENT.
        std::ofstream(dir_ / "content", std::ios::binary) << c.content;
        setenv("FAKE_CONTENT", (dir_ / "content").c_str(), 1);
        setenv("FAKE_STDERR", c.stderr_text, 1);
        auto r = encode(dir_ / "frames", out, 24, "h264", 23);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(read_file(out), c.content);
        } else {
            std::string expected = c.error;
            // E.g. the trailer case holds two "{}", and both become the output path.
            for (auto at = expected.find("{}"); at != std::string::npos; at = expected.find("{}"))
                expected.replace(at, 2, out.string());
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), expected);
            // Any failure, whether a nonzero exit, an error line or a cut container, leaves the
            // old file untouched.
            EXPECT_EQ(read_file(out), "previous");
        }
        for (const auto& e : fs::directory_iterator(dir_)) EXPECT_EQ(e.path().string().find("qs-tmp"), std::string::npos);
    }
}

// A name that is not UTF-8 reaches ffmpeg as its own bytes, so the file of
// its U+FFFD spelling is never touched.
TEST_F(FakeFfmpeg, ANameThatIsNotUtf8IsWrittenByItsOwnBytes) {
    // A lone 0xFF byte is not valid UTF-8, and the lookalike is the same name with U+FFFD in its
    // place.
    const fs::path out = dir_ / "clip-\xff.mp4";
    const fs::path lookalike = dir_ / "clip-\xEF\xBF\xBD.mp4";
    std::ofstream(lookalike) << "someone else's";
    ASSERT_TRUE(encode(dir_ / "frames\xfe", out, 24, "h264", 23));
    EXPECT_TRUE(read_file(out) == kWhole);
    EXPECT_EQ(read_file(lookalike), "someone else's");
    const auto args = recorded();
    ASSERT_EQ(args.size(), 12u);
    EXPECT_EQ(args[4], (dir_ / "frames\xfe" / "frame%d.png").string());
    // The temporary file sits beside OUTPUT, and its name keeps OUTPUT's raw bytes.
    EXPECT_EQ(fs::path(args[11]).parent_path(), dir_);
    EXPECT_NE(args[11].find("clip-\xff"), std::string::npos);
    for (const auto& e : fs::directory_iterator(dir_)) EXPECT_EQ(e.path().string().find("qs-tmp"), std::string::npos);

    // ffmpeg's lines name the file by its bytes too; the message shows them as U+FFFD.
    setenv("FAKE_EXIT", "1", 1);
    setenv("FAKE_STDERR", "@OUT@: Invalid argument\n", 1);
    // The stderr line names the temporary file. The message names OUTPUT instead, with the invalid
    // byte shown as U+FFFD, which spells the lookalike's path.
    EXPECT_EQ(encode(dir_ / "frames", out, 24, "h264", 23).error(), "ffmpeg failed: " + lookalike.string() + ": Invalid argument");
    // The failed run leaves the video from the earlier successful run in place.
    EXPECT_TRUE(read_file(out) == kWhole);
}

TEST_F(FakeFfmpeg, PercentAndDashesInPaths) {
    fs::path frames = dir_ / "50%" / "x";
    // fps 0 is passed on as "0". A "%" in the frames directory is doubled so that ffmpeg's %d
    // pattern reads it literally, and an output name starting with "-" gets "./" so that ffmpeg
    // does not take it as an option.
    auto args = server::ffmpeg_arguments(frames, "-out.mp4", 0, "h264", 23);
    EXPECT_EQ(args[2], "0");
    EXPECT_EQ(args[4], (dir_ / "50%%" / "x" / "frame%d.png").string());
    EXPECT_EQ(args.back(), "./-out.mp4");
}

TEST(LastStderrLines, Table) {
    EXPECT_EQ(server::last_stderr_lines(""), "");
    EXPECT_EQ(server::last_stderr_lines("a\n"), "a");
    // Five lines: only the last four are kept.
    EXPECT_EQ(server::last_stderr_lines("a\nb\nc\nd\ne\n"), "b | c | d | e");
    // \r\n ends a line, and the empty line between is kept as an empty entry.
    EXPECT_EQ(server::last_stderr_lines("a\r\n\r\nb"), "a |  | b");
    // An invalid byte becomes U+FFFD in the text.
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
        // Five solid 64x48 frames named frame0.png to frame4.png, matching the frame%d.png
        // pattern.
        o.args = {"-size", "64x48", fmt_color(i), (dir / ("frame" + std::to_string(i) + ".png")).string()};
        ASSERT_TRUE(support::process::run(o)->status.success());
    }
    const struct Output {
        const char* codec;
        const char* extension;
    } outputs[] = {{"h264", ".mp4"}, {"vp9", ".webm"}, {"h264", ".mov"}, {"h264", ".mkv"}, {"h265", ".mp4"}};
    for (const Output& c : outputs) {
        SCOPED_TRACE(std::string(c.codec) + c.extension);
        fs::path out = dir / (std::string("v-") + c.codec + c.extension);
        auto r = encode(dir, out, 10, c.codec, 30);
        // An ffmpeg built without libx265 fails h265 with an error naming it, so that case is
        // skipped.
        if (!r && std::string(c.codec) == "h265" && r.error().find("libx265") != std::string::npos) continue;  // not built in
        ASSERT_TRUE(r) << r.error();
        support::process::SpawnOptions probe;
        probe.program = *ffprobe;
        probe.args = {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                      "stream=codec_name,width,height,nb_read_frames", "-of", "csv=p=0", out.string()};
        probe.pipe_stdout = true;
        auto info = support::process::run(probe);
        ASSERT_TRUE(info && info->status.success());
        // ffprobe calls the h265 stream "hevc".
        const std::string codec_name = std::string(c.codec) == "vp9" ? "vp9" : std::string(c.codec) == "h265" ? "hevc" : "h264";
        // The csv line is codec, width, height, frames read: all five frames must be in the video.
        EXPECT_EQ(info->out, codec_name + ",64,48,5\n");

        // The video ffmpeg wrote is whole; cut anywhere, it is not.
        EXPECT_TRUE(server::container_complete(out, out));
        const std::string whole = read_file(out);
        const fs::path cut = dir / (std::string("cut") + c.extension);
        // Lengths from empty to one byte short, among them cuts inside the first box header (7, 8)
        // and near the end, where the index usually sits.
        for (std::size_t length : {std::size_t{0}, std::size_t{7}, std::size_t{8}, std::size_t{40}, whole.size() / 4,
                                   whole.size() / 2, whole.size() - 100, whole.size() - 1}) {
            std::ofstream(cut, std::ios::binary | std::ios::trunc) << whole.substr(0, length);
            EXPECT_FALSE(server::container_complete(cut, cut)) << "cut to " << length << " of " << whole.size() << " bytes";
        }
    }
    // The directory is removed only when every assertion before it has passed.
    support::remove_tree_quietly(dir);
}

}  // namespace

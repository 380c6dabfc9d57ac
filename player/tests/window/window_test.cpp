// The real program's player window under Xvfb: a 960 x 540 window on a
// 1920 x 1080 screen, keys through xdotool, screenshots sampled for colour.

#include <map>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include "../player_fixtures.hpp"
#include "common/checking_build.hpp"
#include "common/temp_dir.hpp"
#include "engine/eval.hpp"
#include "player/package.hpp"
#include "renderer_core/resources.hpp"
#include "renderer_raster/png.hpp"
#include "renderer_raster/render.hpp"
#include "support/child_run.hpp"

namespace {

using namespace player_test;
namespace fs = std::filesystem;

const fs::path server_binary = fs::path(QS_BINARY_DIR) / "bin" / "server";
const fs::path smoke_script = fs::path(QS_SOURCE_DIR) / "player" / "tests" / "window" / "play_smoke.sh";

// The colour of pixel (x, y) of a frame of the document, drawn as the
// 960 x 540 window draws it.
std::string window_colour(const fs::path& doc, std::uint32_t frame, std::uint32_t x, std::uint32_t y) {
    renderer_core::Resources::init();
    auto animation = engine::parse_animation(read_bytes(doc));
    EXPECT_TRUE(animation) << (animation ? "" : animation.error());
    if (!animation) return "";
    auto scene = engine::build_scene(*animation, frame, engine::SceneSelector::Global());
    EXPECT_TRUE(scene);
    if (!scene) return "";
    std::vector<std::uint32_t> pixels(960 * 540);
    renderer_raster::render_into_buffer(*scene, 960, 540, pixels);
    return fmt::format("#{:06X}", pixels[y * 960 + x] & 0xffffff);
}

// Raw deflate of `input` ending on `flush`. After Z_FULL_FLUSH the output is
// byte-aligned and what follows refers to nothing before it, so such pieces
// can be repeated and end with a Z_FINISH piece as one valid stream.
std::string deflate_piece(std::string_view input, int flush) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    z.avail_in = static_cast<uInt>(input.size());
    std::string out;
    char buffer[16384];
    do {
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        deflate(&z, flush);
        out.append(buffer, sizeof buffer - z.avail_out);
    } while (z.avail_out == 0);
    deflateEnd(&z);
    return out;
}

// A scene document after `mib` MiB of spaces, compressed about a thousand
// to one without the spaces ever being held.
player::ZipEntryRecord padded_scene(std::string name, std::uint32_t mib) {
    const std::string spaces(1 << 20, ' '), doc = scene_doc(2);
    const std::string block = deflate_piece(spaces, Z_FULL_FLUSH);
    player::ZipEntryRecord r;
    r.name = std::move(name);
    uLong crc = crc32(0, nullptr, 0);
    for (std::uint32_t i = 0; i < mib; ++i) {
        r.data += block;
        crc = crc32(crc, reinterpret_cast<const Bytef*>(spaces.data()), static_cast<uInt>(spaces.size()));
    }
    r.data += deflate_piece(doc, Z_FINISH);
    r.crc32 = static_cast<std::uint32_t>(crc32(crc, reinterpret_cast<const Bytef*>(doc.data()), static_cast<uInt>(doc.size())));
    r.uncompressed_size = (std::uint64_t{mib} << 20) + doc.size();
    return r;
}

class PlayerWindow : public ::testing::Test {
protected:
    // 24 red frames, then 24 blue ones whose first frame is a cue, at 24 fps.
    fs::path red_then_blue() {
        const fs::path red = dir.path() / "red.json", blue = dir.path() / "blue.json";
        write_bytes(red, scene_doc(24, {}, "#ff0000"));
        write_bytes(blue, scene_doc(24, {0}, "#0000ff"));
        const fs::path out = dir.path() / "colours.qspkg";
        EXPECT_TRUE(player::write_package(std::vector<fs::path>{red, blue}, 24, out));
        return out;
    }

    // One scenario of play_smoke.sh; `first` and `cue` are the colours awaited
    // at `point` (inside the window) at frame 0 and at the first cue stop.
    std::map<std::string, std::string> run(const std::string& scenario, const fs::path& package,
                                           const std::string& first, const std::string& cue = "",
                                           const std::string& point = "480+270") {
        auto xvfb = support::process::find_in_path("xvfb-run");
        EXPECT_TRUE(xvfb) << "xvfb-run is needed (scripts/install-deps.sh)";
        if (!xvfb) return {};
        // xvfb-run -a alone looks for a free display from :99 on, and two
        // tests that look at once can take the same one: each test program
        // starts its search at a display of its own.
        const std::string first_display = std::to_string(1000 + ::getpid() % 50000);
        auto ran = support::process::run({*xvfb,
                                          {"-a", "-n", first_display, "-s", "-screen 0 1920x1080x24", "sh",
                                           smoke_script.string(), scenario,
                                           server_binary.string(), package.string(), tmp.path().string(), point, first, cue},
                                          std::nullopt, true, true});
        EXPECT_TRUE(ran) << (ran ? "" : ran.error().text());
        if (!ran) return {};
        std::map<std::string, std::string> values;
        std::istringstream lines(ran->out);
        for (std::string line; std::getline(lines, line);)
            if (auto eq = line.find('='); eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
        values["stderr"] = read_bytes(tmp.path() / "stderr.txt");
        values["stdout"] = read_bytes(tmp.path() / "stdout.txt");
        return values;
    }

    test_common::TempDir dir;
    test_common::TempDir tmp;  // the player's system temporary directory
};

TEST_F(PlayerWindow, PlaysToTheCueAndBackToTheStart) {
    auto v = run("cue", red_then_blue(), "#FF0000", "#0000FF");
    EXPECT_EQ(v["geometry"], "960x540") << "half the primary screen";
    EXPECT_EQ(v["unpacked"], "1");
    EXPECT_EQ(v["first"], "#FF0000") << "paused at frame 0";
    EXPECT_EQ(v["at_cue"], "#0000FF") << "played through the red frames and stopped at the cue";
    EXPECT_EQ(v["still_at_cue"], "#0000FF");
    EXPECT_EQ(v["back"], "#FF0000") << "played backwards to frame 0";
    EXPECT_EQ(v["status"], "0");
    EXPECT_EQ(v["left"], "0") << "the temporary directory is removed";
    EXPECT_EQ(v["stderr"], "");
}

// The "step shown" trace of a run from frame 0 to the cue at 24: the key
// shows frame 1 and the timed steps frames 2 to 24, each one drawn by the
// ring once, none dropped, the first step timed from the key rather than
// from before the pause.
TEST_F(PlayerWindow, TheTraceCountsEachTimedFrameDrawnOnceByTheRing) {
    auto v = run("trace", red_then_blue(), "#FF0000", "#0000FF");
    EXPECT_EQ(v["at_cue"], "#0000FF");
    EXPECT_EQ(v["status"], "0");
    std::vector<std::map<std::string, long long>> steps;
    std::istringstream lines(v["stdout"]);  // where the log goes
    for (std::string line; std::getline(lines, line);) {
        const auto at = line.find("step shown");
        if (at == std::string::npos) continue;
        std::map<std::string, long long> fields;
        std::istringstream words(line.substr(at + 10));
        for (std::string word; words >> word;)
            if (auto eq = word.find('='); eq != std::string::npos)
                fields[word.substr(0, eq)] = std::stoll(word.substr(eq + 1));
        steps.push_back(std::move(fields));
    }
    ASSERT_EQ(steps.size(), 23u) << v["stdout"] << v["stderr"];
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        for (const char* name : {"frame", "late_us", "draw_us", "shown_us", "shown", "ring_drawn", "step_drawn", "cpu_us"})
            EXPECT_TRUE(steps[i].contains(name)) << name;
        EXPECT_EQ(steps[i]["frame"], static_cast<long long>(i) + 2) << "the resume shows the next frame, then each step one more";
        if (i > 0) {
            EXPECT_EQ(steps[i]["shown"], steps[i - 1]["shown"] + 1);
            EXPECT_GE(steps[i]["shown_us"], steps[i - 1]["shown_us"]);
            EXPECT_GE(steps[i]["cpu_us"], steps[i - 1]["cpu_us"]);
        }
    }
    EXPECT_LT(steps.front()["late_us"], 1'000'000) << "the 1.5 s pause is not counted against the first step";
    EXPECT_EQ(steps.back()["ring_drawn"], 23) << "frames 2 to 24, each drawn once by the ring";
    EXPECT_EQ(steps.back()["step_drawn"], steps.front()["step_drawn"]) << "no timed step drew its own frame";
}

TEST_F(PlayerWindow, DemoPackageStopsAtItsCue) {
    const fs::path demo = fs::path(QS_SOURCE_DIR) / "examples" / "demo.json";
    const fs::path out = dir.path() / "demo.qspkg";
    ASSERT_TRUE(player::write_package(std::vector<fs::path>{demo}, 24, out));
    // A pixel inside the demo's circle at its cue (frame 24) and outside it at
    // frame 0; the circle changes colour from frame to frame.
    const std::string first = window_colour(demo, 0, 817, 217), cue = window_colour(demo, 24, 817, 217);
    ASSERT_EQ(first, "#FDF6E3") << "the inner panel";
    ASSERT_NE(cue, first) << "the circle has grown over the pixel";
    auto v = run("cue", out, first, cue, "817+217");
    EXPECT_EQ(v["first"], first);
    EXPECT_EQ(v["at_cue"], cue);
    EXPECT_EQ(v["still_at_cue"], cue) << "paused at the cue";
    EXPECT_EQ(v["back"], first);
    EXPECT_EQ(v["status"], "0");
    EXPECT_EQ(v["left"], "0");
}

TEST_F(PlayerWindow, FramesThatFailToEvaluateKeepThePreviousImageAndPlaybackGoesOn) {
    // Frames 24 to 47 of the red animation name a node that does not exist.
    const std::string failing = R"({"id":1,"kind":"rect","x":{"fn":"default_x","node":99},"y":0,"width":10,"height":10,"z_level":0,"fill_color":"#00ff00","stroke_color":null,"stroke_width":0,"alpha":1,"start":24})";
    const fs::path red = dir.path() / "red.json", blue = dir.path() / "blue.json";
    write_bytes(red, scene_doc(48, {}, "#ff0000", failing, "1"));
    write_bytes(blue, scene_doc(24, {0}, "#0000ff"));
    const fs::path out = dir.path() / "failing.qspkg";
    ASSERT_TRUE(player::write_package(std::vector<fs::path>{red, blue}, 48, out));
    auto v = run("cue", out, "#FF0000", "#0000FF");
    EXPECT_EQ(v["first"], "#FF0000");
    EXPECT_EQ(v["at_cue"], "#0000FF") << "played over the failing frames to the cue";
    EXPECT_EQ(v["back"], "#FF0000") << "frames that evaluate again are drawn";
    EXPECT_EQ(v["status"], "0");
    EXPECT_EQ(v["stderr"], "");
}

TEST_F(PlayerWindow, PackagedImagesAreShownFromThePackage) {
    renderer_raster::FramePixmap green{16, 9, {}};
    for (int i = 0; i < 16 * 9; ++i) green.pixels.insert(green.pixels.end(), {0, 255, 0, 255});
    const fs::path png = dir.path() / "green.png";
    const auto encoded = renderer_raster::encode_frame_png(green);
    ASSERT_TRUE(encoded);
    write_bytes(png, std::string_view(reinterpret_cast<const char*>(encoded->data()), encoded->size()));
    const std::string image = image_node(1, "\"" + png.string() + "\"");
    const fs::path doc = dir.path() / "image.json";
    write_bytes(doc, scene_doc(2, {}, "#ff0000", image, "1"));
    const fs::path out = dir.path() / "image.qspkg";
    ASSERT_TRUE(player::write_package(std::vector<fs::path>{doc}, 24, out));
    fs::remove(png);  // only the package's copy is left
    auto v = run("fullscreen", out, "#00FF00", "#00FF00");
    EXPECT_EQ(v["first"], "#00FF00");
    EXPECT_EQ(v["status"], "0");
    EXPECT_EQ(v["left"], "0");
}

TEST_F(PlayerWindow, EscapeLeavesFullScreenFirstThenCloses) {
    auto v = run("fullscreen", red_then_blue(), "#FF0000", "#0000FF");
    EXPECT_EQ(v["stepped"], "#0000FF") << "the keys after the first Escape were handled";
    EXPECT_EQ(v["after_first_escape"], "running");
    EXPECT_EQ(v["status"], "0");
    EXPECT_EQ(v["left"], "0");
}

// Full screen where no window manager runs (a kiosk, a bare X session): the
// window covers the screen itself and the slide is drawn at the window's
// size, its bottom-right quarter in the screen's bottom-right quarter; the
// first Escape gives the window back its size, the second closes.
TEST_F(PlayerWindow, FullScreenWithoutAWindowManagerCoversTheScreen) {
    const std::string quarter = R"({"id":1,"kind":"rect","x":32,"y":18,"width":32,"height":18,"z_level":0,"fill_color":"#0000ff","stroke_color":null,"stroke_width":0,"alpha":1})";
    const fs::path doc = dir.path() / "quarters.json";
    write_bytes(doc, scene_doc(2, {}, "#ff0000", quarter, "1"));
    const fs::path out = dir.path() / "quarters.qspkg";
    ASSERT_TRUE(player::write_package(std::vector<fs::path>{doc}, 24, out));
    auto v = run("cover", out, "#FF0000", "#0000FF", "240+135");
    ASSERT_EQ(v["window_manager"], "none") << "the test needs a display without a window manager";
    EXPECT_EQ(v["first"], "#FF0000");
    EXPECT_EQ(v["full_geometry"], "1920x1080");
    EXPECT_EQ(v["full_corner"], "#0000FF") << "drawn at the window's size, not into a quarter of it";
    EXPECT_EQ(v["full_top_left"], "#FF0000");
    EXPECT_EQ(v["windowed_geometry"], "960x540");
    EXPECT_EQ(v["windowed_corner"], "#0000FF") << "drawn at the window's size again";
    EXPECT_EQ(v["after_first_escape"], "running");
    EXPECT_EQ(v["status"], "0") << "the second Escape closes";
    EXPECT_EQ(v["left"], "0");
    EXPECT_EQ(v["stderr"], "");
}

// A window manager that grants no full screen: the window keeps its size
// while SDL takes it for the screen's, and the slide is still drawn at the
// size the window has; Escape leaves the full screen asked for, then closes.
TEST_F(PlayerWindow, FullScreenThatTheWindowManagerDoesNotGrantIsDrawnAtTheWindowsSize) {
    const std::string quarter = R"({"id":1,"kind":"rect","x":32,"y":18,"width":32,"height":18,"z_level":0,"fill_color":"#0000ff","stroke_color":null,"stroke_width":0,"alpha":1})";
    const fs::path doc = dir.path() / "quarters.json";
    write_bytes(doc, scene_doc(2, {}, "#ff0000", quarter, "1"));
    const fs::path out = dir.path() / "quarters.qspkg";
    ASSERT_TRUE(player::write_package(std::vector<fs::path>{doc}, 24, out));
    auto v = run("refused", out, "#FF0000", "#0000FF", "240+135");
    ASSERT_EQ(v["window_manager"], "some");
    EXPECT_EQ(v["first"], "#FF0000");
    EXPECT_EQ(v["full_geometry"], "960x540") << "nothing granted";
    EXPECT_EQ(v["full_corner"], "#0000FF") << "drawn at the window's size, not the screen's";
    EXPECT_EQ(v["windowed_geometry"], "960x540");
    EXPECT_EQ(v["windowed_corner"], "#0000FF");
    EXPECT_EQ(v["after_first_escape"], "running");
    EXPECT_EQ(v["status"], "0") << "the second Escape closes; " << v["stderr"];
    EXPECT_EQ(v["left"], "0");
}

TEST_F(PlayerWindow, ClosingTheWindowOrAnInterruptRemovesTheDirectory) {
    const fs::path package = red_then_blue();
    auto closed = run("close", package, "#FF0000");
    EXPECT_EQ(closed["unpacked"], "1");
    EXPECT_EQ(closed["status"], "0");
    EXPECT_EQ(closed["left"], "0");
    auto interrupted = run("interrupt", package, "#FF0000");
    EXPECT_EQ(interrupted["unpacked"], "1");
    EXPECT_EQ(interrupted["status"], "130") << "ended as by the signal";
    EXPECT_EQ(interrupted["left"], "0");
}

// Without any display: a package that cannot be played is refused before a
// window is tried, without taking much memory on the way.
TEST_F(PlayerWindow, RefusalsPrintTheirLineBeforeAnyWindow) {
    const fs::path missing = dir.path() / "absent.qspkg";
    const fs::path empty = dir.path() / "empty.qspkg";
    ASSERT_TRUE(player::write_package({}, 24, empty));
    const fs::path broken = dir.path() / "broken.qspkg";
    write_bytes(broken, "PK\x03\x04 not really");
    // Three scenes of 600 MiB each in under 2 MB.
    const fs::path bomb = dir.path() / "bomb.qspkg";
    write_bytes(bomb, zip_of({padded_scene("a", 600), padded_scene("b", 600), padded_scene("c", 600),
                              deflated("qspackage.json", manifest({"a", "b", "c"}))}));
    ASSERT_LT(fs::file_size(bomb), 2'000'000u);
    // Not a file to read: a named pipe must not wait for a writer.
    const fs::path pipe = dir.path() / "pipe.qspkg";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const fs::path folder = dir.path() / "folder.qspkg";
    fs::create_directory(folder);
    // libarchive ends this message with a line break of its own.
    const fs::path short_entry = dir.path() / "short.qspkg";
    player::ZipEntryRecord manifest_entry = deflated("qspackage.json", manifest({"s"}));
    manifest_entry.uncompressed_size += 1;
    write_bytes(short_entry, zip_of({deflated("s", scene_doc(2)), manifest_entry}));
    // A name whose bytes are not UTF-8 reaches the console as U+FFFD.
    const fs::path not_utf8 = dir.path() / "\xff\xfe.qspkg";
    struct Case {
        fs::path package;
        std::string line;
    };
    const Case cases[] = {
        {missing, "error: cannot open " + missing.string() + ": No such file or directory\n"},
        {empty, "error: package contains no scenes\n"},
        {broken, "error: "},
        {bomb, "error: package scenes exceed 1073741824 bytes\n"},
        {pipe, "error: cannot open " + pipe.string() + ": not a regular file\n"},
        {folder, "error: cannot open " + folder.string() + ": Is a directory\n"},
        {short_entry, "error: ZIP uncompressed data is wrong size (read 40, expected 41)\n"},
        {not_utf8, "error: cannot open " + (dir.path() / "\xEF\xBF\xBD\xEF\xBF\xBD.qspkg").string() +
                       ": No such file or directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.package.string());
        auto ran = support::process::run({"/usr/bin/env",
                                          {"-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "TMPDIR=" + tmp.path().string(),
                                           server_binary.string(), "play", c.package.string()},
                                          std::nullopt, true, true});
        ASSERT_TRUE(ran);
        EXPECT_EQ(ran->status.code, 1);
        EXPECT_TRUE(ran->err.starts_with(c.line)) << ran->err;
        EXPECT_EQ(std::count(ran->err.begin(), ran->err.end(), '\n'), 1) << ran->err;
        EXPECT_TRUE(entries_with_prefix(tmp.path(), "quillspar-player-").empty());
    }
    // The largest resident set of any child reaped so far, in KiB.
    rusage children{};
    ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &children), 0);
    EXPECT_LT(children.ru_maxrss, test_common::scaled_memory(1536L * 1024)) << "no refusal took 1.5 GiB on its way";
}

TEST_F(PlayerWindow, NoDisplayIsAnError) {
    auto ran = support::process::run({"/usr/bin/env",
                                      {"-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "TMPDIR=" + tmp.path().string(),
                                       server_binary.string(), "play", red_then_blue().string()},
                                      std::nullopt, true, true});
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->status.code, 1);
    EXPECT_EQ(ran->err, "error: no display to open the player window on (neither DISPLAY nor WAYLAND_DISPLAY is set)\n");
    EXPECT_TRUE(entries_with_prefix(tmp.path(), "quillspar-player-").empty());
}

}  // namespace

// The four export routes through the real server, with real python3 (the
// quillspar module), real ffmpeg and, where a test needs an exact failure,
// a scripted ffmpeg first on PATH. Each server gets a temporary directory of
// its own (TMPDIR), so the tests can check what is left behind.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <regex>
#include <set>
#include <thread>

#include "../common/video_boxes.hpp"
#include "common/json_document.hpp"
#include "common/processes.hpp"
#include "common/small_tmpfs.hpp"
#include "common/temp_dir.hpp"
#include "player/load.hpp"
#include "renderer_core/resources.hpp"
#include "server_fixture/server_fixture.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Polls `done` every 20 ms until the timeout has passed and returns true at the first success. One
// more call after the deadline lets a condition that came true during the last sleep still count,
// so with the default 60 s a check gets at most about 3000 tries before it fails.
template <class F>
bool eventually(F done, std::chrono::milliseconds timeout = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

// Makes any missing parent folders first, so a test can write "scenes/x.qspy" into a fresh
// project. The temporary stream truncates an existing file, writes the bytes unchanged and is
// closed at the end of the statement, before the caller goes on to use the file.
void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A scene script of `frames` frames with the given cues.
std::string scene_script(int frames, const std::string& cues = "()", int width = 64, int height = 48) {
    // The cues argument is a Python tuple literal such as "(0, 30, 60)" or "(0,)".
    // cue_at_start=False keeps frame 0 from being a cue unless it is listed. Two results joined
    // make one script of two scenes, as VideoRangesAndScenes does.
    return "with Scene(frames=" + std::to_string(frames) + ", width=" + std::to_string(width) +
           ", height=" + std::to_string(height) + ", color=\"#204060\", cues=" + cues +
           ", cue_at_start=False):\n    rect(8, 8, fill_color=\"orange\")\n";
}

// The data lines of an event stream, in order.
std::vector<std::string> events_of(const std::string& body) {
    // Each event runs from "data: " (6 characters, hence the offsets) to the blank line after it,
    // and scanning resumes past that blank line. For "data: {\"a\":1}\n\n" start is 0 and end is
    // 13, so the 7 characters from offset 6 are kept. An event whose closing blank line has not
    // come is left out, and lines other than data lines are skipped.
    std::vector<std::string> events;
    std::size_t at = 0;
    while (true) {
        const std::size_t start = body.find("data: ", at);
        if (start == std::string::npos) break;
        const std::size_t end = body.find("\n\n", start);
        if (end == std::string::npos) break;
        events.push_back(body.substr(start + 6, end - start - 6));
        at = end + 2;
    }
    return events;
}

// Runs the command through the shell and returns everything it wrote to standard output. Standard
// error is not captured and the exit status is dropped. An empty string comes back when the shell
// could not be started, which the callers below read as no answer.
std::string run_command(const std::string& command) {
    std::string out;
    std::FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

std::string read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ffprobe reports nb_read_frames only with -count_frames, which decodes the whole stream and
// counts the frames it read. csv=p=0 prints the bare number, and std::stoi stops at the trailing
// newline. An empty answer (no file, no video stream) gives -1, which no test expects.
int video_frames(const fs::path& video) {
    const std::string out = run_command("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                        "stream=nb_read_frames -of csv=p=0 '" + video.string() + "'");
    return out.empty() ? -1 : std::stoi(out);
}

// Prints "width,height", e.g. "64,48". The line ending is stripped so the result compares equal to
// such literals.
std::string video_size(const fs::path& video) {
    std::string out = run_command("ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 '" +
                                  video.string() + "'");
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// Reads the "Pages:" line of pdfinfo's report. pdfinfo's own errors go to /dev/null, so a missing
// or broken file gives no match and -1.
int pdf_pages(const fs::path& pdf) {
    const std::string out = run_command("pdfinfo '" + pdf.string() + "' 2>/dev/null");
    std::smatch m;
    if (std::regex_search(out, m, std::regex("Pages:\\s+(\\d+)"))) return std::stoi(m[1]);
    return -1;
}

// "595 x 842" from pdfinfo's "Page size: 595 x 842 pts (A4)".
std::string pdf_page_size(const fs::path& pdf) {
    // The numbers may carry decimals, as pdfinfo prints them. An empty result means there was no
    // such line, e.g. no readable PDF.
    const std::string out = run_command("pdfinfo '" + pdf.string() + "' 2>/dev/null");
    std::smatch m;
    if (std::regex_search(out, m, std::regex("Page size:\\s+([0-9.]+ x [0-9.]+) pts"))) return m[1];
    return "";
}

// The first page rasterised in grey: true when no pixel is darker than white.
bool first_page_is_white(const fs::path& pdf) {
    // pdftoppm renders only page 1 (-f 1 -l 1) at 18 dpi in grey. -singlefile drops the page
    // number from the output name, so the image is exactly root + ".pgm" beside the PDF. The image
    // is deleted once read, so a later call whose rendering fails finds no stale image and returns
    // false instead of the old answer.
    const fs::path root = pdf.parent_path() / "first-page";
    run_command("pdftoppm -r 18 -gray -f 1 -l 1 -singlefile '" + pdf.string() + "' '" + root.string() + "'");
    std::ifstream in(root.string() + ".pgm", std::ios::binary);
    const std::string pgm((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    fs::remove(root.string() + ".pgm");
    // P5, width, height, maxval, one white-space byte, then the pixels.
    std::size_t at = 0;
    // Skips four white-space-separated header tokens: the magic, width, height and maxval.
    // Afterwards `at` stands on the single byte that ends maxval. For "P5\n4 2\n255\n" followed by
    // eight pixel bytes, `at` ends at 10, and the check below moves it to 11, the first pixel.
    for (int field = 0; field < 4; ++field) {
        while (at < pgm.size() && std::isspace(static_cast<unsigned char>(pgm[at]))) ++at;
        while (at < pgm.size() && !std::isspace(static_cast<unsigned char>(pgm[at]))) ++at;
    }
    // Anything not starting with "P5" counts as not white. This includes the empty string left
    // when pdftoppm wrote nothing, and a header with no pixels after it.
    if (pgm.rfind("P5", 0) != 0 || ++at >= pgm.size()) return false;
    // White is taken as the byte 255, the top of an 8-bit grey scale. A page with any darker
    // pixel, even a faint edge, is not white.
    return std::all_of(pgm.begin() + static_cast<std::ptrdiff_t>(at), pgm.end(),
                       [](char c) { return static_cast<unsigned char>(c) == 255; });
}

// A client that sends one request, reads until `needle` comes and hangs up.
bool send_and_hang_up(std::uint16_t port, const std::string& request, std::string_view needle) {
    // A failed connect gives false without sending anything. The client then reads until the
    // needle appears anywhere in what has come so far, or until the server closes or fails the
    // connection. With an empty needle it closes straight after sending, so the server's answer
    // finds no reader; the result is true in that case.
    const int fd = qs_test::connect_loopback(port);
    if (fd < 0) return false;
    ::send(fd, request.data(), request.size(), 0);
    std::string got;
    char buf[4096];
    bool seen = needle.empty();
    while (!seen) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
        seen = got.find(needle) != std::string::npos;
    }
    ::close(fd);
    return seen;
}

// Builds the raw HTTP/1.1 request by hand for tests that need their own socket. Content-Length
// counts the body's bytes, so a 20-byte body gives "Content-Length: 20".
std::string post_request(const std::string& target, const std::string& body) {
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Each test's server gets tmp_ as TMPDIR, unless server_tmp_ names another folder. Once a test
// sets bin_dir_, it is put in front of PATH. Both are read only when a server is made, so a test
// changes them and then calls restart or use_fake_ffmpeg for the change to take effect.
class Exports : public qs_test::ServerTest {
protected:
    // Built anew for each server the fixture makes here. With server_tmp_ and bin_dir_ empty, the
    // server sees tmp_ as TMPDIR and the usual PATH. The python path always points into the build
    // tree.
    qs_test::ServerOptions options() override {
        qs_test::ServerOptions o;
        o.env.emplace_back("TMPDIR", server_tmp_.empty() ? tmp_.path().string() : server_tmp_.string());
        o.python_path = fs::path(QS_BINARY_DIR) / "python";
        if (!bin_dir_.empty()) o.path_prefix = bin_dir_;
        return o;
    }

    fs::path project() const { return server_->project(); }

    // Every POST made through this helper is declared as JSON. The one test that needs another
    // content type calls http_request itself.
    qs_test::HttpReply post(std::string_view route, const std::string& body) {
        return qs_test::http_request(port(), "POST", api(route), body, {{"Content-Type", "application/json"}});
    }

    // Runs a script over the WebSocket, making its animation the current one.
    void load_animation(const std::string& script) {
        // Overwrites scenes/current.qspy, so each call replaces the script that the call before it
        // ran.
        write_file(project() / "scenes" / "current.qspy", script);
        qs_test::WsClient ws(port(), api("/ws"));
        ASSERT_TRUE(ws.connected()) << ws.error();
        ws.send_text(R"({"type":"run","path":"scenes/current.qspy"})");
        // Waits for the run's "done" message, whose exit code must be 0. On failure every message
        // is printed, showing what the script reported.
        auto got = ws.until(R"("type":"done")");
        ASSERT_TRUE(got);
        std::string all;
        for (const auto& m : *got) all += m + "\n";
        ASSERT_NE(got->back().find(R"("exit_code":0)"), std::string::npos) << all;
    }

    // A scripted ffmpeg in front of the real one.
    void use_fake_ffmpeg(const std::string& body) {
        // tmp_/bin lasts as long as the test. The script starts with "#!/bin/sh" so the system
        // runs it through the shell, and owner_all gives the owner read, write and execute. The
        // scripts the tests pass answer "-version" with exit 0; one that exits 1 there too makes
        // the exports report ffmpeg as not installed.
        bin_dir_ = tmp_.path() / "bin";
        fs::create_directories(bin_dir_);
        write_file(bin_dir_ / "ffmpeg", "#!/bin/sh\n" + body);
        fs::permissions(bin_dir_ / "ffmpeg", fs::perms::owner_all);
        // The old server is ended before the new one starts. The new one reads options() again,
        // now with bin_dir_ set, so the script is found ahead of the real ffmpeg.
        server_.reset();
        server_ = std::make_unique<qs_test::ServerProcess>(options());
        ASSERT_TRUE(server_->started()) << server_->failure();
    }

    // Counts entries of tmp_ whose names start with the prefix. The tests expect zero once an
    // export has answered, which shows that its working folder was removed. The bin folder and the
    // files the tests write into tmp_ never match a "quillspar-" prefix. While server_tmp_ points
    // elsewhere, this still looks at tmp_, not at the server's TMPDIR.
    std::size_t temp_dirs(std::string_view prefix) const {
        std::size_t n = 0;
        for (const auto& e : fs::directory_iterator(tmp_.path()))
            if (e.path().filename().string().starts_with(prefix)) ++n;
        return n;
    }

    // Always writes sequences/test.qssq, so each call replaces the sequence of the call before and
    // returns the same relative path. The names are quoted as they are: {"scenes/a.qspy",
    // "scenes/b.qspy"} gives {"scene_files":["scenes/a.qspy","scenes/b.qspy"]}.
    std::string sequence(const std::vector<std::string>& scripts) {
        std::string files;
        for (std::size_t i = 0; i < scripts.size(); ++i) files += (i ? ",\"" : "\"") + scripts[i] + "\"";
        write_file(project() / "sequences" / "test.qssq", "{\"scene_files\":[" + files + "]}");
        return "sequences/test.qssq";
    }

    // A new server with the options as they are now.
    void restart() {
        // Resetting first ends the old server before the new one starts from the fixture's current
        // settings.
        server_.reset();
        server_ = std::make_unique<qs_test::ServerProcess>(options());
        ASSERT_TRUE(server_->started()) << server_->failure();
    }

    // The reply of each sequence export as one text: the "error" of the PDF
    // and player replies with their status, the events of the video.
    std::vector<std::string> sequence_failures(const std::string& seq) {
        // The PDF and player routes get the same body, frame_selection included, and each adds one
        // "status body" entry. The video stream then adds one entry per event. Compared with the
        // three entries of expected_failures, the video must answer with exactly one event.
        std::vector<std::string> got;
        for (std::string route : {"/export-pdf", "/export-player"}) {
            auto reply = post(route, R"({"seq_path":")" + seq + R"(","filename":"t","fps":24,"frame_selection":"all"})");
            got.push_back(std::to_string(reply.status) + " " + reply.body);
        }
        for (const auto& e : events_of(post("/export-seq-video", R"({"seq_path":")" + seq + R"(","filename":"t.mp4"})").body))
            got.push_back(e);
        return got;
    }
    // Gives the three texts in the order that sequence_failures collects them. Each event's
    // members come in the order the server writes them, "message" before "type".
    std::vector<std::string> expected_failures(int status, const std::string& pdf, const std::string& package,
                                               const std::string& video) {
        return {std::to_string(status) + R"( {"success":false,"error":")" + pdf + R"("})",
                std::to_string(status) + R"( {"success":false,"error":")" + package + R"("})",
                R"({"message":")" + video + R"(","type":"error"})"};
    }

    test_common::TempDir tmp_{"quillspar-exports-test-"};
    fs::path bin_dir_;
    fs::path server_tmp_;
};

// What a file named from outside may be instead of a readable file: the
// python statement that makes it at `out`, and the reader's refusal (`{}`
// stands for the cap of the file's kind).
struct Unreadable {
    // Selects the branch of make_unreadable, which knows the four names in kUnreadable.
    const char* name;
    // A Python statement run with the target path bound to `out`.
    // SceneDocumentsThatAreNoReadableFile pastes it into a function body.
    const char* make;
    // The reader's refusal as the client reads it. refusal fills the "{}" in it with the cap for
    // the kind of file being read.
    std::string error;
};
// A named pipe would hold a reader that waits for a writer, and a link to /dev/zero never ends.
// The sparse file claims 64 << 30 = 68,719,476,736 bytes without filling the disk. A directory is
// refused by the system itself with error 21. So only the sparse case meets a size cap.
const Unreadable kUnreadable[] = {
    {"pipe", "os.mkfifo(out)", "not a regular file"},
    {"zero", "os.symlink('/dev/zero', out)", "not a regular file"},
    {"sparse", "open(out, 'wb').truncate(64 << 30)", "file is larger than the {}"},
    {"directory", "os.mkdir(out)", "Is a directory (os error 21)"},
};

// Fills the first "{}" with the cap. The sparse case with "16 MiB limit for sequence files"
// becomes "file is larger than the 16 MiB limit for sequence files"; the other three come back
// unchanged.
std::string refusal(const Unreadable& u, const std::string& cap) {
    std::string text = u.error;
    if (auto at = text.find("{}"); at != std::string::npos) text.replace(at, 2, cap);
    return text;
}

// The same, made by the test.
void make_unreadable(const Unreadable& u, const fs::path& out) {
    // Parent folders come first, since each kind is made inside a folder (sequences, pics) that
    // may not exist yet.
    fs::create_directories(out.parent_path());
    const std::string_view name = u.name;
    if (name == "pipe") {
        // 0600 lets only the test's user open the pipe. An ASSERT failing here leaves only this
        // helper, as googletest does in a void function.
        ASSERT_EQ(::mkfifo(out.c_str(), 0600), 0);
    }
    if (name == "zero") fs::create_symlink("/dev/zero", out);
    if (name == "sparse") {
        // The temporary stream creates an empty file and closes it. resize_file then extends it to
        // 64 GiB without writing data, which stays sparse on file systems with holes.
        std::ofstream{out};
        // The shift is done in uintmax_t because 64 << 30 would overflow a 32-bit int.
        fs::resize_file(out, std::uintmax_t{64} << 30);
    }
    if (name == "directory") fs::create_directory(out);
}

// A 200-frame scene is exported from frame 120 to frame 167. Both ends count, so 167 - 120 + 1 =
// 48 frames. That gives 48 progress events, then "ffmpeg", then "done": 50 events in all.
TEST_F(Exports, VideoEventsInOrderAndTheFileUnderExports) {
    load_animation(scene_script(200));
    auto reply = post("/export-video", R"({"filename":"clip.mp4","from_frame":120,"to_frame":167,"fps":24})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.header("Content-Type"), "text/event-stream");
    EXPECT_EQ(reply.header("Cache-Control"), "no-cache");
    auto events = events_of(reply.body);
    ASSERT_EQ(events.size(), 50u) << reply.body;
    // The progress events are compared as a set, so each count from 1 to 48 must appear, while
    // their order is not checked.
    std::set<std::string> progress(events.begin(), events.begin() + 48);
    std::set<std::string> expected;
    for (int i = 1; i <= 48; ++i) expected.insert("{\"done\":" + std::to_string(i) + ",\"total\":48,\"type\":\"progress\"}");
    EXPECT_EQ(progress, expected);
    EXPECT_EQ(events[48], R"({"type":"ffmpeg"})");
    EXPECT_EQ(events[49], R"({"path":"exports/clip.mp4","type":"done"})");
    // ffprobe's count and size confirm that the file holds exactly the chosen range at the scene's
    // 64 x 48.
    EXPECT_EQ(video_frames(project() / "exports" / "clip.mp4"), 48);
    EXPECT_EQ(video_size(project() / "exports" / "clip.mp4"), "64,48");
    // After the answer the working folder is gone, and before long no child process of the server
    // is left.
    EXPECT_EQ(temp_dirs("quillspar-export-"), 0u);
    EXPECT_TRUE(eventually([&] { return server().children().empty(); }));
}

TEST_F(Exports, VideoRangesAndScenes) {
    // Two scenes: 48 frames at 64 x 48, then 10 frames at 1000 x 1000.
    load_animation(scene_script(48) + scene_script(10, "()", 1000, 1000));
    // An empty first_event means the export must end with "done", and the file is then checked for
    // frames and size. Otherwise the stream must hold just that one error event.
    struct Case {
        std::string body;
        std::string first_event;  // empty: a successful export of `frames` frames
        int frames = 0;
        std::string size = "64,48";
    };
    // As the expectations read, a start past the scene's end gives one frame, and so does a start
    // past the end frame. A reversed range without scene_index is refused with "10–5" (an en
    // dash). scene_index 7, past the two scenes, gives the 10-frame scene at the asked 320 x 180.
    // A width without a height leaves the scene's size. A slash, "..mp4" and an empty name are
    // refused.
    const Case cases[] = {
        {R"({"filename":"a.mp4","from_frame":100,"scene_index":0})", "", 1},
        {R"({"filename":"b.mp4","from_frame":60,"to_frame":50,"scene_index":0})", "", 1},
        {R"({"filename":"c.mp4","from_frame":10,"to_frame":5})",
         "{\"message\":\"Invalid frame range 10\u20135\",\"type\":\"error\"}"},
        {R"({"filename":"d.mp4","scene_index":7,"width":320,"height":180})", "", 10, "320,180"},
        {R"({"filename":"e.mp4","width":1920,"scene_index":0})", "", 48},
        {R"({"filename":"a/b.mp4"})", R"({"message":"Invalid filename","type":"error"})"},
        {R"({"filename":"..mp4"})", R"({"message":"Invalid filename","type":"error"})"},
        {R"({"filename":""})", R"({"message":"Invalid filename","type":"error"})"},
    };
    for (const Case& c : cases) {
        auto reply = post("/export-video", c.body);
        ASSERT_EQ(reply.status, 200) << c.body;
        auto events = events_of(reply.body);
        ASSERT_FALSE(events.empty()) << c.body;
        if (!c.first_event.empty()) {
            EXPECT_EQ(events, std::vector<std::string>{c.first_event}) << c.body;
            continue;
        }
        EXPECT_NE(events.back().find(R"("type":"done")"), std::string::npos) << c.body << reply.body;
        // The name is read from the body: `{"filename":"` is 13 characters, and every successful
        // case uses a five-character name such as "a.mp4".
        const std::string name = c.body.substr(13, 5);
        EXPECT_EQ(video_frames(project() / "exports" / name), c.frames) << c.body;
        EXPECT_EQ(video_size(project() / "exports" / name), c.size) << c.body;
    }
    // A leading blank is kept: the video name is used as given.
    auto blank = post("/export-video", R"({"filename":" lead.mp4","to_frame":0})");
    EXPECT_NE(blank.body.find(R"({"path":"exports/ lead.mp4","type":"done"})"), std::string::npos) << blank.body;
    EXPECT_EQ(temp_dirs("quillspar-export-"), 0u);
}

TEST_F(Exports, RefusalsBeforeAnyWork) {
    // With no animation loaded, the video route still answers 200 and reports the problem as its
    // only event.
    auto none = post("/export-video", R"({"filename":"a.mp4"})");
    EXPECT_EQ(none.status, 200);
    EXPECT_EQ(events_of(none.body), std::vector<std::string>{R"({"message":"No animation loaded","type":"error"})"});

    struct Refusal {
        std::string route, body;
        int status;
        std::string text;
    };
    // A body that parses but has the wrong shape gets 422, and one that does not parse gets 400.
    // ExportParams read from an array takes exactly 9 elements. With 8 it is too short (422). With
    // 10, the 10th is met as trailing characters after the 9th (400).
    const Refusal refusals[] = {
        {"/export-video", R"({"width":1})", 422,
         "Failed to deserialize the JSON body into the target type: missing field `filename` at line 1 column 11"},
        {"/export-video", R"([0,0,"a.mp4",24,"h264",23,null,null])", 422,
         "Failed to deserialize the JSON body into the target type: invalid length 8, expected struct ExportParams with "
         "9 elements at line 1 column 36"},
        {"/export-video", R"([0,0,"a.mp4",24,"h264",23,null,null,null,1])", 400,
         "Failed to parse the request body as JSON: trailing characters at line 1 column 42"},
        {"/export-video", "7", 422,
         "Failed to deserialize the JSON body into the target type: invalid type: integer `7`, expected struct "
         "ExportParams at line 1 column 1"},
        {"/export-pdf", R"({"seq_path":"s","filename":"t","fps":1,"frame_selection":"Cue"})", 422,
         "Failed to deserialize the JSON body into the target type: unknown variant `Cue`, expected one of `cue`, "
         "`cue_plus_key`, `all` at line 1 column 62"},
        {"/export-player", R"(["s","t"])", 422,
         "Failed to deserialize the JSON body into the target type: invalid length 2, expected struct "
         "ExportPlayerParams with 3 elements at line 1 column 9"},
        {"/export-seq-video", R"({"seq_path":"s",)", 400,
         "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 16"},
    };
    for (const Refusal& r : refusals) {
        auto reply = post(r.route, r.body);
        EXPECT_EQ(reply.status, r.status) << r.body;
        EXPECT_EQ(reply.body, r.text) << r.body;
    }
    // A body not declared as JSON is refused with 415 whatever it holds.
    auto plain = qs_test::http_request(port(), "POST", api("/export-pdf"), "{}", {{"Content-Type", "text/plain"}});
    EXPECT_EQ(plain.status, 415);
    EXPECT_EQ(plain.body, "Expected request with `Content-Type: application/json`");
}

// Members that name one of a few choices are read as strings only: the
// variant reader's indices (0, 1, 2 for the frame selections) are no names.
TEST_F(Exports, NamedChoicesAreStringsAndNothingElse) {
    // For each route, the member that names a choice is followed by each value in turn, and the
    // object is closed with "}".
    struct Member {
        std::string route, before, expected;
    };
    const Member members[] = {
        {"/export-video", R"({"filename":"a.mp4","codec":)", "a string"},
        {"/export-seq-video", R"({"seq_path":"s","filename":"a.mp4","codec":)", "a string"},
        {"/export-pdf", R"({"seq_path":"s","filename":"t","fps":1,"frame_selection":)", "enum FrameSelection"},
    };
    struct Value {
        std::string json, found;
        std::size_t column_after;  // the error's column, counted from the value's first character
    };
    const Value values[] = {
        {"0", "integer `0`", 1},
        {"1", "integer `1`", 1},
        {"2", "integer `2`", 1},
        {"-1", "integer `-1`", 2},
        {"1.5", "floating point `1.5`", 3},
        {"[]", "sequence", 0},
        {R"(["cue"])", "sequence", 0},
        {"{}", "map", 0},
        {R"({"cue":null})", "map", 0},
        {"null", "null", 4},
        {"true", "boolean `true`", 4},
    };
    for (const Member& m : members)
        for (const Value& v : values) {
            const std::string body = m.before + v.json + "}";
            auto reply = post(m.route, body);
            EXPECT_EQ(reply.status, 422) << body;
            // The column is the prefix's length plus column_after. For /export-video the prefix
            // `{"filename":"a.mp4","codec":` has 28 characters, so "1.5" is reported at column 31,
            // its last character, and "[]" at column 28.
            EXPECT_EQ(reply.body, "Failed to deserialize the JSON body into the target type: invalid type: " + v.found +
                                      ", expected " + m.expected + " at line 1 column " +
                                      std::to_string(m.before.size() + v.column_after))
                << body;
        }
    // No working folder under any "quillspar-" prefix and no exports folder: nothing was started
    // for any of these bodies.
    EXPECT_EQ(temp_dirs("quillspar-"), 0u);
    EXPECT_FALSE(fs::exists(project() / "exports"));
}

TEST_F(Exports, VideoOfAClientThatGoesAwayIsStillWritten) {
    load_animation(scene_script(120, "()", 320, 240));
    // The descriptor count before the export, so that afterwards the server can be shown to hold
    // no more than it did then.
    const std::size_t descriptors = server().descriptor_count();
    // The client leaves once the first progress event has come, while frames are still being made.
    ASSERT_TRUE(send_and_hang_up(port(), post_request(api("/export-video"), R"({"filename":"gone.mp4"})"),
                                 R"("type":"progress")"));
    const fs::path video = project() / "exports" / "gone.mp4";
    // The export runs on without a reader: the video appears under exports with all 120 frames,
    // and the working folder goes.
    EXPECT_TRUE(eventually([&] { return fs::exists(video) && temp_dirs("quillspar-export-") == 0; }));
    EXPECT_EQ(video_frames(video), 120);
    EXPECT_TRUE(eventually([&] { return server().children().empty(); }));
    EXPECT_TRUE(eventually([&] { return server().descriptor_count() <= descriptors; })) << server().descriptor_count();
}

TEST_F(Exports, AScriptedFfmpegFailureReachesTheClientAndTheFramesGo) {
    // On "-version" the script exits 0, so the export goes ahead. For the encoding it writes five
    // lines to standard error and exits 1. The message keeps the last four joined with " | ", so
    // "one" is left out.
    use_fake_ffmpeg(
        "[ \"$1\" = -version ] && exit 0\n"
        "echo one >&2; echo two >&2; echo three >&2; echo four >&2; echo five >&2; exit 1\n");
    load_animation(scene_script(5));
    auto reply = post("/export-video", R"({"filename":"x.mp4"})");
    auto events = events_of(reply.body);
    // Five progress events, "ffmpeg", then the error: 7 events.
    ASSERT_EQ(events.size(), 7u) << reply.body;
    EXPECT_EQ(events[5], R"({"type":"ffmpeg"})");
    EXPECT_EQ(events[6], R"({"message":"ffmpeg failed: two | three | four | five","type":"error"})");
    // Nothing is left under the name, and the working folder is removed.
    EXPECT_FALSE(fs::exists(project() / "exports" / "x.mp4"));
    EXPECT_EQ(temp_dirs("quillspar-export-"), 0u);

    // A video that cannot take the place of what came to stand there while
    // ffmpeg ran: the system's error keeps its code.
    write_file(tmp_.path() / "whole.mp4", video_boxes::whole_mp4());
    // `for a; do out=$a; done` leaves the last argument, the output path, in $out. The script
    // writes a whole MP4 there and then makes a directory tree at exports/x.mp4, so putting the
    // new video at that name fails with the system's EISDIR.
    use_fake_ffmpeg(
        "[ \"$1\" = -version ] && exit 0\n"
        "for a; do out=$a; done; cat '" + (tmp_.path() / "whole.mp4").string() + "' > \"$out\"; mkdir -p exports/x.mp4/inside\n");
    load_animation(scene_script(5));
    events = events_of(post("/export-video", R"({"filename":"x.mp4"})").body);
    ASSERT_EQ(events.size(), 7u);
    EXPECT_EQ(events[6], R"j({"message":"failed to replace exports/x.mp4: Is a directory (os error 21)","type":"error"})j");
    EXPECT_TRUE(fs::is_directory(project() / "exports" / "x.mp4" / "inside"));
    // Only the directory remains in exports; the video ffmpeg wrote meanwhile is removed.
    EXPECT_EQ(std::distance(fs::directory_iterator(project() / "exports"), fs::directory_iterator()), 1)
        << "the partial video is removed";
    EXPECT_EQ(temp_dirs("quillspar-export-"), 0u);
    // The directory is taken away so the next case starts with no exports/x.mp4.
    fs::remove_all(project() / "exports" / "x.mp4");

    // This ffmpeg fails "-version" too, which the exports report as ffmpeg not being installed.
    use_fake_ffmpeg("exit 1\n");
    load_animation(scene_script(5));
    const std::string no_ffmpeg =
        R"({"message":"ffmpeg is not installed or not in PATH. Please install ffmpeg to use video export.","type":"error"})";
    EXPECT_EQ(events_of(post("/export-video", R"({"filename":"x.mp4"})").body), std::vector<std::string>{no_ffmpeg});
    // The check comes before the sequence is read, after the name.
    EXPECT_EQ(events_of(post("/export-seq-video", R"({"seq_path":"none.qssq","filename":"x.mp4"})").body),
              std::vector<std::string>{no_ffmpeg});
    // An invalid name is refused before the ffmpeg check, so this request gets "Invalid filename"
    // rather than the ffmpeg message.
    EXPECT_EQ(events_of(post("/export-seq-video", R"({"seq_path":"none.qssq","filename":"a:b"})").body),
              std::vector<std::string>{R"({"message":"Invalid filename","type":"error"})"});
}

// ffmpeg ends with 0 when the disk fills while it writes the video's index,
// leaving a file that plays nowhere: the export reports the failure and the
// playable video under "exports" stays. On a full tmpfs with the real
// ffmpeg, and with a stand-in that leaves an MP4 without its index.
TEST_F(Exports, AVideoCutByAFullDiskNeverTakesThePlaceOfTheOldOne) {
    // A rectangle on the move for 240 frames: a video of a few pages.
    load_animation("with Scene(frames=240, width=640, height=48, color=\"#204060\"):\n"
                   "    rect(8, 8, y=20, fill_color=\"orange\", x={\"values\": [{\"frame\": 0, \"value\": 0, \"tr\": \"L\"},"
                   " {\"frame\": 239, \"value\": 600, \"tr\": \"L\"}]})\n");
    // A first, real export gives the playable video that later stands in the way. exports is then
    // removed before the small file system is made at that path.
    auto first = events_of(post("/export-video", R"({"filename":"clip.mp4"})").body);
    ASSERT_FALSE(first.empty());
    ASSERT_EQ(first.back(), R"({"path":"exports/clip.mp4","type":"done"})");
    const std::string playable = read_whole(project() / "exports" / "clip.mp4");
    fs::remove_all(project() / "exports");
    // Pages of 4096 bytes, rounded up: a 10,000-byte video is (10000 + 4095) / 4096 = 3 pages. At
    // least two are required because the filler below is sized from pages - 1.
    const std::uint64_t pages = (playable.size() + 4095) / 4096;
    ASSERT_GE(pages, 2u);
    {
        // The size option is in KiB: 8 KiB per page of the video plus 64 KiB, so 3 pages give
        // "size=88k".
        test_common::SmallTmpfs disk(project() / "exports", "size=" + std::to_string(pages * 8 + 64) + "k");
        if (disk.mounted()) {
            // The old, playable video is put in place first, and then the filler takes the room,
            // so the new export runs out of space.
            std::ofstream(disk.path() / "clip.mp4", std::ios::binary) << playable;
            test_common::SmallTmpfs::fill_leaving(disk.path() / "filler", pages - 1);
            const auto events = events_of(post("/export-video", R"({"filename":"clip.mp4"})").body);
            ASSERT_FALSE(events.empty());
            // ffmpeg fails only on its trailer, and ends with 0.
            EXPECT_EQ(events.back(), R"({"message":"ffmpeg failed: Error writing trailer of exports/clip.mp4: )"
                                     R"(No space left on device | Error closing file exports/clip.mp4: )"
                                     R"(No space left on device","type":"error"})");
            // The old video stays byte for byte.
            EXPECT_TRUE(read_whole(disk.path() / "clip.mp4") == playable);
            EXPECT_EQ(std::distance(fs::directory_iterator(disk.path()), fs::directory_iterator()), 2)
                << "only the old video and the filler";
            EXPECT_EQ(temp_dirs("quillspar-export-"), 0u);
        } else {
            std::cerr << "full disk case skipped: " << disk.why() << "\n";
        }
    }
    // The first half of the playable video, cut mid-stream, is a video without its index.
    write_file(tmp_.path() / "cut.mp4", playable.substr(0, playable.size() / 2));
    use_fake_ffmpeg("[ \"$1\" = -version ] && exit 0\nfor last; do :; done\ncat '" + (tmp_.path() / "cut.mp4").string() +
                    "' > \"$last\"\n");
    load_animation(scene_script(5));
    write_file(project() / "exports" / "clip.mp4", playable);
    const auto events = events_of(post("/export-video", R"({"filename":"clip.mp4"})").body);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), R"({"message":"ffmpeg wrote a cut video to exports/clip.mp4","type":"error"})");
    EXPECT_TRUE(read_whole(project() / "exports" / "clip.mp4") == playable);
    // Only clip.mp4 remains; the cut file was not left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(project() / "exports"), fs::directory_iterator()), 1);
    EXPECT_EQ(temp_dirs("quillspar-export-"), 0u);
}

TEST_F(Exports, SequenceVideoRunsOnAcrossScripts) {
    // 30 frames at 64 x 48 and 20 frames at 32 x 24 make one 50-frame video, all at the asked 160
    // x 90.
    write_file(project() / "scenes" / "a.qspy", scene_script(30));
    write_file(project() / "scenes" / "b.qspy", scene_script(20, "()", 32, 24));
    const std::string seq = sequence({"scenes/a.qspy", "scenes/b.qspy"});
    // The name's outer blanks are trimmed, as the expected path "exports/talk.mp4" shows, and fps
    // 0 is accepted.
    auto reply = post("/export-seq-video", R"({"seq_path":")" + seq +
                                               R"(","filename":" talk.mp4 ","fps":0,"width":160,"height":90})");
    ASSERT_EQ(reply.status, 200);
    auto events = events_of(reply.body);
    ASSERT_EQ(events.size(), 52u) << reply.body;
    // Fifty distinct progress events, each out of a total of 50: the count runs on across the two
    // scripts.
    std::set<std::string> progress(events.begin(), events.begin() + 50);
    EXPECT_EQ(progress.size(), 50u);
    for (const auto& e : progress) EXPECT_TRUE(e.ends_with(R"(,"total":50,"type":"progress"})")) << e;
    EXPECT_EQ(events[50], R"({"type":"ffmpeg"})");
    EXPECT_EQ(events[51], R"({"path":"exports/talk.mp4","type":"done"})");
    EXPECT_EQ(video_frames(project() / "exports" / "talk.mp4"), 50);
    EXPECT_EQ(video_size(project() / "exports" / "talk.mp4"), "160,90");
    EXPECT_EQ(temp_dirs("quillspar-seqvideo-"), 0u);
    // One run number per script, counted on from the server's other runs.
    std::regex runs("run_python_to_json for player package run_id=(\\d+) path=scenes/([ab]).qspy");
    const std::string log = server().out();
    std::vector<int> ids;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), runs); it != std::sregex_iterator(); ++it)
        ids.push_back(std::stoi((*it)[1]));
    ASSERT_EQ(ids.size(), 2u) << log;
    EXPECT_EQ(ids[1], ids[0] + 1);
}

// A script that warns more than is kept: its first warnings reach the
// outcome whole and in order, and a last line says how many were left out.
TEST_F(Exports, ANoisyScriptKeepsItsFirstWarningsWhole) {
    // Each of the 3000 rounds writes a warning line of over 200 characters and then an indented
    // source line, in the form Python's warnings take. The scene itself is a plain 4-frame one, so
    // the export succeeds.
    write_file(project() / "scenes" / "noisy.qspy",
               "import sys\n"
               "for i in range(3000):\n"
               "    print(f'scenes/noisy.qspy:{i}: UserWarning: warning number {i} ' + 'x' * 200, file=sys.stderr)\n"
               "    print('  rect(8, 8)', file=sys.stderr)\n"
               "with Scene(frames=4, width=64, height=48):\n    rect(8, 8)\n");
    const auto reply = post("/export-pdf", R"({"seq_path":")" + sequence({"scenes/noisy.qspy"}) +
                                               R"(","filename":"n","fps":4,"frame_selection":"all"})");
    ASSERT_EQ(reply.status, 200) << reply.body.substr(0, 300);
    // script_warnings is read as a JSON array; an absent member gives an empty text and so no
    // elements.
    const auto warnings = test_common::json_elements(test_common::json_member(reply.body, "script_warnings").value_or(""));
    ASSERT_GT(warnings.size(), 10u) << reply.body.substr(0, 300);
    // The last element is the note of what was left out, and the ones before it are the kept
    // warnings.
    const std::size_t kept = warnings.size() - 1;
    EXPECT_LT(kept, 3000u);
    for (std::size_t i = 0; i < kept; ++i) {
        // Each kept warning must be the i-th line whole, with all 200 x's, in order and without
        // its source line.
        const std::string text = "scenes/noisy.qspy:" + std::to_string(i) + ": UserWarning: warning number " +
                                 std::to_string(i) + " " + std::string(200, 'x');
        ASSERT_EQ(test_common::json_member(warnings[i], "text"), test_common::json_string(text)) << i;
        EXPECT_EQ(test_common::json_member(warnings[i], "script"), R"("scenes/noisy.qspy")");
    }
    // The count is printed with a thousands comma, e.g. 3000 - 120 kept = 2880 gives "2,880".
    std::string left_out = std::to_string(3000 - kept);
    left_out.insert(left_out.size() - 3, ",");
    EXPECT_EQ(test_common::json_member(warnings.back(), "text"),
              test_common::json_string("… " + left_out + " more warnings are not shown"));
}

// What the scene scripts of a sequence warn of reaches the client with the
// export's outcome and the log, in each of the three sequence exports; an
// export whose scripts warn of nothing answers exactly as before.
TEST_F(Exports, TheWarningsOfASequencesScriptsReachTheOutcomeAndTheLog) {
    // a.qspy starts a rectangle at frame 6 of a 4-frame scene, and c.qspy puts a keyframe at frame
    // 9. b.qspy warns of nothing, so the outcome must list a's and c's warnings in that order and
    // none for b.
    write_file(project() / "scenes" / "a.qspy",
               "with Scene(frames=4, width=64, height=48):\n    rect(8, 8, start=6)\n");
    write_file(project() / "scenes" / "b.qspy", scene_script(3));
    write_file(project() / "scenes" / "c.qspy",
               "with Scene(frames=4, width=64, height=48):\n    rect(8, 8, x={\"values\": [[0, 0, \"L\"], [9, 5, \"L\"]]})\n");
    const std::string warned = sequence({"scenes/a.qspy", "scenes/b.qspy", "scenes/c.qspy"});
    struct Route {
        const char* route;
        std::string body;
        bool stream;
        std::string begins;
    } routes[] = {
        {"/export-pdf", R"(","filename":"w","fps":4,"frame_selection":"all"})", false,
         R"({"success":true,"path":"exports/w.pdf",)"},
        {"/export-player", R"(","filename":"w","fps":4})", false, R"({"success":true,"path":"exports/w.qspkg",)"},
        {"/export-seq-video", R"(","filename":"w.mp4","fps":4})", true, R"({"path":"exports/w.mp4",)"},
    };
    for (const Route& r : routes) {
        auto reply = post(r.route, R"({"seq_path":")" + warned + r.body);
        ASSERT_EQ(reply.status, 200) << r.route << reply.body;
        // The stream's outcome is its last event; the PDF and player outcomes are the whole body.
        const std::string outcome = r.stream ? events_of(reply.body).back() : reply.body;
        // `[^"]*` lets each warning text run on after the part the test fixes.
        const std::regex form(
            R"(.*"script_warnings":\[\{"script":"scenes/a.qspy","text":"scenes/a.qspy:2: UserWarning: rect\(\): start: frame 6 is past the end of the scene[^"]*"\},)"
            R"(\{"script":"scenes/c.qspy","text":"scenes/c.qspy:2: UserWarning: rect\(\): x: a keyframe at frame 9 is past the end of the scene[^"]*"\}\].*)");
        EXPECT_TRUE(std::regex_match(outcome, form)) << r.route << ": " << outcome;
        // The outcome must still begin with the fields a reply without warnings has.
        EXPECT_TRUE(outcome.starts_with(r.begins)) << outcome;
        if (r.stream) EXPECT_TRUE(outcome.ends_with(R"(],"type":"done"})")) << outcome;
    }
    const std::string log = server().out();
    // Two warning scripts times three exports gives six log lines.
    EXPECT_EQ(qs_test::occurrences(log, "scene script warned"), 6u) << log;
    EXPECT_NE(log.find("path=scenes/c.qspy"), std::string::npos) << log;
    EXPECT_NE(log.find("UserWarning: rect(): x: a keyframe at frame 9"), std::string::npos) << log;

    // A package holds its images: one that is not there fails it, and the
    // reply names the scripts that use it and what the scripts warned of.
    write_file(project() / "scenes" / "d.qspy",
               "with Scene(frames=4, width=64, height=48):\n    image(\"pics/none.png\")\n");
    write_file(project() / "scenes" / "e.qspy",
               "with Scene(frames=4, width=64, height=48):\n    rect(8, 8)\n    image(\"pics/none.png\", x=0, y=0)\n");
    // d.qspy and e.qspy use an image that does not exist, and b.qspy between them uses none. The
    // package fails with 500. It names the image with the two scripts that use it, in sequence
    // order, and still carries their warnings.
    auto failed = post("/export-player", R"({"seq_path":")" + sequence({"scenes/d.qspy", "scenes/b.qspy", "scenes/e.qspy"}) +
                                             R"(","filename":"d","fps":4})");
    EXPECT_EQ(failed.status, 500);
    // Both warnings end in this text. The warning from e.qspy comes at its third line, since there
    // the image follows a rectangle.
    const std::string missing = "there is no file 'pics/none.png' in the project directory (image paths are relative to "
                                "it); the image draws nothing";
    EXPECT_EQ(failed.body,
              R"x({"success":false,"error":"Failed to create package: reading image pics/none.png: No such file or directory (os error 2)",)x"
              R"x("unreadable_image":{"path":"pics/none.png","scripts":["scenes/d.qspy","scenes/e.qspy"]},)x"
              R"x("script_warnings":[{"script":"scenes/d.qspy","text":"scenes/d.qspy:2: UserWarning: image(): path: )x" +
                  missing + R"x("},{"script":"scenes/e.qspy","text":"scenes/e.qspy:3: UserWarning: image(): path: )x" + missing +
                  R"x("}]})x");

    // A sequence whose script warns of nothing gets replies with no script_warnings member at all.
    const std::string quiet = sequence({"scenes/b.qspy"});
    EXPECT_EQ(post("/export-pdf", R"({"seq_path":")" + quiet + R"(","filename":"q","fps":4,"frame_selection":"all"})").body,
              R"({"success":true,"path":"exports/q.pdf"})");
    EXPECT_EQ(events_of(post("/export-seq-video", R"({"seq_path":")" + quiet + R"(","filename":"q.mp4","fps":4})").body).back(),
              R"({"path":"exports/q.mp4","type":"done"})");
}

// The scripts know the fonts the server has loaded: a family that none has
// is warned of at the author's line, one of quillspar.toml's
// font_directories is known once the directory is taken up.
TEST_F(Exports, AFontFamilyNoLoadedFontHasIsWarnedOfAtItsLine) {
    // The four stext calls sit on the script's second to fifth lines, and the warnings name those
    // lines.
    write_file(project() / "scenes" / "f.qspy", "with Scene(frames=2, width=64, height=48):\n"
                                                 "    stext(\"a\", font=\"Quill Fixture\")\n"
                                                 "    stext(\"b\", font=\"No Such Font Sans\")\n"
                                                 "    stext(\"c\", font=\"quill extra\")\n"
                                                 "    stext(\"d\", font=\"No Such Font, serif\")\n");
    const std::string body = R"({"seq_path":")" + sequence({"scenes/f.qspy"}) + R"(","filename":"f","fps":4,"frame_selection":"all"})";
    // Runs the export and pairs each warning's script line with its family, e.g. "3 No Such Font
    // Sans". It returns the reply too, for the failure message.
    const auto warned_lines = [&] {
        const std::string reply = post("/export-pdf", body).body;
        std::vector<std::string> lines;
        const std::regex line(R"re("text":"scenes/f\.qspy:(\d+): UserWarning: stext\(\): font: no loaded font has the family '([^']*)', so the text is drawn in a fallback font)re");
        for (auto it = std::sregex_iterator(reply.begin(), reply.end(), line); it != std::sregex_iterator(); ++it)
            lines.push_back((*it)[1].str() + " " + (*it)[2].str());
        return std::pair{lines, reply};
    };
    auto [before, reply] = warned_lines();
    // Before the fonts folder is configured, "quill extra" is warned of along with "No Such Font
    // Sans". "Quill Fixture" and the list ending in "serif" are not.
    EXPECT_EQ(before, (std::vector<std::string>{"3 No Such Font Sans", "4 quill extra"})) << reply;

    // The extra font is copied into the project, and quillspar.toml names its folder. The same
    // server, with no restart, then answers the next export without warning of "quill extra".
    fs::create_directories(project() / "fonts");
    fs::copy_file(fs::path(QS_FIXTURES_DIR) / "fonts" / "extra" / "QuillExtra-Regular.ttf",
                  project() / "fonts" / "QuillExtra-Regular.ttf");
    write_file(project() / "quillspar.toml", "fps = 24\nfont_directories = [\"fonts\"]\n");
    auto [after, reply_after] = warned_lines();
    EXPECT_EQ(after, (std::vector<std::string>{"3 No Such Font Sans"})) << reply_after;
}

TEST_F(Exports, ASequenceWhoseSecondScriptFailsStopsThereAndLeavesNothing) {
    write_file(project() / "scenes" / "a.qspy", scene_script(5));
    // b.qspy prints to standard output, writes "  broken here \n" to standard error and exits 1.
    // The error text shows that line trimmed and nothing of standard output.
    write_file(project() / "scenes" / "b.qspy", "import sys\nprint('noise on stdout')\nsys.stderr.write('  broken here \\n')\nsys.exit(1)\n");
    // c.qspy leaves a marker file when it runs; its absence below shows that the sequence stopped
    // at b.
    write_file(project() / "scenes" / "c.qspy", "open('third_ran', 'w').close()\n" + scene_script(5));
    const std::string seq = sequence({"scenes/a.qspy", "scenes/b.qspy", "scenes/c.qspy"});
    // All three exports must report this one text.
    const std::string failure = "Failed to process 'scenes/b.qspy': python3 exited with code Some(1): broken here";

    auto video = post("/export-seq-video", R"({"seq_path":")" + seq + R"(","filename":"v.mp4"})");
    EXPECT_EQ(events_of(video.body), std::vector<std::string>{R"({"message":")" + failure + R"(","type":"error"})"});
    EXPECT_EQ(temp_dirs("quillspar-seqvideo-"), 0u);

    for (std::string route : {"/export-pdf", "/export-player"}) {
        auto reply = post(route, R"({"seq_path":")" + seq + R"(","filename":"t","fps":24,"frame_selection":"all"})");
        EXPECT_EQ(reply.status, 500) << route;
        EXPECT_EQ(reply.body, R"({"success":false,"error":")" + failure + R"("})") << route;
    }
    // No working folder remains for the PDF or the package, and neither file appears under
    // exports.
    EXPECT_EQ(temp_dirs("quillspar-pdf-") + temp_dirs("quillspar-pkg-"), 0u);
    EXPECT_FALSE(fs::exists(project() / "third_ran"));
    EXPECT_FALSE(fs::exists(project() / "exports" / "t.pdf"));
    EXPECT_FALSE(fs::exists(project() / "exports" / "t.qspkg"));
}

TEST_F(Exports, HowAPython3RunEndsReachesTheReply) {
    // killed.qspy ends by SIGKILL, so there is no exit code ("None") and nothing after the colon.
    // silent.qspy exits 0 at once without writing its document.
    write_file(project() / "scenes" / "killed.qspy", "import os, signal\nos.kill(os.getpid(), signal.SIGKILL)\n");
    // About 5 MB go to standard output and 200,004 bytes ending in "LAST" to standard error, then
    // the script exits with code 3.
    write_file(project() / "scenes" / "chatty.qspy",
               "import sys\nsys.stdout.write('o' * 5000000)\nsys.stderr.write('e' * 200000 + 'LAST')\nsys.exit(3)\n");
    write_file(project() / "scenes" / "silent.qspy", "import os\nos._exit(0)\n");
    struct Case {
        std::string script, error;
    };
    const Case cases[] = {
        {"scenes/killed.qspy", "Failed to process 'scenes/killed.qspy': python3 exited with code None: "},
        {"scenes/silent.qspy", "Failed to process 'scenes/silent.qspy': python3 did not produce output file"},
    };
    for (const Case& c : cases) {
        auto reply = post("/export-player", R"({"seq_path":")" + sequence({c.script}) + R"(","filename":"p","fps":24})");
        EXPECT_EQ(reply.status, 500);
        EXPECT_EQ(reply.body, R"({"success":false,"error":")" + c.error + R"("})");
    }
    // Standard output is drained unread; only the end of standard error is kept.
    auto chatty = post("/export-player", R"({"seq_path":")" + sequence({"scenes/chatty.qspy"}) + R"(","filename":"p","fps":24})");
    EXPECT_EQ(chatty.status, 500);
    const std::string head = R"({"success":false,"error":"Failed to process 'scenes/chatty.qspy': python3 exited with code Some(3): )";
    ASSERT_TRUE(chatty.body.starts_with(head)) << chatty.body.substr(0, 200);
    // Only the last 64 * 1024 = 65,536 bytes of standard error are kept. The 2 is the closing `"}`
    // of the reply.
    EXPECT_EQ(chatty.body.size(), head.size() + 64 * 1024 + 2);
    EXPECT_TRUE(chatty.body.ends_with(R"(eLAST"})"));
    // No 'o' from standard output appears after the fixed head.
    EXPECT_EQ(chatty.body.find('o', head.size()), std::string::npos);
    EXPECT_EQ(temp_dirs("quillspar-pkg-"), 0u);
}

TEST_F(Exports, PdfPagesBySelection) {
    // a.qspy has 90 frames with cues 0, 30 and 60. b.qspy has two 50-frame scenes with cues 0 and
    // 25 each. keys.qspy has 40 frames with cues 20 and 30 and a rectangle that starts at frame
    // 20.
    write_file(project() / "scenes" / "a.qspy", scene_script(90, "(0, 30, 60)"));
    write_file(project() / "scenes" / "b.qspy", scene_script(50, "(0, 25)") + scene_script(50, "(0, 25)"));
    write_file(project() / "scenes" / "keys.qspy",
               "with Scene(frames=40, width=64, height=48, cues=(20, 30), cue_at_start=False):\n"
               "    rect(8, 8, start=20)\n");
    write_file(project() / "scenes" / "plain.qspy", scene_script(12));
    struct Case {
        std::vector<std::string> scripts;
        std::string selection;
        std::string filename, path;
        int pages;
    };
    // Expected pages: a's three cues, or all 90 of its frames; b's 2 + 2 cues; 3 for keys under
    // cue_plus_key; 3 + 2 cues for a and keys together. Outer blanks are trimmed, and ".pdf" is
    // added unless the name ends in lower-case ".pdf", so "b.PDF" becomes "b.PDF.pdf".
    const Case cases[] = {
        {{"scenes/a.qspy"}, "cue", " talk ", "exports/talk.pdf", 3},
        {{"scenes/a.qspy"}, "all", "talk.pdf", "exports/talk.pdf", 90},
        {{"scenes/b.qspy"}, "cue", "b.PDF", "exports/b.PDF.pdf", 4},
        {{"scenes/keys.qspy"}, "cue_plus_key", "k", "exports/k.pdf", 3},
        {{"scenes/a.qspy", "scenes/keys.qspy"}, "cue", "two", "exports/two.pdf", 5},
    };
    for (const Case& c : cases) {
        const std::string seq = sequence(c.scripts);
        auto reply = post("/export-pdf", R"({"seq_path":")" + seq + R"(","filename":")" + c.filename +
                                             R"(","fps":24,"frame_selection":")" + c.selection + R"("})");
        EXPECT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(reply.header("Content-Type"), "application/json");
        EXPECT_EQ(reply.body, R"({"success":true,"path":")" + c.path + R"("})");
        EXPECT_EQ(pdf_pages(project() / c.path), c.pages) << c.filename;
    }
    // A script without cues still gives a PDF of one page under the cue selection.
    const std::string seq = sequence({"scenes/plain.qspy"});
    auto empty = post("/export-pdf", R"({"seq_path":")" + seq + R"(","filename":"none","fps":24,"frame_selection":"cue"})");
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body, R"({"success":true,"path":"exports/none.pdf"})");
    EXPECT_EQ(pdf_pages(project() / "exports" / "none.pdf"), 1);
    EXPECT_EQ(temp_dirs("quillspar-pdf-"), 0u);
}

// A selection without frames still writes a document: the renderer's one
// blank page of 595 by 842 points.
TEST_F(Exports, PdfOfNoSelectedFramesIsOneBlankPage) {
    // set_default_scene gives the Scene that follows its size and cue_at_start, so nocue.qspy has
    // 12 frames and no cue at all. Its pages with frames are expected not to be white.
    write_file(project() / "scenes" / "nocue.qspy",
               "set_default_scene(width=64, height=48, cue_at_start=False)\n"
               "with Scene(frames=12):\n    rect(8, 8, fill_color=\"orange\")\n");
    // A scene of zero frames.
    write_file(project() / "scenes" / "empty.qspy",
               "set_default_scene(width=64, height=48, cue_at_start=False)\nwith Scene(frames=0):\n    pass\n");
    struct Case {
        std::vector<std::string> scripts;
        std::string selection;
        int pages;
        std::string size;  // of the first page
        bool blank;
    };
    const std::string a4 = "595 x 842";
    // A selection without frames gives one blank A4 page of 595 x 842 points. A selection with
    // frames gives pages of the scene's 64 x 48 points.
    const Case cases[] = {
        {{"scenes/nocue.qspy"}, "cue", 1, a4, true},
        {{"scenes/nocue.qspy"}, "cue_plus_key", 1, "64 x 48", false},
        {{"scenes/nocue.qspy"}, "all", 12, "64 x 48", false},
        {{"scenes/empty.qspy"}, "cue", 1, a4, true},
        // Frame 0 is a key frame of every scene, even of one without frames.
        {{"scenes/empty.qspy"}, "cue_plus_key", 1, "64 x 48", true},
        {{"scenes/empty.qspy"}, "all", 1, a4, true},
        {{"scenes/empty.qspy", "scenes/nocue.qspy"}, "cue", 1, a4, true},
    };
    for (const Case& c : cases) {
        const std::string label = c.scripts.back() + " " + c.selection;
        std::error_code ec;
        // The previous case's PDF is removed first, so an export that writes nothing cannot pass
        // on the old file.
        fs::remove(project() / "exports" / "none.pdf", ec);
        auto reply = post("/export-pdf", R"({"seq_path":")" + sequence(c.scripts) +
                                             R"(","filename":"none","fps":24,"frame_selection":")" + c.selection + R"("})");
        EXPECT_EQ(reply.status, 200) << label;
        EXPECT_EQ(reply.body, R"({"success":true,"path":"exports/none.pdf"})") << label;
        const fs::path pdf = project() / "exports" / "none.pdf";
        EXPECT_EQ(pdf_pages(pdf), c.pages) << label;
        EXPECT_EQ(pdf_page_size(pdf), c.size) << label;
        EXPECT_EQ(first_page_is_white(pdf), c.blank) << label;
    }
    EXPECT_EQ(temp_dirs("quillspar-pdf-"), 0u);
}

// Every page's scene is held until the document is written: more pages than
// render-pdf takes are refused, before a frame is evaluated.
TEST_F(Exports, PdfOfTooManyPagesIsRefusedLikeRenderPdf) {
    // 1,000,001 frames is one over the 1,000,000-page cap in the message. part and rest add up to
    // the same 600,000 + 400,001 = 1,000,001, so the cap holds for the sequence's total, not for
    // each script.
    write_file(project() / "scenes" / "long.qspy", scene_script(1'000'001));
    write_file(project() / "scenes" / "part.qspy", scene_script(600'000));
    write_file(project() / "scenes" / "rest.qspy", scene_script(400'001, "(0,)"));
    struct Case {
        std::vector<std::string> scripts;
        std::string selection, frames;
    };
    const Case cases[] = {
        {{"scenes/long.qspy"}, "all", "1000001"},
        {{"scenes/part.qspy", "scenes/rest.qspy"}, "all", "1000001"},
    };
    // Each case is refused with 500, and the text carries the frame count.
    for (const Case& c : cases) {
        auto reply = post("/export-pdf", R"({"seq_path":")" + sequence(c.scripts) +
                                             R"(","filename":"long","fps":24,"frame_selection":")" + c.selection + R"("})");
        EXPECT_EQ(reply.status, 500);
        EXPECT_EQ(reply.body, R"({"success":false,"error":"Failed to create PDF: )" + c.frames +
                                  R"x( frames are too many for one PDF document (at most 1000000 pages)"})x");
    }
    // The same scripts with their one cue make one page.
    auto cues = post("/export-pdf", R"({"seq_path":")" + sequence({"scenes/part.qspy", "scenes/rest.qspy"}) +
                                        R"(","filename":"long","fps":24,"frame_selection":"cue"})");
    // Only rest.qspy has a cue, at its frame 0, so the same 1,000,001 frames give one page.
    EXPECT_EQ(cues.status, 200) << cues.body;
    EXPECT_EQ(pdf_pages(project() / "exports" / "long.pdf"), 1);
    EXPECT_EQ(temp_dirs("quillspar-pdf-"), 0u);
}

TEST_F(Exports, SequenceRefusalsOfThePdfAndPlayerExports) {
    // A sequence that is a JSON array has no scene_files member. One whose entries are not strings
    // has no scene files to use. "{" does not parse.
    write_file(project() / "sequences" / "array.qssq", R"(["scenes/scene1.qspy"])");
    write_file(project() / "sequences" / "empty.qssq", R"({"scene_files":[1,null]})");
    write_file(project() / "sequences" / "brace.qssq", "{");
    struct Case {
        std::string seq, filename, error;
    };
    const Case cases[] = {
        {"none.qssq", "a/b.pdf", "Invalid filename"},
        {"none.qssq", "   ", "Invalid filename"},
        {"none.qssq", "ok", "Failed to read sequence: No such file or directory (os error 2)"},
        {"sequences/array.qssq", "ok", "Sequence has no scene_files"},
        {"sequences/empty.qssq", "ok", "Sequence has no scene files"},
        {"sequences/brace.qssq", "ok", "Failed to parse sequence: EOF while parsing an object at line 1 column 1"},
    };
    // Both routes check the name before the sequence: none.qssq does not exist, yet a bad or blank
    // name is what gets reported. Every refusal here is 400.
    for (std::string route : {"/export-pdf", "/export-player"})
        for (const Case& c : cases) {
            auto reply = post(route, R"({"seq_path":")" + c.seq + R"(","filename":")" + c.filename +
                                         R"(","fps":24,"frame_selection":"cue"})");
            EXPECT_EQ(reply.status, 400) << route << c.seq;
            EXPECT_EQ(reply.body, R"({"success":false,"error":")" + c.error + R"("})") << route;
        }
    // No refusal creates the exports folder.
    EXPECT_FALSE(fs::exists(project() / "exports"));
}

TEST_F(Exports, AnAbandonedPdfExportStillEndsAndCleansUp) {
    // The half-second sleep keeps the script running after the client has gone.
    write_file(project() / "scenes" / "slow.qspy", "import time\ntime.sleep(0.5)\n" + scene_script(30, "(0,)"));
    const std::string seq = sequence({"scenes/slow.qspy"});
    // With an empty needle the client hangs up right after sending.
    ASSERT_TRUE(send_and_hang_up(port(),
                                 post_request(api("/export-pdf"), R"({"seq_path":")" + seq +
                                                                      R"(","filename":"left","fps":24,"frame_selection":"all"})"),
                                 ""));
    const fs::path pdf = project() / "exports" / "left.pdf";
    // The PDF of all 30 frames is still written and its working folder removed, with no client
    // left to tell.
    EXPECT_TRUE(eventually([&] { return fs::exists(pdf) && temp_dirs("quillspar-pdf-") == 0; }));
    EXPECT_EQ(pdf_pages(pdf), 30);
    EXPECT_TRUE(eventually([&] { return server().children().empty(); }));
}

// The real ffmpeg, for a scripted one that hands over to it.
std::string real_ffmpeg() {
    std::string path = run_command("command -v ffmpeg");
    while (!path.empty() && path.back() == '\n') path.pop_back();
    return path;
}

// Exports whose python3 or ffmpeg runs on hold no thread of the server: one
// export more than its blocking pool has threads, every one held at its
// child process until the test lets go, and the listing and a script run
// still answer meanwhile.
TEST_F(Exports, HeldScriptsAndEncodersLeaveTheServerFree) {
    use_fake_ffmpeg("[ \"$1\" = -version ] && exit 0\n"
                    "i=0; while [ ! -e release ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n"
                    "exec '" + real_ffmpeg() + "' \"$@\"\n");
    load_animation(scene_script(3));
    // The held script waits the same way before it defines its 3-frame scene.
    write_file(project() / "scenes" / "held.qspy",
               "import os, time\nfor _ in range(1200):\n    if os.path.exists('release'):\n        break\n"
               "    time.sleep(0.05)\n" + scene_script(3));
    write_file(project() / "scenes" / "quick.qspy", scene_script(2));
    const std::string seq = sequence({"scenes/held.qspy"});
    // With 8 cores, held is max(4, 8) + 1 = 9 exports.
    const unsigned held = std::max(4u, std::thread::hardware_concurrency()) + 1;
    // The exports take these kinds in turn, by i % 4.
    const std::string kinds[] = {"pdf", "player", "seq-video", "video"};
    std::vector<qs_test::HttpReply> replies(held);
    std::atomic<unsigned> answered{0};
    std::vector<std::thread> clients;
    for (unsigned i = 0; i < held; ++i) {
        const std::string& kind = kinds[i % 4];
        const std::string name = "held" + std::to_string(i);
        // The video kind exports the animation loaded above; the others export the held script's
        // sequence, seq-video under an ".mp4" name.
        std::string body = kind == "video" ? R"({"filename":")" + name + R"(.mp4"})"
                                           : R"({"seq_path":")" + seq + R"(","filename":")" + name +
                                                 (kind == "seq-video" ? ".mp4" : "") +
                                                 R"(","fps":24,"frame_selection":"all"})";
        // route and body are captured by value because the loop's strings go out of scope. Each
        // thread writes only replies[i], and answered counts the replies that have come.
        clients.emplace_back([this, &replies, &answered, i, route = "/export-" + kind, body] {
            replies[i] = post(route, body);
            ++answered;
        });
    }
    // However the checks below end, the exports are let go and awaited.
    bool released = false;
    // Writes the release file and joins every client. The flag makes any later call do nothing.
    auto let_go = [&] {
        if (released) return;
        released = true;
        write_file(project() / "release", "");
        for (auto& t : clients) t.join();
    };
    // Calls let_go when the test's scope ends, including when a failed ASSERT returns early. This
    // way no client thread is still joinable when clients is destroyed, which would end the
    // program for a std::thread.
    struct OnExit {
        std::function<void()> run;
        ~OnExit() { run(); }
    } on_exit{let_go};

    // Every held python3 started (a sequence video checks ffmpeg first) and every ffmpeg waiting.
    const std::size_t scripts = held - held / 4;
    auto started_scripts = [&] {
        const std::string log = server().out();
        std::size_t n = 0;
        // Counts the log's mentions of the held script; ++at moves past each match so the next
        // search starts after it.
        for (std::size_t at = 0; (at = log.find("path=scenes/held.qspy", at)) != std::string::npos; ++at) ++n;
        return n;
    };
    // Each export is then held at exactly one child, a python3 or an ffmpeg, so the server has
    // held children.
    EXPECT_TRUE(eventually([&] { return started_scripts() == scripts && server().children().size() == held; }, 60s))
        << started_scripts() << " scripts started, " << server().children().size() << " of " << held
        << " children running";
    // GET /ls must be answered within a second while every export is held.
    auto listing = std::async(std::launch::async, [&] { return qs_test::http_get(port(), api("/ls")); });
    ASSERT_EQ(listing.wait_for(1s), std::future_status::ready) << "GET /ls waits behind the exports";
    EXPECT_EQ(listing.get().status, 200);
    qs_test::WsClient ws(port(), api("/ws"));
    ASSERT_TRUE(ws.connected()) << ws.error();
    ws.send_text(R"({"type":"run","path":"scenes/quick.qspy"})");
    // python3 and its module alone may take seconds to start on a busy machine.
    auto run = ws.until(R"("type":"done")", 60s);
    ASSERT_TRUE(run) << "a script run waits behind the exports";
    EXPECT_EQ(run->back(), R"({"type":"done","exit_code":0})");
    // No export has answered yet, and every held child still runs.
    EXPECT_EQ(answered.load(), 0u);
    EXPECT_EQ(server().children().size(), held);

    // let_go joins the client threads, so every reply is complete before it is read; the guard's
    // later call does nothing.
    let_go();
    for (unsigned i = 0; i < held; ++i) {
        const std::string& kind = kinds[i % 4];
        const std::string name = "held" + std::to_string(i);
        const qs_test::HttpReply& reply = replies[i];
        EXPECT_EQ(reply.status, 200) << kind << " " << reply.body;
        if (kind == "pdf") {
            EXPECT_EQ(reply.body, R"({"success":true,"path":"exports/)" + name + R"(.pdf"})");
            // The held script's scene has 3 frames, so the PDF has 3 pages and each video has 3
            // frames.
            EXPECT_EQ(pdf_pages(project() / "exports" / (name + ".pdf")), 3);
        } else if (kind == "player") {
            EXPECT_EQ(reply.body, R"({"success":true,"path":"exports/)" + name + R"(.qspkg"})");
        } else {
            auto events = events_of(reply.body);
            ASSERT_FALSE(events.empty()) << kind;
            EXPECT_EQ(events.back(), R"({"path":"exports/)" + name + R"(.mp4","type":"done"})") << kind;
            EXPECT_EQ(video_frames(project() / "exports" / (name + ".mp4")), 3) << kind;
        }
    }
    // Each kind of export removed its working folder.
    for (const char* prefix : {"quillspar-pdf-", "quillspar-pkg-", "quillspar-seqvideo-", "quillspar-export-"})
        EXPECT_EQ(temp_dirs(prefix), 0u) << prefix;
    EXPECT_TRUE(eventually([&] { return server().children().empty(); }));
}

// A process that a scene script or ffmpeg starts in its own process group and
// leaves running is gone once the export has answered. Each writes
// "GROUP PID" of what it left into a file of the project.
TEST_F(Exports, WhatAScriptOrFfmpegLeavesInItsGroupEndsWithIt) {
    use_fake_ffmpeg("[ \"$1\" = -version ] && exit 0\n"
                    "/bin/sleep 1000 </dev/null >/dev/null 2>&1 &\n"
                    "echo $$ $! > ffmpeg.left\n"
                    "exec '" + real_ffmpeg() + "' \"$@\"\n");
    load_animation(scene_script(2));
    // The script starts a sleeper and writes its own process group and the sleeper's process ID to
    // script.left.
    write_file(project() / "scenes" / "leaves.qspy",
               "import os, subprocess\n"
               "p = subprocess.Popen(['/bin/sleep', '1000'], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,"
               " stderr=subprocess.DEVNULL)\n"
               "open('script.left', 'w').write('%d %d' % (os.getpgid(0), p.pid))\n" + scene_script(2));
    const std::string seq = sequence({"scenes/leaves.qspy"});
    struct Case {
        std::string route, body, left;
    } cases[] = {
        {"/export-pdf", R"({"seq_path":")" + seq + R"(","filename":"l","fps":24,"frame_selection":"all"})", "script.left"},
        {"/export-player", R"({"seq_path":")" + seq + R"(","filename":"l","fps":24})", "script.left"},
        {"/export-video", R"({"filename":"l.mp4"})", "ffmpeg.left"},
    };
    // The script's file serves the PDF and player exports, and ffmpeg's serves the single video.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.route);
        // The file from an earlier case is removed, so what is read below comes from this export.
        fs::remove(project() / c.left);
        auto reply = post(c.route, c.body);
        ASSERT_EQ(reply.status, 200) << reply.body;
        // A successful reply holds no "error".
        EXPECT_EQ(reply.body.find("error"), std::string::npos) << reply.body;
        std::ifstream in(project() / c.left);
        pid_t group = 0, left = 0;
        ASSERT_TRUE(in >> group >> left);
        // Once the reply has come, the sleeper must be gone and no process may be left in the
        // recorded group.
        EXPECT_FALSE(test_common::process_runs(left));
        EXPECT_EQ(test_common::running_in_group(group), 0u);
        // Comes after the checks, so they see only what the export itself ended.
        test_common::end_group_left_behind(group);
    }
}

// The package as Python's zip reader sees it, and as the player loads it.
TEST_F(Exports, PlayerPackageEntriesAndPlayback) {
    // a.qspy has 10 frames with cues 0 and 5, and b.qspy has 4 frames.
    write_file(project() / "scenes" / "a.qspy", scene_script(10, "(0, 5)"));
    write_file(project() / "scenes" / "b.qspy", scene_script(4));
    // The sequence mixes in a number and an object. Only the two strings become scenes, s0 and s1.
    write_file(project() / "sequences" / "mixed.qssq", R"({"scene_files":[1,"scenes/a.qspy",{},"scenes/b.qspy"]})");
    // The blanks of " deck " are trimmed, and fps 0 comes back as 1 in the package.
    auto reply = post("/export-player", R"({"seq_path":"sequences/mixed.qssq","filename":" deck ","fps":0})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, R"({"success":true,"path":"exports/deck.qspkg"})");
    EXPECT_EQ(temp_dirs("quillspar-pkg-"), 0u);
    const fs::path package = project() / "exports" / "deck.qspkg";
    // The listing prints each entry's name, its compression method (8 is deflate) and whether its
    // time stamp is within five minutes of now, then the manifest. Now is taken in UTC without a
    // zone, the form the entries' zip time stamps are compared in.
    const std::string listing = run_command(
        "python3 -c \"import sys, zipfile, datetime\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "now = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)\n"
        "for i in z.infolist(): print(i.filename, i.compress_type, abs(datetime.datetime(*i.date_time) - now) < "
        "datetime.timedelta(minutes=5))\n"
        "print(z.read('qspackage.json').decode())\" '" + package.string() + "'");
    EXPECT_EQ(listing,
              "scenes/s0.json 8 True\nscenes/s1.json 8 True\nqspackage.json 8 True\n"
              "{\"scenes\":[\"scenes/s0.json\",\"scenes/s1.json\"],\"fps\":1,\"image_map\":{}}\n");
    // The renderer's resources are set up before the player loads the package in this process.
    renderer_core::Resources::init();
    auto loaded = player::load_package(package);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->fps, 1u);
    ASSERT_EQ(loaded->animations.size(), 2u);
    // The scene frame counts read back are the scripts' 10 and 4.
    EXPECT_EQ(loaded->animations[0].frame_count(engine::SceneSelector::Global()), 10u);
    EXPECT_EQ(loaded->animations[1].frame_count(engine::SceneSelector::Global()), 4u);

    // A name that already ends in .qspkg is kept; upper case is not the extension.
    EXPECT_EQ(post("/export-player", R"({"seq_path":"sequences/mixed.qssq","filename":"d.qspkg","fps":3})").body,
              R"({"success":true,"path":"exports/d.qspkg"})");
    EXPECT_EQ(post("/export-player", R"({"seq_path":"sequences/mixed.qssq","filename":"d.QSPKG","fps":3})").body,
              R"({"success":true,"path":"exports/d.QSPKG.qspkg"})");
}

// Both roads to python3, a WebSocket run and a sequence export, give it the
// configured prologue in one form: made absolute against the working
// directory, and left out when that directory cannot be read.
class PrologueForms : public qs_test::AnimationServerTest {
protected:
    // The script lives in the server's root, outside the project, and the sequence names it by its
    // absolute path. Both roads therefore run the same file, even after the project is removed.
    void SetUp() override {
        qs_test::ServerTest::SetUp();
        // The stand-in python3 runs this with its command line in ARGV; it
        // fails with that line on standard error, which both roads report.
        script_ = (server().root() / "argv.py").string();
        write_file(script_, "import json, sys\nsys.stderr.write(json.dumps(ARGV))\nsys.exit(1)\n");
        sequence_ = (server().root() / "argv.qssq").string();
        write_file(sequence_, "{\"scene_files\":[\"" + script_ + "\"]}");
    }

    // The "--prologue" argument of a text that holds the command line as
    // escaped JSON; "none" when there is none, "?" when there is no command line.
    static std::string prologue_in(const std::string& text) {
        // The reply quotes standard error, which holds the command line as JSON, so each of its
        // quotes appears as \" in the text. Without \"quillspar\" there is no command line: "?".
        // With `\"--prologue\", \"/opt/p.py\"` in the text, the result is /opt/p.py; the value
        // ends at the first backslash.
        if (text.find(R"(\"quillspar\")") == std::string::npos) return "?";
        std::smatch m;
        if (std::regex_search(text, m, std::regex(R"(\\"--prologue\\", \\"([^\\]*)\\")"))) return m[1];
        return "none";
    }

    // Runs the script over a WebSocket of its own and reads the command line from all the messages
    // joined. A run that never says "done" gives "?".
    std::string over_websocket() {
        qs_test::WsClient ws(port(), api("/ws"));
        if (!ws.connected()) return "no connection: " + ws.error();
        ws.send_text(R"({"type":"run","path":")" + script_ + R"("})");
        auto got = ws.until(R"("type":"done")");
        std::string all;
        for (const auto& m : got.value_or(std::vector<std::string>{})) all += m;
        return prologue_in(all);
    }

    // The export fails, and python3's standard error appears in its reply.
    std::string through_export() {
        auto reply = qs_test::http_request(port(), "POST", api("/export-player"),
                                           R"({"seq_path":")" + sequence_ + R"(","filename":"p","fps":24})",
                                           {{"Content-Type", "application/json"}});
        return prologue_in(reply.body);
    }

    // PUT replaces quillspar.toml whole, so a case without a prologue line leaves none configured.
    void configure(const std::string& toml) {
        auto put = qs_test::http_request(port(), "PUT", api("/file", "path=quillspar.toml"), toml);
        ASSERT_EQ(put.status, 204) << put.body;
    }

    std::string script_, sequence_;
};

// The expected paths are built on the canonical project path, since a working directory's absolute
// path has that form. A relative prologue is joined to it, an absolute one kept, and an absent one
// left out.
TEST_F(PrologueForms, BothRoadsGiveTheSameForm) {
    const std::string project = fs::canonical(server().project()).string();
    struct Case {
        std::string toml, prologue;
    };
    const Case cases[] = {
        {"prologue = \"prologue.py\"\n", project + "/prologue.py"},
        {"prologue = \"lib/p.py\"\n", project + "/lib/p.py"},
        {"prologue = \"/opt/p.py\"\n", "/opt/p.py"},
        {"fps = 24\n", "none"},
    };
    for (const Case& c : cases) {
        configure(c.toml);
        EXPECT_EQ(over_websocket(), c.prologue) << c.toml;
        EXPECT_EQ(through_export(), c.prologue) << c.toml;
    }
    // The working directory goes away: no prologue at all, even an absolute one.
    configure("prologue = \"/opt/p.py\"\n");
    // Removing the project takes the server's working directory away. The toml set just before
    // names an absolute prologue, and that one is dropped too.
    fs::remove_all(server().project());
    EXPECT_EQ(over_websocket(), "none");
    EXPECT_EQ(through_export(), "none");
}

// A sequence path that names no readable file is refused at once: nothing
// waits on a pipe and nothing reads a device or a huge file.
TEST_F(Exports, SequenceFilesThatAreNoReadableFile) {
    // Each kind is made as the sequence file. Every route must refuse it with 400 and the same
    // text, with the 16 MiB cap in the sparse case.
    for (const Unreadable& u : kUnreadable) {
        SCOPED_TRACE(u.name);
        const std::string seq = std::string("sequences/") + u.name + ".qssq";
        make_unreadable(u, project() / seq);
        const std::string error = "Failed to read sequence: " + refusal(u, "16 MiB limit for sequence files");
        EXPECT_EQ(sequence_failures(seq), expected_failures(400, error, error, error));
    }
    EXPECT_FALSE(fs::exists(project() / "exports"));
}

// A scene script may leave anything where its document should be; the
// export that reads it fails with the reader's text and leaves nothing.
TEST_F(Exports, SceneDocumentsThatAreNoReadableFile) {
    // Each script removes its document at exit and puts the unreadable kind in its place, so the
    // export then reads that kind where the document was.
    for (const Unreadable& u : kUnreadable) {
        SCOPED_TRACE(u.name);
        // The script takes the document's path from its second-to-last argument.
        const std::string script = std::string("scenes/leave_") + u.name + ".qspy";
        // After the module has written the document, when python3 exits.
        write_file(project() / script, std::string("import atexit, os, sys\n"
                                                   "def leave():\n"
                                                   "    out = sys.argv[-2]\n"
                                                   "    os.remove(out)\n"
                                                   "    ") +
                                           u.make + "\natexit.register(leave)\n" + scene_script(3));
        // The cap here is 1 GiB. PDF and package fail with 500, and the video with "Render
        // failed".
        const std::string error = refusal(u, "1 GiB limit for animation documents");
        EXPECT_EQ(sequence_failures(sequence({script})),
                  expected_failures(500, "Failed to create PDF: " + error, "Failed to create package: " + error,
                                    "Render failed: " + error));
    }
    EXPECT_EQ(temp_dirs("quillspar-pdf-") + temp_dirs("quillspar-pkg-") + temp_dirs("quillspar-seqvideo-"), 0u);
    EXPECT_FALSE(fs::exists(project() / "exports" / "t.qspkg"));
}

TEST_F(Exports, PackagedImagesThatAreNoReadableFile) {
    // Each kind is made as the image that a 2-frame script draws. The package must fail while
    // reading it, naming the image, the 256 MiB cap in the sparse case, and the one script that
    // uses it.
    for (const Unreadable& u : kUnreadable) {
        SCOPED_TRACE(u.name);
        const std::string image = std::string("pics/") + u.name + ".png";
        make_unreadable(u, project() / image);
        write_file(project() / "scenes" / "pic.qspy", "with Scene(frames=2, width=64, height=48):\n    image(\"" + image +
                                                          "\", width=10, height=10)\n");
        auto reply = post("/export-player", R"({"seq_path":")" + sequence({"scenes/pic.qspy"}) + R"(","filename":"p","fps":24})");
        EXPECT_EQ(reply.status, 500);
        // The check is starts_with because the reply may carry more after the fixed part.
        EXPECT_TRUE(reply.body.starts_with(R"({"success":false,"error":"Failed to create package: reading image )" + image +
                                           ": " + refusal(u, "256 MiB limit for image files") +
                                           R"(","unreadable_image":{"path":")" + image + R"(","scripts":["scenes/pic.qspy"]})"))
            << reply.body;
    }
    EXPECT_EQ(temp_dirs("quillspar-pkg-"), 0u);
}

// The system's errors of the sequence exports carry their codes.
TEST_F(Exports, SystemErrorsCarryTheirCodes) {
    // Each server has a project of its own.
    const auto with_sequence = [this] {
        // Writes the script and its sequence into the current server's project and returns the
        // sequence path.
        write_file(project() / "scenes" / "wide.qspy", scene_script(30, "()", 640, 360));
        return sequence({"scenes/wide.qspy"});
    };
    // gone is never created, so TMPDIR names a folder that does not exist, and making a temporary
    // folder fails with ENOENT in all three exports.
    server_tmp_ = tmp_.path() / "gone";
    restart();
    std::string seq = with_sequence();
    const std::string no_temp = "Failed to create temp dir: No such file or directory (os error 2)";
    EXPECT_EQ(sequence_failures(seq), expected_failures(500, no_temp, no_temp, no_temp));

    // Over the server's file-size limit a write fails with EFBIG; the
    // ignored signal is inherited, so the server is not killed by it.
    server_tmp_.clear();
    // The ignored disposition is set in the test process just for the restart, and the server
    // started meanwhile inherits it.
    const sighandler_t old_handler = ::signal(SIGXFSZ, SIG_IGN);
    restart();
    ::signal(SIGXFSZ, old_handler);
    // The restarted server needs the script and sequence written again.
    seq = with_sequence();
    // The scene's document (about 300 bytes) fits; its 640 x 360 frames and the PDF do not.
    struct rlimit limit{1000, 1000};
    // 1000 bytes as both soft and hard limit, on the server's process alone.
    ASSERT_EQ(::prlimit(server().pid(), RLIMIT_FSIZE, &limit, nullptr), 0);
    auto pdf = post("/export-pdf", R"({"seq_path":")" + seq + R"(","filename":"t","fps":24,"frame_selection":"all"})");
    EXPECT_EQ(pdf.status, 500);
    EXPECT_EQ(pdf.body, R"j({"success":false,"error":"Failed to create PDF: File too large (os error 27)"})j");
    auto video = events_of(post("/export-seq-video", R"({"seq_path":")" + seq + R"(","filename":"t.mp4"})").body);
    ASSERT_FALSE(video.empty());
    EXPECT_EQ(video.back(), R"j({"message":"Render failed: File too large (os error 27)","type":"error"})j");
    // Both failed exports removed their working folders.
    EXPECT_EQ(temp_dirs("quillspar-pdf-") + temp_dirs("quillspar-seqvideo-"), 0u);
}

// One failure at each step of the exports, made from outside the server, and
// the text its client reads. The steps hand their errors up as they are and
// the handlers word each once: a system error with its code, a refusal as
// it is. A script run over the WebSocket words a system error by its message
// alone.
TEST_F(Exports, AFailureAtEachStepReachesTheClientWordedOnce) {
    // What the system cannot start: no known format, no "#!".
    const std::string garbage = "not a program\n";
    // Each step is one failure: how to arrange it, where to send the request, and what the client
    // should read.
    struct Step {
        const char* name;
        // Before the server starts: TMPDIR, stand-ins first on PATH.
        std::function<void()> arrange;
        // Once it runs: an animation to export, limits of the server.
        std::function<void()> started;
        const char* route;  // "/ws" runs scenes/a.qspy
        const char* body;
        std::string expected;  // the last event, the reply, or the first error message
    };
    // A regular file used as TMPDIR makes folder creation under it fail with ENOTDIR, error 20.
    const fs::path not_a_dir = tmp_.path() / "not-a-dir";
    write_file(not_a_dir, "a file where TMPDIR points");
    const auto stand_in = [this](const char* program, const std::string& text) {
        bin_dir_ = tmp_.path() / "bin";
        fs::create_directories(bin_dir_);
        write_file(bin_dir_ / program, text);
        fs::permissions(bin_dir_ / program, fs::perms::owner_all);
    };
    // 640 x 360 frames, each bigger than the 1000-byte limit.
    const auto wide_animation = [this] { load_animation(scene_script(5, "()", 640, 360)); };
    // Applied only once the animation is loaded, so loading it is not limited.
    const auto file_size_limit = [this] {
        // Over the server's file-size limit a write fails with EFBIG.
        struct rlimit limit{1000, 1000};
        ASSERT_EQ(::prlimit(server().pid(), RLIMIT_FSIZE, &limit, nullptr), 0);
    };
    // Step keeps its bodies as const char*. These strings live through the whole test, so the
    // c_str() pointers taken from them stay valid.
    const std::string seq = R"({"seq_path":"sequences/test.qssq","filename":"t","fps":24,"frame_selection":"all"})";
    const std::string seq_video = R"({"seq_path":"sequences/test.qssq","filename":"t.mp4"})";
    const std::string no_seq = R"({"seq_path":"sequences/none.qssq","filename":"t","fps":24,"frame_selection":"all"})";
    // The text for a python3 that cannot be started, the same for the PDF and the sequence video.
    const std::string spawn_failed = "Failed to process 'scenes/a.qspy': failed to spawn python3: Exec format error (os error 8)";
    // The steps run in this order, each with a fresh server. The /ws steps run scenes/a.qspy and
    // compare the first error message.
    const Step steps[] = {
        {"frame write", {}, [&] { wide_animation(); file_size_limit(); }, "/export-video", R"({"filename":"x.mp4"})",
         R"j({"message":"Render failed: File too large (os error 27)","type":"error"})j"},
        {"sequence read", {}, {}, "/export-seq-video", R"({"seq_path":"sequences/none.qssq","filename":"t.mp4"})",
         R"j({"message":"Failed to read sequence: No such file or directory (os error 2)","type":"error"})j"},
        {"sequence read", {}, {}, "/export-pdf", no_seq.c_str(),
         R"j(400 {"success":false,"error":"Failed to read sequence: No such file or directory (os error 2)"})j"},
        {"temporary folder", [&] { server_tmp_ = not_a_dir; }, {}, "/export-seq-video", seq_video.c_str(),
         R"j({"message":"Failed to create temp dir: Not a directory (os error 20)","type":"error"})j"},
        {"temporary folder", [&] { server_tmp_ = not_a_dir; }, {}, "/export-player", seq.c_str(),
         R"j(500 {"success":false,"error":"Failed to create temp dir: Not a directory (os error 20)"})j"},
        {"temporary folder", [&] { server_tmp_ = not_a_dir; }, {}, "/ws", "",
         "Failed to start python3: cannot create " + (not_a_dir / "quillspar-run-XXXXXX").string() + ": Not a directory (os error 20)"},
        // The stand-in passes the check and then is no program any more.
        {"ffmpeg",
         [&] {
             stand_in("ffmpeg", "#!/bin/sh\n[ \"$1\" = -version ] && echo '" + garbage.substr(0, garbage.size() - 1) +
                                    "' > \"$0.new\" && chmod +x \"$0.new\" && mv \"$0.new\" \"$0\"\nexit 0\n");
         },
         [&] { load_animation(scene_script(5)); }, "/export-video", R"({"filename":"x.mp4"})",
         R"j({"message":"failed to run ffmpeg: Exec format error (os error 8)","type":"error"})j"},
        {"ffmpeg", [&] { stand_in("ffmpeg", "#!/bin/sh\n[ \"$1\" = -version ] && exit 0\necho no codec >&2; exit 1\n"); },
         {}, "/export-seq-video", seq_video.c_str(), R"j({"message":"ffmpeg failed: no codec","type":"error"})j"},
        {"python start", [&] { stand_in("python3", garbage); }, {}, "/export-pdf", seq.c_str(),
         R"j(500 {"success":false,"error":")j" + spawn_failed + R"j("})j"},
        {"python start", [&] { stand_in("python3", garbage); }, {}, "/export-seq-video", seq_video.c_str(),
         R"j({"message":")j" + spawn_failed + R"j(","type":"error"})j"},
        {"python start", [&] { stand_in("python3", garbage); }, {}, "/ws", "",
         "Failed to start python3: Exec format error (os error 8)"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.name) + " " + step.route);
        server_tmp_.clear();
        bin_dir_.clear();
        fs::remove_all(tmp_.path() / "bin");
        if (step.arrange) step.arrange();
        // A restart after arrange, since TMPDIR and PATH are read only when a server is made.
        restart();
        if (step.started) step.started();
        // Written after started, into the new server's project. The animation that started loads
        // is current.qspy, a separate script.
        write_file(project() / "scenes" / "a.qspy", scene_script(3));
        sequence({"scenes/a.qspy"});
        const std::string_view route = step.route;
        std::string got;
        // The WebSocket's text is the first error message's "text", with the head and the closing
        // `"}` cut off.
        if (route == "/ws") {
            qs_test::WsClient ws(port(), api("/ws"));
            ASSERT_TRUE(ws.connected()) << ws.error();
            ws.send_text(R"({"type":"run","path":"scenes/a.qspy"})");
            auto messages = ws.until(R"("type":"done")");
            ASSERT_TRUE(messages);
            for (const auto& m : *messages) {
                const std::string head = R"({"type":"error","text":")";
                if (got.empty() && m.starts_with(head)) got = m.substr(head.size(), m.size() - head.size() - 2);
            }
        } else if (route == "/export-video" || route == "/export-seq-video") {
            // The video routes report through their last event.
            auto events = events_of(post(route, step.body).body);
            ASSERT_FALSE(events.empty());
            got = events.back();
        } else {
            // The other routes are compared as "status body".
            auto reply = post(route, step.body);
            got = std::to_string(reply.status) + " " + reply.body;
        }
        EXPECT_EQ(got, step.expected);
    }
    // Every step that made a temporary folder removed it again (a run's
    // folder goes just after its "done" has been sent).
    server_tmp_.clear();
    // The last step's run may still be removing its folder after "done", so the check waits.
    EXPECT_TRUE(eventually([&] { return temp_dirs("quillspar-") == 0; })) << temp_dirs("quillspar-");
}

}  // namespace

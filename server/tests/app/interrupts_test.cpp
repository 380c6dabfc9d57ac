// Interrupts and file-size limits through the built program: every child
// process group ends, every temporary file and directory goes, and the
// program ends as the signal would.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>
#include <unistd.h>

#include "../common/program.hpp"
#include "common/processes.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace program_test;

namespace {

using test_common::process_runs;

bool wait_for_file(const fs::path& p, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (fs::exists(p) && fs::file_size(p) > 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
}

class Interrupts : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = *support::create_temp_dir("quillspar-interrupt-test-");
        fs::create_directories(dir_ / "tmp");
        fs::create_directories(dir_ / "out");
        std::ofstream(dir_ / "anim.json") << scene_doc(10, "#336699", 32);
    }
    void TearDown() override { support::remove_tree_quietly(dir_); }
    fs::path dir_;
};

// ffmpeg writes part of its output, records its pid and then hangs: the
// moment to interrupt the program.
TEST_F(Interrupts, RenderVideoEndsFfmpegAndRemovesItsFiles) {
    FakeFfmpegOnPath fake(dir_ / "bin",
                          "for last; do :; done\n"
                          "printf partial > \"$last\"\n"
                          "echo $$ > \"" + (dir_ / "ffmpeg.pid").string() + "\"\n"
                          "exec sleep 60\n");
    setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        struct sigaction current{};
        sigaction(sig, nullptr, &current);
        if (current.sa_handler == SIG_IGN) continue;  // inherited as ignored (nohup): stays ignored
        fs::remove(dir_ / "ffmpeg.pid");
        fs::path video = dir_ / "out" / "v.mp4";
        std::ofstream(video) << "previous";

        support::process::SpawnOptions o;
        o.program = kServer;
        o.args = {"render-video", (dir_ / "anim.json").string(), video.string()};
        o.pipe_stderr = true;
        auto server = support::process::spawn(o);
        ASSERT_TRUE(server) << server.error().text();
        ASSERT_TRUE(wait_for_file(dir_ / "ffmpeg.pid", std::chrono::seconds(60)));
        pid_t ffmpeg = std::stoi(read_file(dir_ / "ffmpeg.pid"));
        ASSERT_TRUE(test_common::process_runs_now(ffmpeg));
        ASSERT_EQ(names_in(dir_ / "tmp").size(), 1u);  // the frame directory

        ::kill(server->pid(), sig);
        auto status = server->wait();
        EXPECT_EQ(status.signal, sig) << status.describe();
        // No error line for the ffmpeg that the clean-up killed.
        std::string err;
        char buf[4096];
        for (ssize_t n; (n = ::read(server->stderr_fd(), buf, sizeof buf)) > 0;) err.append(buf, static_cast<std::size_t>(n));
        EXPECT_EQ(err, "");
        EXPECT_FALSE(process_runs(ffmpeg));
        EXPECT_EQ(names_in(dir_ / "tmp"), std::vector<std::string>{});
        EXPECT_EQ(names_in(dir_ / "out"), std::vector<std::string>{"v.mp4"});
        EXPECT_EQ(read_file(video), "previous");
    }
    unsetenv("TMPDIR");
}

// Interrupted while the frames are still being written by many threads: the
// frame directory goes all the same.
TEST_F(Interrupts, RenderVideoDuringTheFramesRemovesTheFrameDirectory) {
    FakeFfmpegOnPath fake(dir_ / "bin", "exit 0\n");
    std::ofstream(dir_ / "long.json") << scene_doc(200000, "#336699", 32);
    setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
    support::process::SpawnOptions o;
    o.program = kServer;
    o.args = {"render-video", (dir_ / "long.json").string(), (dir_ / "out" / "v.mp4").string(), "-t", "8"};
    auto server = support::process::spawn(o);
    unsetenv("TMPDIR");
    ASSERT_TRUE(server) << server.error().text();
    // Wait until frames are being written.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool writing = false;
    while (!writing && std::chrono::steady_clock::now() < end) {
        for (const auto& e : fs::directory_iterator(dir_ / "tmp"))
            writing = writing || fs::exists(e.path() / "frame50.png");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(writing);
    ::kill(server->pid(), SIGTERM);
    EXPECT_EQ(server->wait().signal, SIGTERM);
    EXPECT_EQ(names_in(dir_ / "tmp"), std::vector<std::string>{});
    EXPECT_EQ(names_in(dir_ / "out"), std::vector<std::string>{});
}

// Under a file-size limit the write fails instead of killing the program:
// the error line is printed, the partial file goes and the old file stays.
TEST_F(Interrupts, FileSizeLimitFailsTheWriteCleanly) {
    fs::path pdf = dir_ / "out" / "doc.pdf";
    std::ofstream(pdf) << "old";
    auto sh = support::process::find_in_path("sh");
    ASSERT_TRUE(sh);
    // 1 block of 512 bytes: smaller than any PDF.
    auto r = run_program(*sh, {"-c", "ulimit -f 1 && exec \"$0\" \"$@\"", kServer.string(), "render-pdf",
                               (dir_ / "anim.json").string(), pdf.string()});
    EXPECT_EQ(r.status.code, 1) << r.status.describe();
    EXPECT_EQ(r.err, "error: File too large\n");
    EXPECT_EQ(read_file(pdf), "old");
    EXPECT_EQ(names_in(dir_ / "out"), std::vector<std::string>{"doc.pdf"});
}

}  // namespace

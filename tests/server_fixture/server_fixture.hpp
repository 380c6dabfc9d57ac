#pragma once
// The one fixture of every server test: a temporary project made by `init`,
// the real `server open --port <free port> --token T` with
// QUILLSPAR_WEB_DIST at a small static folder and NO_COLOR=1, started when
// its banner has been read, its process group killed at teardown.
//
//   class FrameRoutes : public qs_test::ServerTest {};
//   TEST_F(FrameRoutes, NoAnimation) {
//       auto r = qs_test::http_get(port(), api("/frame/0"));
//       EXPECT_EQ(r.status, 404);
//   }

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/checking_build.hpp"
#include "server_fixture/test_client.hpp"

namespace qs_test {

struct ServerOptions {
    std::string token = "T";
    // Extra environment of the server, set on top of the test's own
    // (QUILLSPAR_WEB_DIST and NO_COLOR are set by the fixture unless given here).
    std::vector<std::pair<std::string, std::string>> env;
    // Put first on PATH (stand-ins for python3 or ffmpeg).
    std::optional<std::filesystem::path> path_prefix;
    // Point python3 at this module tree (PYTHONPATH); by default the
    // build's python directory, when there is one.
    std::optional<std::filesystem::path> python_path;
    // Without --token the server makes one up; token() reads it from the banner.
    bool pass_token = true;
    // The program to start instead of this build's (a benchmark comparing
    // two builds in one run).
    std::optional<std::filesystem::path> binary;
    // `--port 0`: the system picks the port, and port() is the one the banner announces.
    bool system_port = false;
};

// AddressSanitizer keeps freed memory aside for a while (its quarantine), so
// a server's resident size does not fall when it lets memory go. A test that
// bounds the size after the work asks for a server that frees at once;
// other builds are left as they are.
void free_memory_at_once(ServerOptions& options);

// Output of a child read in the background, so that a chatty server never
// blocks on a full pipe.
class PipeCollector {
public:
    explicit PipeCollector(int fd);
    ~PipeCollector();
    PipeCollector(const PipeCollector&) = delete;
    PipeCollector& operator=(const PipeCollector&) = delete;

    std::string text() const;
    // Waits until the text holds `needle` (true) or the pipe ends or time runs out (false).
    bool wait_for(std::string_view needle, std::chrono::milliseconds timeout) const;
    bool ended() const;
    // Waits for the end of the pipe; all that came through it.
    std::string finish();

private:
    int fd_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::string text_;
    bool ended_ = false;
    std::thread reader_;
};

class ServerProcess {
public:
    // Makes the project and the static folder and starts the server; check started().
    explicit ServerProcess(ServerOptions options = {});
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    static std::filesystem::path server_binary();

    bool started() const { return started_; }
    std::string failure() const { return failure_; }
    std::uint16_t port() const { return port_; }
    const std::string& token() const { return token_; }
    pid_t pid() const { return pid_; }
    const std::filesystem::path& root() const { return root_; }        // temporary folder of the test
    const std::filesystem::path& project() const { return project_; }  // made by init
    const std::filesystem::path& web_dist() const { return web_dist_; }

    std::string out() const { return out_ ? out_->text() : std::string(); }
    std::string err() const { return err_ ? err_->text() : std::string(); }
    bool wait_for_log(std::string_view needle, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
        return out_ && out_->wait_for(needle, test_common::scaled(timeout));
    }

    // Processes whose parent is the server, and the server's open descriptors.
    std::vector<pid_t> children() const;
    std::size_t descriptor_count() const;
    // Sends a signal to the server alone; waits for it to end up to `timeout`.
    std::optional<int> signal_and_wait(int signal, std::chrono::milliseconds timeout);
    // The exit status once ended (none while running).
    std::optional<int> exit_code() const { return exit_code_; }

    // "/route?token=T" and "/route?token=T&more".
    std::string api(std::string_view route, std::string_view query = {}) const;

private:
    void start();
    ServerOptions options_;
    std::filesystem::path root_, project_, web_dist_;
    std::string token_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
    bool started_ = false;
    bool reaped_ = false;
    std::optional<int> exit_code_;
    std::string failure_;
    std::unique_ptr<PipeCollector> out_, err_;
};

// Runs `server` with arguments to its end; stdout, stderr and the status.
struct CommandResult {
    int status = -1;
    std::string out, err;
};
CommandResult run_server_command(const std::vector<std::string>& args,
                                 const std::vector<std::pair<std::string, std::string>>& env = {});

// A loopback port that was free a moment ago.
std::uint16_t free_port();

// Processes whose parent is `pid`.
std::vector<pid_t> child_processes(pid_t pid);

// The resident memory of a process, in KiB (0 when it is gone).
std::size_t rss_kib(pid_t pid);
// Its peak resident memory (VmHWM), in KiB.
std::size_t peak_rss_kib(pid_t pid);

// The processor time a process has used so far, user and system, all threads.
std::chrono::milliseconds cpu_time(pid_t pid);

// How often `needle` stands in `text`, overlapping ones included (log lines
// of a server's output, say).
inline std::size_t occurrences(std::string_view text, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Polls `done` until it holds (true) or `timeout` has passed (false).
template <class F>
bool eventually(F done, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + test_common::scaled(timeout);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

// Files in the system temporary directory whose names start with `prefix`.
std::vector<std::filesystem::path> temp_entries(std::string_view prefix);

class ServerTest : public ::testing::Test {
protected:
    virtual ServerOptions options() { return {}; }
    void SetUp() override;
    void TearDown() override;

    ServerProcess& server() { return *server_; }
    std::uint16_t port() const { return server_->port(); }
    std::string api(std::string_view route, std::string_view query = {}) const { return server_->api(route, query); }

    std::unique_ptr<ServerProcess> server_;
};

// The python3 stand-ins in tests/fixtures/python.
std::filesystem::path fixture_python_dir();

// A test server whose python3 is the scripted stand-in, first on PATH.
class AnimationServerTest : public ServerTest {
protected:
    ServerOptions options() override {
        ServerOptions o;
        o.path_prefix = fixture_python_dir() / "bin";
        return o;
    }
};

}  // namespace qs_test

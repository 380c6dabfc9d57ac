/*
 * Runs the server binary for tests. It spawns the server in its own process group with piped
 * output, and PipeCollector reads stdout and stderr on background threads. The startup banner is
 * parsed for the token and, when asked, the port. ServerProcess::start makes a temporary root,
 * runs `init` into it and writes a small static web folder. It then launches `open` up to three
 * times, retrying only when stderr mentions a bind failure. The destructor ends the server, checks
 * stderr for sanitizer summaries and removes the root, and helpers read /proc for children,
 * memory, CPU time and descriptors of a pid.
 */
#include "server_fixture/server_fixture.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

// The environment of this process, read by child_environment as the base for every child.
extern char** environ;

namespace qs_test {

namespace fs = std::filesystem;

namespace {

// The environment of a child: ours with `changes` applied.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& changes) {
    // A map so that a change replaces an earlier value of the same name and the result comes out
    // sorted by name; for example PATH=/a in ours and a change PATH=/b give one entry PATH=/b.
    // Entries without '=' are dropped.
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        env[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
    }
    for (const auto& [k, v] : changes) env[k] = v;
    std::vector<std::string> out;
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
}

// pid and both descriptors stay -1 on any failure; otherwise out and err are the read ends of the
// child's stdout and stderr pipes, owned by the caller.
struct Spawned {
    pid_t pid = -1;
    int out = -1;
    int err = -1;
};

// Starts `args` in a process group of its own with piped stdout and stderr.
Spawned spawn_child(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    // O_CLOEXEC keeps these pipe ends out of any other child; the dup2 actions give the child
    // descriptors 1 and 2 without the flag.
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return {};
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdin comes from /dev/null so the child never waits on inherited input.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Group 0 with POSIX_SPAWN_SETPGROUP makes a new group whose id is the child's pid, which is
    // what the destructor's kill(-pid_) relies on.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Copies because posix_spawn takes non-const char*; the copies must outlive the call.
    // storage[0] is used as a path (posix_spawn, not posix_spawnp), so args must be non-empty and
    // start with a path.
    std::vector<std::string> storage = args;
    std::vector<char*> argv, envp;
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_storage = env;
    for (auto& s : env_storage) envp.push_back(s.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, storage[0].c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (rc != 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        return {};
    }
    return {pid, out_pipe[0], err_pipe[0]};
}

// Shell-style status: the exit code, or 128 plus the signal, e.g. 137 for SIGKILL (9); -1 for
// anything else.
int decode_status(int st) {
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return -1;
}

void write_text(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    // The temporary stream is flushed and closed at the end of the statement; write errors are not
    // reported.
    std::ofstream(p, std::ios::binary) << text;
}

fs::path make_root() {
    // mkdtemp replaces XXXXXX in place and creates the directory; an empty path on failure, which
    // start turns into failure_.
    std::string pattern = (fs::temp_directory_path() / "qs-server-test-XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    return made ? fs::path(made) : fs::path();
}

// A finding of a checking build (sanitizers) in a child's stderr fails the
// test that started the child, whatever the test itself looks at: the
// server's own reports would otherwise go unseen.
void expect_no_sanitizer_report(std::string_view who, const std::string& err) {
    // Every "SUMMARY: " line is checked (9 is the length of that marker); the first one naming a
    // sanitizer adds a single failure carrying the whole stderr.
    for (auto at = err.find("SUMMARY: "); at != std::string::npos; at = err.find("SUMMARY: ", at + 1)) {
        const std::string_view rest = std::string_view(err).substr(at + 9);
        for (std::string_view tool : {"AddressSanitizer", "LeakSanitizer", "ThreadSanitizer", "UndefinedBehaviorSanitizer"}) {
            if (rest.starts_with(tool)) {
                ADD_FAILURE() << who << " reported a finding:\n" << err;
                return;
            }
        }
    }
}

}  // namespace

// Only in a build whose test process already has ASAN_OPTIONS; the existing options are kept and
// extended. start applies options.env after its own variables, so this value wins.
void free_memory_at_once(ServerOptions& options) {
    if (const char* asan = std::getenv("ASAN_OPTIONS"))
        options.env.emplace_back("ASAN_OPTIONS", std::string(asan) + ":quarantine_size_mb=0");
}

// The thread captures this, so the object must stay in place (copying is deleted). EINTR is
// retried; every chunk is appended under the mutex and waiters are woken; any end or error sets
// ended_ once and stops the thread.
PipeCollector::PipeCollector(int fd) : fd_(fd) {
    reader_ = std::thread([this] {
        char buf[16384];
        while (true) {
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            std::lock_guard lock(mutex_);
            if (n <= 0) {
                ended_ = true;
                changed_.notify_all();
                return;
            }
            text_.append(buf, static_cast<std::size_t>(n));
            changed_.notify_all();
        }
    });
}

// Joining blocks until every writer of the pipe has closed it; the descriptor is closed only after
// the join, so the thread never reads a closed descriptor.
PipeCollector::~PipeCollector() {
    if (reader_.joinable()) reader_.join();
    ::close(fd_);
}

// After the join no more text can arrive, so the result is complete; calling it before destruction
// is fine because the join is skipped later.
std::string PipeCollector::finish() {
    if (reader_.joinable()) reader_.join();
    return text();
}

std::string PipeCollector::text() const {
    std::lock_guard lock(mutex_);
    return text_;
}

bool PipeCollector::ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

// The predicate also stops on ended_ and a timeout returns false, so the second find tells a found
// needle from a pipe that ended; a needle already present returns true at once.
bool PipeCollector::wait_for(std::string_view needle, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return text_.find(needle) != std::string::npos || ended_; }) &&
           text_.find(needle) != std::string::npos;
}

fs::path ServerProcess::server_binary() { return fs::path(QS_BINARY_DIR) / "bin" / "server"; }

fs::path fixture_python_dir() { return fs::path(QS_FIXTURES_DIR) / "python"; }

// Binding port 0 lets the kernel pick one; closing frees it again, so another process may take it
// before the server binds, which is why start retries.
std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Scans numeric entries of /proc. The command name in stat is in parentheses and may hold spaces
// or ')', so parsing starts after the last ')', and +2 skips ") " to reach the state and then the
// parent pid. A process gone meanwhile leaves an empty line and is skipped.
std::vector<pid_t> child_processes(pid_t parent) {
    std::vector<pid_t> out;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return out;
    while (dirent* e = ::readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (*end != '\0' || pid <= 0) continue;
        std::ifstream stat(fs::path("/proc") / e->d_name / "stat");
        std::string line;
        std::getline(stat, line);
        auto close_paren = line.rfind(')');
        if (close_paren == std::string::npos) continue;
        std::istringstream rest(line.substr(close_paren + 2));
        char state = 0;
        long ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent) out.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
    return out;
}

namespace {
// A field of /proc/PID/status in KiB ("VmRSS:", "VmHWM:"), or 0.
std::size_t status_kib(pid_t pid, std::string_view field) {
    // The first line starting with `field`; stoul skips the padding and stops at " kB". 0 when the
    // file cannot be read or the field is absent.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(field)) return std::stoul(line.substr(field.size()));
    return 0;
}
}  // namespace

std::size_t rss_kib(pid_t pid) { return status_kib(pid, "VmRSS:"); }
std::size_t peak_rss_kib(pid_t pid) { return status_kib(pid, "VmHWM:"); }

std::chrono::milliseconds cpu_time(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    auto close_paren = line.rfind(')');
    if (close_paren == std::string::npos) return std::chrono::milliseconds(0);
    // After the name: state, then fields 4 to 13, then utime and stime.
    std::istringstream rest(line.substr(close_paren + 2));
    std::string field;
    // Reads eleven tokens, the state and fields 4 to 13, leaving the stream at utime.
    for (int i = 3; i <= 13; ++i) rest >> field;
    unsigned long long user = 0, system = 0;
    rest >> user >> system;
    const long ticks = ::sysconf(_SC_CLK_TCK);
    // Clock ticks to milliseconds, e.g. 250 ticks at 100 per second give 2500 ms; 100 is used when
    // sysconf gives no positive value.
    return std::chrono::milliseconds((user + system) * 1000 / static_cast<unsigned long long>(ticks > 0 ? ticks : 100));
}

// The error_code form yields an empty list instead of throwing when the directory cannot be read;
// only file names are compared.
std::vector<fs::path> temp_entries(std::string_view prefix) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fs::temp_directory_path(), ec))
        if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
    return out;
}

// Runs the server binary with `args` under the test's environment plus `env`. NO_COLOR is appended
// last, so it replaces a caller's value. A failed spawn returns status -1 and empty text.
CommandResult run_server_command(const std::vector<std::string>& args,
                                 const std::vector<std::pair<std::string, std::string>>& env) {
    std::vector<std::string> argv{ServerProcess::server_binary().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto changes = env;
    changes.emplace_back("NO_COLOR", "1");
    Spawned child = spawn_child(argv, child_environment(changes));
    CommandResult result;
    if (child.pid < 0) return result;
    {
        // Readers start before waitpid so a child with a lot of output never blocks on a full pipe
        // and fails to exit.
        PipeCollector out(child.out), err(child.err);
        int st = 0;
        // waitpid is retried after EINTR; st is then decoded.
        while (::waitpid(child.pid, &st, 0) < 0 && errno == EINTR) {
        }
        result.status = decode_status(st);
        // Both collectors end with the pipes.
        while (!out.ended() || !err.ended()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        result.out = out.text();
        result.err = err.text();
    }
    // The collectors were destroyed at the closing brace, which joined their threads and closed
    // the descriptors; a sanitizer finding here fails the test even if it only looks at the
    // status.
    expect_no_sanitizer_report("server " + (args.empty() ? std::string() : args.front()), result.err);
    return result;
}

// Failures are recorded in failure_ and started_ stays false; nothing is thrown.
ServerProcess::ServerProcess(ServerOptions options) : options_(std::move(options)) { start(); }

void ServerProcess::start() {
    root_ = make_root();
    if (root_.empty()) {
        failure_ = "cannot make the test folder";
        return;
    }
    project_ = root_ / "project";
    // init gets only NO_COLOR on top of the test's environment, not options_.env.
    auto init = run_server_command({"init", project_.string()});
    if (init.status != 0) {
        failure_ = "init failed: " + init.err;
        return;
    }
    web_dist_ = root_ / "web";
    write_text(web_dist_ / "index.html", "<!doctype html><title>quillspar</title><h1>quillspar test front end</h1>\n");
    write_text(web_dist_ / "app.js", "console.log('front end');\n");
    write_text(web_dist_ / "docs" / "index.html", "<p>docs index</p>\n");
    std::string big;
    // Numbered lines are appended until the text reaches 200,000 bytes, so big.txt is slightly
    // larger than that.
    for (int i = 0; big.size() < 200'000; ++i) big += "line " + std::to_string(i) + "\n";
    write_text(web_dist_ / "big.txt", big);

    // The whole log, so that tests can look for its events.
    std::vector<std::pair<std::string, std::string>> env{
        {"QUILLSPAR_WEB_DIST", web_dist_.string()}, {"NO_COLOR", "1"}, {"QUILLSPAR_LOG", "debug"}};
    if (options_.python_path) {
        env.emplace_back("PYTHONPATH", options_.python_path->string());
    }
    if (options_.path_prefix) {
        const char* path = std::getenv("PATH");
        env.emplace_back("PATH", options_.path_prefix->string() + ":" + (path ? path : "/usr/bin:/bin"));
    }
    // Caller entries come after the fixture's, so child_environment applies them later and they
    // replace values of the same name.
    for (const auto& kv : options_.env) env.push_back(kv);

    for (int attempt = 0; attempt < 3; ++attempt) {
        // Each attempt takes a fresh free port; with system_port it passes 0 and the real port is
        // read from the banner below.
        port_ = options_.system_port ? 0 : free_port();
        std::vector<std::string> argv{options_.binary.value_or(server_binary()).string(), "open", "--port", std::to_string(port_)};
        // Without --token the server chooses one, and token_ still comes from the banner.
        if (options_.pass_token) argv.insert(argv.end(), {"--token", options_.token});
        argv.push_back(project_.string());
        Spawned child = spawn_child(argv, child_environment(env));
        if (child.pid < 0) {
            failure_ = "cannot start the server";
            return;
        }
        pid_ = child.pid;
        // Reset for each attempt so a killed earlier attempt leaves no exit status behind.
        reaped_ = false;
        exit_code_.reset();
        // Replacing the collectors destroys those of an earlier attempt, whose readers end with
        // the killed child's pipes.
        out_ = std::make_unique<PipeCollector>(child.out);
        err_ = std::make_unique<PipeCollector>(child.err);
        // The token follows this marker in the banner and runs up to the next "\x1b[0m\n"; both
        // must be present, so a half-written banner keeps the loop waiting.
        const std::string banner_token = "\x1b[90m?token=";
        const auto deadline = std::chrono::steady_clock::now() + test_common::scaled(std::chrono::seconds(30));
        while (std::chrono::steady_clock::now() < deadline && !out_->ended()) {
            // "\x01" is not expected in the output, so this waits out the 20 ms and returns early
            // only when stdout ends.
            out_->wait_for("\x01", std::chrono::milliseconds(20));
            std::string text = out_->text();
            auto at = text.find(banner_token);
            if (at == std::string::npos) continue;
            at += banner_token.size();
            auto end = text.find("\x1b[0m\n", at);
            if (end == std::string::npos) continue;
            token_ = text.substr(at, end - at);
            if (options_.system_port) {
                const std::string address = "http://127.0.0.1:";
                const auto shown = text.rfind(address, at);
                if (shown == std::string::npos) continue;
                port_ = static_cast<std::uint16_t>(std::stoul(text.substr(shown + address.size())));
            }
            started_ = true;
            return;
        }
        // No banner before the deadline or before stdout ended: the child is killed and reaped,
        // and another attempt is made only when stderr mentions a bind failure.
        signal_and_wait(SIGKILL, std::chrono::seconds(5));
        failure_ = "no banner; stderr: " + err();
        if (err().find("cannot bind") == std::string::npos) return;
    }
}

// The signal goes to the server's pid only, once; waitpid with WNOHANG is polled every 5 ms.
// Returns nullopt when nothing was started or the process outlives the scaled timeout; after
// reaping, later calls send nothing and return the stored status.
std::optional<int> ServerProcess::signal_and_wait(int signal, std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return std::nullopt;
    if (!reaped_) {
        ::kill(pid_, signal);
        const auto deadline = std::chrono::steady_clock::now() + test_common::scaled(timeout);
        while (true) {
            int st = 0;
            pid_t r = ::waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                reaped_ = true;
                exit_code_ = decode_status(st);
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    return exit_code_;
}

ServerProcess::~ServerProcess() {
    // SIGTERM first: the server ends its runs and removes their directories,
    // as it does for a user. Force is only for a server that does not end.
    signal_and_wait(SIGTERM, std::chrono::seconds(5));
    // Reached only when SIGTERM did not end the server within the wait.
    if (pid_ > 0 && !reaped_) {
        // python3 children live in process groups of their own.
        for (pid_t child : children()) ::kill(-child, SIGKILL);
        ::kill(-pid_, SIGKILL);
        int st = 0;
        // SIGKILL cannot be ignored, so a blocking wait is enough; it is retried only after EINTR.
        while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
    }
    // Resetting joins the stdout reader; err_ is finished first so its full text can be checked
    // for sanitizer findings.
    out_.reset();
    if (err_) expect_no_sanitizer_report("server", err_->finish());
    err_.reset();
    std::error_code ec;
    // error_code form so teardown never throws while removing the folder.
    if (!root_.empty()) fs::remove_all(root_, ec);
}

std::vector<pid_t> ServerProcess::children() const { return child_processes(pid_); }

// Counts entries of /proc/PID/fd; 0 when the directory cannot be read, e.g. after the server has
// ended.
std::size_t ServerProcess::descriptor_count() const {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(fs::path("/proc") / std::to_string(pid_) / "fd", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

std::string ServerProcess::api(std::string_view route, std::string_view query) const {
    std::string out(route);
    // token_ is inserted as it is, without any escaping.
    out += "?token=" + token_;
    if (!query.empty()) {
        out += '&';
        out += query;
    }
    return out;
}

void ServerTest::SetUp() {
    server_ = std::make_unique<ServerProcess>(options());
    // A fatal failure in SetUp makes gtest skip the test body; TearDown still runs and prints the
    // server's output.
    ASSERT_TRUE(server_->started()) << server_->failure();
}

void ServerTest::TearDown() {
    if (HasFailure() && server_) {
        const std::string out = server_->out();
        // Only the last 4000 bytes of stdout are printed, e.g. from offset 6000 of a 10,000-byte
        // log.
        std::fprintf(stderr, "--- server stderr:\n%s--- server stdout (last 4000 bytes):\n%s\n", server_->err().c_str(),
                     out.substr(out.size() > 4000 ? out.size() - 4000 : 0).c_str());
    }
    // Destroying the server here stops it and runs its sanitizer check while the failure still
    // belongs to this test.
    server_.reset();
}

}  // namespace qs_test

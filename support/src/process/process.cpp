/*
 * Starts programs as leaders of their own process groups, with pipes for their output, and reaps
 * them. spawn sets up the child's descriptors, signal state and environment, then registers its
 * group with the interrupt registry while the interrupt clean-up is held off. Child owns the pid
 * and the pipe read ends until they are released or it is destroyed. Reaping first peeks with
 * WNOWAIT, kills what is left in the group and unregisters it, and only then collects the status,
 * so a group id is never signalled after it could be reused.
 */
#include "support/process.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

#include <fmt/format.h>

#include "support/interrupts.hpp"

extern char** environ;

namespace support::process {
namespace {


void close_fd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

bool is_executable_file(const std::filesystem::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::filesystem::path> find_in_path(std::string_view name) {
    // Only a bare name is searched; empty and relative PATH entries are skipped, and the first
    // regular file the caller may execute wins.
    if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
    const char* path = std::getenv("PATH");
    if (path == nullptr) return std::nullopt;
    std::string_view rest(path);
    while (true) {
        auto colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        if (!dir.empty() && dir.front() == '/') {
            std::filesystem::path candidate = std::filesystem::path(std::string(dir)) / std::string(name);
            if (is_executable_file(candidate)) return candidate;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

std::string ExitStatus::describe() const {
    // An exit code is preferred when both are set; with neither, as after a failed waitpid, the
    // status is unknown.
    if (code) return fmt::format("exit status {}", *code);
    if (signal) return fmt::format("signal {}", *signal);
    return "unknown status";
}

// The moved-from object is left with no pid and marked reaped, so its destructor neither kills nor
// waits.
Child::Child(Child&& o) noexcept
    : pid_(o.pid_), stdout_fd_(o.stdout_fd_), stderr_fd_(o.stderr_fd_), reaped_(o.reaped_), status_(o.status_) {
    o.pid_ = -1;
    o.stdout_fd_ = o.stderr_fd_ = -1;
    o.reaped_ = true;
}

Child& Child::operator=(Child&& o) noexcept {
    // Swapping hands this object's former child to `o`, whose destructor then kills and reaps it
    // if it still runs.
    swap(o);
    return *this;
}

void Child::swap(Child& o) noexcept {
    std::swap(pid_, o.pid_);
    std::swap(stdout_fd_, o.stdout_fd_);
    std::swap(stderr_fd_, o.stderr_fd_);
    std::swap(reaped_, o.reaped_);
    std::swap(status_, o.status_);
}

Child::~Child() {
    close_fd(stdout_fd_);
    close_fd(stderr_fd_);
    // A child still running when its owner goes is killed along with its group and then reaped.
    if (running()) {
        kill();
        wait();
    }
}

// The caller takes over the descriptor; -1 left here keeps the destructor from closing it.
int Child::release_stdout() { return std::exchange(stdout_fd_, -1); }
int Child::release_stderr() { return std::exchange(stderr_fd_, -1); }

void Child::kill() {
    // The negative pid addresses the whole group, which spawn created with the child's pid as its
    // id.
    if (running()) ::kill(-pid_, SIGKILL);
}

// With block set, reap never returns nullopt, so the dereference holds.
ExitStatus Child::wait() { return *reap(true); }

std::optional<ExitStatus> Child::try_wait() { return reap(false); }

std::optional<ExitStatus> Child::reap(bool block) {
    if (pid_ <= 0 || reaped_) return status_;
    // Wait without reaping first: the group leaves the interrupt registry while
    // its id still belongs to the ended child, so no signal reaches a reused id.
    siginfo_t info{};
    const int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
    int w;
    do {
        w = ::waitid(P_PID, static_cast<id_t>(pid_), &info, flags);
    } while (w != 0 && errno == EINTR);
    // With WNOHANG and nothing ended yet, waitid succeeds and leaves si_pid zero.
    if (!block && w == 0 && info.si_pid == 0) return std::nullopt;
    // What the child left running in its group ends with it (only while the
    // ended child itself still holds the group's id).
    if (w == 0) ::kill(-pid_, SIGKILL);
    interrupts::unregister_child_group(pid_);
    int st = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &st, 0);
    } while (r < 0 && errno == EINTR);
    reaped_ = true;
    // If waitpid failed, status_ is left as it was and only reaped_ changes.
    if (r == pid_) {
        if (WIFEXITED(st)) status_.code = WEXITSTATUS(st);
        if (WIFSIGNALED(st)) status_.signal = WTERMSIG(st);
    }
    return status_;
}

std::optional<ExitStatus> Child::poll_end() {
    if (pid_ <= 0 || reaped_) return status_;
    siginfo_t info{};
    int w;
    do {
        w = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | WNOHANG);
    } while (w != 0 && errno == EINTR);
    if (w != 0) return ExitStatus{};  // not ours to wait for any more: its status is unknown
    if (info.si_pid == 0) return std::nullopt;
    ExitStatus ended;
    // Any other code (killed or dumped) carries the signal number in si_status; nothing is
    // recorded, so the child stays unreaped and later calls peek again.
    if (info.si_code == CLD_EXITED) {
        ended.code = info.si_status;
    } else {
        ended.signal = info.si_status;
    }
    return ended;
}

StepResult<Child> spawn(const SpawnOptions& options) {
    // posix_spawn takes the path as given, with no PATH search; find_in_path can resolve a bare
    // name first.
    if (!options.program.is_absolute())
        return std::unexpected(StepError::refused(fmt::format("not an absolute program path: {}", options.program.string())));
    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    auto cleanup = [&] {
        for (int* fd : {&out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1]}) close_fd(*fd);
    };
    // Both ends are close-on-exec; dup2 onto 1 or 2 makes a copy without that flag, so the child
    // keeps only its standard descriptors.
    if (options.pipe_stdout && ::pipe2(out_pipe, O_CLOEXEC) != 0)
        return std::unexpected(StepError::system(errno));
    if (options.pipe_stderr && ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        int e = errno;
        cleanup();
        return std::unexpected(StepError::system(e));
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input is always /dev/null.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (options.pipe_stdout) {
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    } else if (!options.inherit_stdout) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    if (options.pipe_stderr) {
        posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    } else if (!options.inherit_stderr) {
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    // Descriptors that the parent inherited without close-on-exec stay out of the child too.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (options.working_directory) posix_spawn_file_actions_addchdir_np(&actions, options.working_directory->c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Group id 0 makes the child leader of a new group whose id is its pid, so killing -pid later
    // reaches everything it leaves in that group.
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGXFSZ);  // ignored by the program itself (see interrupts.hpp)
    // The mask is cleared next because the interrupt watcher blocks SIGINT, SIGTERM and SIGHUP in
    // the threads started after it, and a child would inherit that mask.
    posix_spawnattr_setsigdefault(&attr, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> storage;
    storage.push_back(options.program.string());
    for (const auto& a : options.args) storage.push_back(a);
    std::vector<char*> argv;
    // argv points into storage, which is complete before any pointer is taken, so no reallocation
    // moves the strings; argv[0] is the program path.
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);

    // The environment as it is now, with the options' variables in place of the program's own.
    std::vector<std::string> set_variables;
    std::vector<char*> envp;
    if (!options.environment.empty()) {
        for (const auto& [name, value] : options.environment) set_variables.push_back(name + "=" + value);
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string_view text(*entry);
            const bool replaced = std::any_of(options.environment.begin(), options.environment.end(), [&](const auto& v) {
                // An entry is replaced only on an exact name followed by '=': for the name PATH,
                // PATH=/bin is dropped but PATHS=x is kept.
                return text.size() > v.first.size() && text.starts_with(v.first) && text[v.first.size()] == '=';
            });
            if (!replaced) envp.push_back(*entry);
        }
        for (auto& s : set_variables) envp.push_back(s.data());
        envp.push_back(nullptr);
    }

    pid_t pid = -1;
    // While this shared lock is held the interrupt watcher cannot take `making`, so no child can
    // be running yet unregistered when the clean-up kills the registered groups.
    auto held = interrupts::hold_off_clean_up();
    int rc = posix_spawn(&pid, options.program.c_str(), &actions, &attr, argv.data(),
                         options.environment.empty() ? environ : envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The parent keeps only the read ends, so a reader sees end of file once the child and
    // anything holding its copies close theirs.
    close_fd(out_pipe[1]);
    close_fd(err_pipe[1]);
    if (rc != 0) {
        cleanup();
        // posix_spawn returns the error number instead of setting errno.
        return std::unexpected(StepError::system(rc));
    }
    // Registered before the lock is released; a clean-up starting after this kills the group.
    interrupts::register_child_group(pid);
    held.unlock();
    Child child;
    child.pid_ = pid;
    child.stdout_fd_ = out_pipe[0];
    child.stderr_fd_ = err_pipe[0];
    return child;
}

}  // namespace support::process

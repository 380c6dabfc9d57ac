#include "support/interrupts.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <csignal>
#include <mutex>
#include <pthread.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace support::interrupts {
namespace {

struct PathEntry {
    std::uint64_t id;
    std::filesystem::path registered;
    std::filesystem::path absolute;
};

// Each list is acted on once, under its lock; whatever registers afterwards
// (a child spawned or a path made while the clean-up runs) is killed or
// removed at once by the registering call.
struct Registry {
    // Shared by threads between making something and registering it; taken
    // for good by the watcher before it acts.
    std::shared_mutex making;

    std::mutex groups_mutex;
    std::vector<pid_t> groups;
    bool groups_killed = false;

    std::mutex paths_mutex;
    std::vector<PathEntry> paths;
    std::uint64_t next_id = 1;
    bool paths_removed = false;

    // Taken for good by whichever ends the process first: the watcher, or
    // exit_process on a normal way out.
    std::mutex ending;
    std::atomic<bool> interrupted{false};
};

Registry& registry() {
    // Never destroyed: children and temporary paths may outlive static destruction.
    static auto* r = new Registry;
    return *r;
}

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Kills every group and waits (up to two seconds in all) for each leader to
// end, so that nothing is still writing into the paths removed next.
void kill_children() {
    auto& r = registry();
    std::vector<int> pidfds;
    {
        std::lock_guard lock(r.groups_mutex);
        r.groups_killed = true;
        // Under the lock no registered child can be reaped, so no group id is reused yet.
        for (pid_t pgid : r.groups) {
            ::kill(-pgid, SIGKILL);
            int fd = open_pidfd(pgid);
            if (fd >= 0) pidfds.push_back(fd);
        }
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (int fd : pidfds) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() > 0) ::poll(&p, 1, static_cast<int>(left.count()));
        ::close(fd);
    }
}

void remove_path(const std::filesystem::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
        ::unlink(path.c_str());
        return;
    }
    // Workers may still be writing into it: moved aside first, the tree takes
    // no new entries by its old name, so only writes already under way can
    // still add one; those are caught by trying again.
    std::filesystem::path aside = path;
    aside += ".qs-removing";
    if (::rename(path.c_str(), aside.c_str()) != 0) aside = path;
    for (int attempt = 0; attempt < 50; ++attempt) {
        std::error_code ec;
        std::filesystem::remove_all(aside, ec);
        if (::lstat(aside.c_str(), &st) != 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

[[noreturn]] void clean_up_and_end(int sig) {
    auto& r = registry();
    r.ending.lock();
    r.interrupted.store(true);
    r.making.lock();
    kill_children();
    {
        std::lock_guard lock(r.paths_mutex);
        r.paths_removed = true;
        for (auto it = r.paths.rbegin(); it != r.paths.rend(); ++it) remove_path(it->absolute);
    }
    ::signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);
}

}  // namespace

void install_interrupt_watcher() {
    static std::once_flag once;
    std::call_once(once, [] {
        ::signal(SIGXFSZ, SIG_IGN);
        sigset_t watched;
        sigemptyset(&watched);
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
            struct sigaction current{};
            ::sigaction(sig, nullptr, &current);
            if (current.sa_handler != SIG_IGN) sigaddset(&watched, sig);
        }
        // Threads inherit the mask, so every thread started from here on leaves these signals to the watcher.
        ::pthread_sigmask(SIG_BLOCK, &watched, nullptr);
        std::thread([watched] {
            int sig = 0;
            while (::sigwait(&watched, &sig) != 0) {
            }
            clean_up_and_end(sig);
        }).detach();
    });
}

std::shared_lock<std::shared_mutex> hold_off_clean_up() { return std::shared_lock(registry().making); }

bool interrupt_in_progress() { return registry().interrupted.load(); }

void exit_process(int status) {
    registry().ending.lock();
    std::_Exit(status);
}

void register_child_group(pid_t pgid) {
    if (pgid <= 0) return;
    auto& r = registry();
    std::lock_guard lock(r.groups_mutex);
    if (r.groups_killed) {
        ::kill(-pgid, SIGKILL);
        return;
    }
    r.groups.push_back(pgid);
}

void unregister_child_group(pid_t pgid) {
    auto& r = registry();
    std::lock_guard lock(r.groups_mutex);
    auto it = std::find(r.groups.begin(), r.groups.end(), pgid);
    if (it != r.groups.end()) r.groups.erase(it);
}

std::uint64_t register_temporary_path(const std::filesystem::path& path) {
    if (path.empty()) return 0;
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    if (ec) absolute = path;
    auto& r = registry();
    std::lock_guard lock(r.paths_mutex);
    if (r.paths_removed) {
        remove_path(absolute);
        return 0;
    }
    std::uint64_t id = r.next_id++;
    r.paths.push_back({id, path, std::move(absolute)});
    return id;
}

void unregister_temporary_path(std::uint64_t id) {
    if (id == 0) return;
    auto& r = registry();
    std::lock_guard lock(r.paths_mutex);
    std::erase_if(r.paths, [&](const PathEntry& e) { return e.id == id; });
}

void unregister_temporary_path(const std::filesystem::path& path) {
    auto& r = registry();
    std::lock_guard lock(r.paths_mutex);
    auto it = std::find_if(r.paths.rbegin(), r.paths.rend(),
                           [&](const PathEntry& e) { return e.registered == path || e.absolute == path; });
    if (it != r.paths.rend()) r.paths.erase(std::next(it).base());
}

}  // namespace support::interrupts

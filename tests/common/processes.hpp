#pragma once
// Whether a process still runs, for tests that check nothing outlives a run.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <csignal>

#include <sys/types.h>
#include <unistd.h>

namespace test_common {

// Running, as opposed to ended (gone, or a zombie nobody reaped yet).
inline bool process_runs_now(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// A SIGKILL takes effect when the process next runs: give it up to two seconds.
inline bool process_runs(pid_t pid) {
    for (int i = 0; i < 200 && process_runs_now(pid); ++i) ::usleep(10000);
    return process_runs_now(pid);
}

// Processes of the process group `pgid` that still run (zombies not counted).
inline std::size_t running_in_group(pid_t pgid) {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 1));
        char state = 0;
        long ppid = 0, pgrp = 0;
        if (rest >> state >> ppid >> pgrp && pgrp == pgid && state != 'Z') ++n;
    }
    return n;
}

// For a test's way out: ends what is left of a group that should be gone
// (its members still hold the id, so it names no other group).
inline void end_group_left_behind(pid_t pgid) {
    if (pgid > 0 && running_in_group(pgid) > 0) ::kill(-pgid, SIGKILL);
}

}  // namespace test_common

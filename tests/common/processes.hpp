#pragma once
// Whether a process still runs, for tests that check nothing outlives a run.

#include <fstream>
#include <string>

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

}  // namespace test_common

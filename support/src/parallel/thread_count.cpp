#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "support/digits.hpp"
#include "support/parallel.hpp"

namespace support {

namespace {

// The processors the calling thread may run on, 0 when the system cannot say.
std::size_t affinity_count() {
    // Grown until the set holds every processor the kernel knows of.
    for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr) return 0;
        const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(bytes, set);
        const int rc = sched_getaffinity(0, bytes, set);
        const std::size_t n = rc == 0 ? static_cast<std::size_t>(CPU_COUNT_S(bytes, set)) : 0;
        CPU_FREE(set);
        if (rc == 0) return n;
        if (errno != EINVAL) return 0;
    }
    return 0;
}

// The processors a cgroup v2 quota ("max" or "QUOTA PERIOD" in cpu.max) grants,
// rounded up; 0 when no quota is set or the file cannot be read.
std::size_t quota_count_from(const std::string& cpu_max) {
    const auto space = cpu_max.find(' ');
    if (space == std::string::npos) return 0;
    const std::string quota = cpu_max.substr(0, space);
    std::string period = cpu_max.substr(space + 1);
    while (!period.empty() && (period.back() == '\n' || period.back() == ' ')) period.pop_back();
    if (quota == "max") return 0;
    const auto q = parse_decimal(quota);
    const auto p = parse_decimal(period);
    if (!q || !p || *q == 0 || *p == 0) return 0;
    return static_cast<std::size_t>((*q + *p - 1) / *p);
}

std::size_t cgroup_quota_count() {
    // The process's own cgroup (v2: one line "0::/path"), then each folder above
    // it: the tightest quota on the way to the root holds.
    std::ifstream self("/proc/self/cgroup");
    std::string line, path;
    while (std::getline(self, line))
        if (line.rfind("0::", 0) == 0) path = line.substr(3);
    if (path.empty() || path.front() != '/') path = "/";
    std::size_t tightest = 0;
    for (std::string dir = path;;) {
        std::ifstream file("/sys/fs/cgroup" + (dir == "/" ? std::string() : dir) + "/cpu.max");
        std::string text;
        if (file && std::getline(file, text)) {
            const std::size_t n = quota_count_from(text);
            if (n > 0 && (tightest == 0 || n < tightest)) tightest = n;
        }
        if (dir == "/") break;
        const auto slash = dir.rfind('/');
        dir = slash == 0 ? "/" : dir.substr(0, slash);
    }
    return tightest;
}

}  // namespace

std::size_t cpu_quota_processors(const std::string& cpu_max) { return quota_count_from(cpu_max); }

std::size_t usable_processors() {
    std::size_t n = affinity_count();
    if (n == 0) n = std::thread::hardware_concurrency();
    const std::size_t quota = cgroup_quota_count();
    if (quota > 0) n = std::min(n == 0 ? quota : n, quota);
    return std::max<std::size_t>(1, n);
}

std::size_t cpu_count() {
    // Read once: a process's processor set rarely changes, and pools are sized
    // from it often.
    static const std::size_t count = usable_processors();
    return count;
}

std::size_t thread_count(std::optional<std::size_t> threads) {
    const char* env = std::getenv("QUILLSPAR_THREADS");
    const std::uint64_t from_env = env ? parse_decimal(env).value_or(0) : 0;
    std::size_t n = 0;
    if (threads && *threads > 0) n = *threads;
    else if (from_env > 0) n = static_cast<std::size_t>(from_env);
    else n = cpu_count();
    return std::min<std::size_t>(n, 65535);
}

}  // namespace support

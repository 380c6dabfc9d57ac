#include <algorithm>
#include <cstdlib>
#include <thread>

#include "support/digits.hpp"
#include "support/parallel.hpp"

namespace support {

std::size_t cpu_count() { return std::max(1u, std::thread::hardware_concurrency()); }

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

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "support/parallel.hpp"

namespace support {
namespace {

std::optional<std::size_t> parse_decimal(const char* text) {
    if (text == nullptr) return std::nullopt;
    std::string_view s(text);
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty() || !std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    std::size_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

std::size_t cpu_count() { return std::max(1u, std::thread::hardware_concurrency()); }

std::size_t thread_count(std::optional<std::size_t> threads) {
    std::size_t n = 0;
    if (threads && *threads > 0) n = *threads;
    else if (auto env = parse_decimal(std::getenv("QUILLSPAR_THREADS")); env && *env > 0) n = *env;
    else n = cpu_count();
    return std::min<std::size_t>(n, 65535);
}

}  // namespace support

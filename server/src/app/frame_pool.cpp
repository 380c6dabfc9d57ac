#include "server/frame_pool.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace server {
namespace {

std::optional<std::size_t> parse_decimal(const char* text) {
    if (text == nullptr) return std::nullopt;
    std::string_view s(text);
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    std::size_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

std::size_t cpu_count() {
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

}  // namespace

std::size_t render_pool_size(std::optional<std::size_t> threads) {
    std::size_t n = 0;
    if (threads && *threads > 0) {
        n = *threads;
    } else if (auto env = parse_decimal(std::getenv("QUILLSPAR_THREADS")); env && *env > 0) {
        n = *env;
    } else {
        n = cpu_count();
    }
    return std::min<std::size_t>(n, 65535);
}

std::expected<void, std::string> run_items_in_pool(
    std::size_t workers, std::size_t count, const std::function<std::expected<void, std::string>(std::size_t)>& item) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex error_mutex;
    std::optional<std::pair<std::size_t, std::string>> first_error;

    // No item starts before every worker is running: a pool that cannot be
    // built renders nothing.
    std::atomic<bool> gate{false};
    auto work = [&] {
        gate.wait(false);
        while (!stop.load(std::memory_order_relaxed)) {
            std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= count) return;
            auto r = item(i);
            if (!r) {
                stop.store(true, std::memory_order_relaxed);
                std::lock_guard lock(error_mutex);
                if (!first_error || i < first_error->first) first_error.emplace(i, std::move(r.error()));
                return;
            }
        }
    };

    // Items are taken in list order, so more threads than items would only idle.
    std::size_t n = std::max<std::size_t>(1, std::min(workers, count));
    std::vector<std::thread> threads;
    threads.reserve(n);
    std::optional<std::string> start_error;
    for (std::size_t t = 0; t < n; ++t) {
        try {
            threads.emplace_back(work);
        } catch (const std::system_error& e) {
            start_error = e.code().message();
            stop.store(true);
            break;
        }
    }
    gate.store(true);
    gate.notify_all();
    for (auto& t : threads) t.join();
    if (start_error && !first_error) return std::unexpected(*start_error);
    if (first_error) return std::unexpected(std::move(first_error->second));
    return {};
}

}  // namespace server

/*
 * Sizes and runs worker pools that call an item function for each index below a count and report
 * the failure with the lowest index. run_items_in_pool starts its own threads for each call, holds
 * them at a gate until all have been started, and joins them before returning.
 * run_items_in_shared_pool hands the items to one process-wide pool, whose threads serve queued
 * calls in turn, one item per turn, under a single mutex. In both, a failing item stops further
 * indexes from being handed out, while items already running finish. The pool size comes from an
 * explicit count, then QUILLSPAR_THREADS, then the CPU count, capped at 65535.
 */
#include "server/frame_pool.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace server {
namespace {

// Accepts an optional '+' followed only by ASCII digits. For example, "+8" gives 8, while null,
// "", "-1", "8 " and values too large for size_t give nothing.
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

// hardware_concurrency returns 0 when it cannot tell; one thread is used then.
std::size_t cpu_count() {
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

}  // namespace

// A zero at any level falls through to the next source. For example, with no threads and
// QUILLSPAR_THREADS=0 the CPU count is used, and QUILLSPAR_THREADS=100000 gives 65535.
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
        // Waits until every thread has been attempted. If one failed to start, stop is already set
        // before the gate opens, so no worker takes an item.
        gate.wait(false);
        while (!stop.load(std::memory_order_relaxed)) {
            // fetch_add hands out each index exactly once. A worker that draws an index at or past
            // count leaves.
            std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= count) return;
            auto r = item(i);
            if (!r) {
                stop.store(true, std::memory_order_relaxed);
                std::lock_guard lock(error_mutex);
                // Keeps the failure with the lowest index whatever order they finish in. For
                // example, if items 5 and 2 both fail, item 2's message is returned.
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
    // The thread-start message is returned only when no item recorded an error.
    if (start_error && !first_error) return std::unexpected(*start_error);
    if (first_error) return std::unexpected(std::move(first_error->second));
    return {};
}

namespace {

using Item = std::function<std::expected<void, std::string>(std::size_t)>;

// One call's state in the shared pool, with every field guarded by the pool's mutex. next is the
// next index to hand out and running counts items in progress. The call is finished once it is
// exhausted and running is 0.
struct PoolCall {
    std::size_t count = 0;
    const Item* item = nullptr;
    std::size_t next = 0;
    std::size_t running = 0;
    bool stop = false;
    std::optional<std::pair<std::size_t, std::string>> first_error;
    std::exception_ptr panic;
    std::condition_variable finished;
    bool exhausted() const { return stop || next >= count; }
};

class SharedPool {
public:
    explicit SharedPool(std::size_t threads) {
        // Each thread runs work for the life of the process.
        for (std::size_t t = 0; t < threads; ++t) threads_.emplace_back([this] { work(); });
    }
    // Lives until the process ends: exports may still run at exit.
    ~SharedPool() = delete;

    std::expected<void, std::string> run(std::size_t count, const Item& item) {
        auto call = std::make_shared<PoolCall>();
        call->count = count;
        call->item = &item;
        std::unique_lock lock(mutex_);
        // An empty call returns without being queued, so no worker ever sees a call with count 0.
        if (count == 0) return {};
        calls_.push_back(call);
        work_ready_.notify_all();
        // The caller sleeps on its own call's condition variable, with the pool mutex. A worker
        // wakes it once nothing remains to start and nothing is running.
        call->finished.wait(lock, [&] { return call->exhausted() && call->running == 0; });
        // An exception thrown by an item is rethrown in the caller's thread and takes precedence
        // over any item error.
        if (call->panic) std::rethrow_exception(call->panic);
        if (call->first_error) return std::unexpected(std::move(call->first_error->second));
        return {};
    }

private:
    // Calls take turns item by item, so one long export does not hold back another.
    void work() {
        std::unique_lock lock(mutex_);
        while (true) {
            work_ready_.wait(lock, [&] { return !calls_.empty(); });
            // The call at the front gets one index and goes to the back again while it has more.
            // With two calls queued, workers therefore alternate between them item by item.
            std::shared_ptr<PoolCall> call = calls_.front();
            calls_.pop_front();
            // A spent call left in the queue is dropped here. If its last item has already
            // finished, its waiter is woken as well.
            if (call->exhausted()) {
                if (call->running == 0) call->finished.notify_all();
                continue;
            }
            const std::size_t i = call->next++;
            ++call->running;
            if (!call->exhausted()) calls_.push_back(call);
            // The item runs without the lock, so other workers can take indexes meanwhile.
            lock.unlock();
            std::expected<void, std::string> result;
            std::exception_ptr panic;
            try {
                result = (*call->item)(i);
            } catch (...) {
                panic = std::current_exception();
            }
            lock.lock();
            --call->running;
            // A failure sets stop so no further index of this call is handed out. The first
            // exception and the lowest-index error are kept.
            if (panic || !result) {
                call->stop = true;
                if (panic && !call->panic) call->panic = panic;
                if (!result && (!call->first_error || i < call->first_error->first))
                    call->first_error.emplace(i, std::move(result.error()));
            }
            if (call->exhausted() && call->running == 0) call->finished.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable work_ready_;
    std::deque<std::shared_ptr<PoolCall>> calls_;
    std::vector<std::thread> threads_;
};

}  // namespace

std::expected<void, std::string> run_items_in_shared_pool(std::size_t count, const Item& item) {
    // Created on first use and never destroyed, since the destructor is deleted. It is sized from
    // QUILLSPAR_THREADS or the CPU count.
    static SharedPool* pool = new SharedPool(render_pool_size(std::nullopt));
    return pool->run(count, item);
}

}  // namespace server

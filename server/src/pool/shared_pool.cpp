#include "server/shared_pool.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace server {
namespace {

struct Run {
    Run(std::size_t n, const PoolItem& fn) : count(n), item(fn) {}

    const std::size_t count;
    const PoolItem& item;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};

    // Guarded by the pool's mutex. The caller of run_parts counts as active.
    std::size_t active = 0;
    bool drained = false;  // taken off the queue: no worker joins any more

    std::mutex failure_mutex;
    std::optional<std::pair<std::size_t, std::string>> first_error;
    std::optional<std::pair<std::size_t, std::exception_ptr>> first_panic;

    void fail(std::size_t index, std::string error) {
        stop.store(true, std::memory_order_relaxed);
        std::lock_guard lock(failure_mutex);
        if (!first_error || index < first_error->first) first_error.emplace(index, std::move(error));
    }
    void panic(std::size_t index, std::exception_ptr e) {
        stop.store(true, std::memory_order_relaxed);
        std::lock_guard lock(failure_mutex);
        if (!first_panic || index < first_panic->first) first_panic.emplace(index, std::move(e));
    }
};

std::size_t configured_size() {
    if (const char* env = std::getenv("QUILLSPAR_THREADS")) {
        std::string_view s(env);
        if (!s.empty() && s[0] == '+') s.remove_prefix(1);
        std::size_t v = 0;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        if (ec == std::errc() && p == s.data() + s.size() && v > 0) return std::min<std::size_t>(v, 65535);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

class SharedPool {
public:
    SharedPool() : size_(configured_size()) {
        threads_.reserve(size_);
        for (std::size_t i = 0; i < size_; ++i) threads_.emplace_back([this] { work(); });
    }

    std::size_t size() const { return size_; }

    std::size_t idle() {
        std::lock_guard lock(mutex_);
        return size_ - busy_;
    }

    std::expected<void, std::string> run(std::size_t count, const PoolItem& item) {
        if (count == 0) return {};
        Run run(count, item);
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(&run);
        }
        work_ready_.notify_all();
        return wait(run);
    }

    // The caller works on its own run too, so the parts get done at the
    // caller's pace even when every worker is busy elsewhere.
    std::expected<void, std::string> run_with_caller(std::size_t count, const PoolItem& item) {
        if (count == 0) return {};
        Run run(count, item);
        {
            std::lock_guard lock(mutex_);
            run.active = 1;
            if (count > 1 && busy_ < size_) queue_.push_back(&run);
        }
        if (count > 1) work_ready_.notify_all();
        take_items(run);
        {
            std::lock_guard lock(mutex_);
            leave(run);
        }
        return wait(run);
    }

private:
    std::expected<void, std::string> wait(Run& run) {
        {
            std::unique_lock lock(mutex_);
            run_done_.wait(lock, [&] { return run.drained && run.active == 0; });
        }
        if (run.first_panic && (!run.first_error || run.first_panic->first < run.first_error->first))
            std::rethrow_exception(run.first_panic->second);
        if (run.first_error) return std::unexpected(std::move(run.first_error->second));
        return {};
    }

    static void take_items(Run& run) {
        while (!run.stop.load(std::memory_order_relaxed)) {
            std::size_t i = run.next.fetch_add(1, std::memory_order_relaxed);
            if (i >= run.count) break;
            try {
                auto r = run.item(i);
                if (!r) run.fail(i, std::move(r.error()));
            } catch (...) {
                run.panic(i, std::current_exception());
            }
        }
    }

    // Under the mutex: one thread is done with `run`.
    void leave(Run& run) {
        // Nothing is left to start: no other worker may join this run.
        if (!run.drained) {
            run.drained = true;
            std::erase(queue_, &run);
        }
        if (--run.active == 0) run_done_.notify_all();
    }

    void work() {
        std::unique_lock lock(mutex_);
        while (true) {
            work_ready_.wait(lock, [&] { return !queue_.empty(); });
            // The run with the fewest threads on it, the oldest among equals:
            // concurrent runs share the idle workers evenly.
            Run* run = *std::min_element(queue_.begin(), queue_.end(),
                                         [](const Run* a, const Run* b) { return a->active < b->active; });
            ++run->active;
            ++busy_;
            lock.unlock();
            take_items(*run);
            lock.lock();
            --busy_;
            leave(*run);
        }
    }

    const std::size_t size_;
    std::mutex mutex_;
    std::size_t busy_ = 0;  // workers inside a run
    std::condition_variable work_ready_;
    std::condition_variable run_done_;
    std::deque<Run*> queue_;
    std::vector<std::thread> threads_;
};

// Lives until the process ends: its threads wait for work between runs.
SharedPool& shared_pool() {
    static SharedPool* pool = new SharedPool();
    return *pool;
}

}  // namespace

std::expected<void, std::string> run_items_in_shared_pool(std::size_t count, const PoolItem& item) {
    return shared_pool().run(count, item);
}

std::size_t shared_pool_size() { return shared_pool().size(); }

std::size_t shared_pool_idle() { return shared_pool().idle(); }

std::size_t shared_pool_bands(double rows) {
    // Below this many rows a band's share of walking the scene outweighs its drawing.
    constexpr double min_band_rows = 32;
    if (!(rows >= 2 * min_band_rows)) return 1;
    const std::size_t idle = shared_pool_idle();
    if (idle == 0) return 1;
    return std::size_t(std::min(double(idle + 1), std::min(rows / min_band_rows, 1024.0)));
}

void run_parts_in_shared_pool(std::size_t count, const std::function<void(std::size_t)>& part) {
    auto done = shared_pool().run_with_caller(count, [&](std::size_t i) -> std::expected<void, std::string> {
        part(i);
        return {};
    });
    (void)done;  // parts never fail; an exception has been raised already
}

}  // namespace server

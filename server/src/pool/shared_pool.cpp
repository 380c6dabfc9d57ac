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

    // Guarded by the pool's mutex.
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

    std::expected<void, std::string> run(std::size_t count, const PoolItem& item) {
        if (count == 0) return {};
        Run run(count, item);
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(&run);
        }
        work_ready_.notify_all();
        {
            std::unique_lock lock(mutex_);
            run_done_.wait(lock, [&] { return run.drained && run.active == 0; });
        }
        if (run.first_panic && (!run.first_error || run.first_panic->first < run.first_error->first))
            std::rethrow_exception(run.first_panic->second);
        if (run.first_error) return std::unexpected(std::move(run.first_error->second));
        return {};
    }

private:
    void work() {
        std::unique_lock lock(mutex_);
        while (true) {
            work_ready_.wait(lock, [&] { return !queue_.empty(); });
            Run* run = queue_.front();
            ++run->active;
            lock.unlock();
            while (!run->stop.load(std::memory_order_relaxed)) {
                std::size_t i = run->next.fetch_add(1, std::memory_order_relaxed);
                if (i >= run->count) break;
                try {
                    auto r = run->item(i);
                    if (!r) run->fail(i, std::move(r.error()));
                } catch (...) {
                    run->panic(i, std::current_exception());
                }
            }
            lock.lock();
            // Nothing is left to start: no other worker may join this run.
            if (!run->drained) {
                run->drained = true;
                std::erase(queue_, run);
            }
            if (--run->active == 0) run_done_.notify_all();
        }
    }

    const std::size_t size_;
    std::mutex mutex_;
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

}  // namespace server

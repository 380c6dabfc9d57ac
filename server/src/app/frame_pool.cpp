/*
 * Runs a numbered list of items on a fixed set of threads, and lets an item split its own work
 * into parts that idle workers help with. run_items_in_pool_with_help builds a Pool, starts the
 * threads, opens the gate once every start was tried, and joins them. Each worker takes item
 * indices from a shared atomic counter until they run out or one fails, then helps with
 * outstanding parts until no item is running. Part jobs sit on a list under the pool's mutex, and
 * the failing item with the lowest index supplies the returned error.
 */
#include "server/frame_pool.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace server {
namespace {

// Accepts one optional leading plus and then ASCII digits only. An empty string, a sign alone, any
// other character or a value too large for size_t gives nullopt: "+8" gives 8, while "-1" and "8x"
// give nullopt.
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

// A positive explicit count wins, then a positive QUILLSPAR_THREADS, then the hardware's count (1
// when it reports none). A zero from either source falls through to the next one, and the result
// is capped at 65535, so 100000 gives 65535.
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

namespace {

// The parts of one item, shared with idle workers.
struct PartJob {
    // Points at the caller's function, which lives on run_parts' stack for as long as the job is
    // on the list.
    const std::function<void(std::size_t)>* part;
    std::size_t count;
    std::size_t next = 0;  // under the pool's mutex, as are the rest
    std::size_t done = 0;
    std::exception_ptr error;
};

class Pool final : public PoolHelp {
public:
    Pool(std::size_t count, const std::function<std::expected<void, std::string>(std::size_t, PoolHelp&)>& item)
        : count_(count), item_(item) {}

    std::size_t items_left() const override {
        const std::size_t taken = next_.load(std::memory_order_relaxed);
        return taken >= count_ ? 0 : count_ - taken;
    }
    std::size_t workers() const override { return workers_; }
    void set_workers(std::size_t n) { workers_ = n; }

    // The calling item registers its parts, wakes idle workers, then takes parts itself until all
    // are claimed. It takes the job off the list before waiting for parts still running elsewhere,
    // so no worker can find it once the stack frame is gone. Only the first exception caught from
    // any part is rethrown, and only after every part has finished.
    void run_parts(std::size_t n, const std::function<void(std::size_t)>& part) override {
        PartJob job{&part, n};
        std::unique_lock lock(mutex_);
        auto it = jobs_.insert(jobs_.end(), &job);
        changed_.notify_all();
        while (job.next < job.count) run_one_part(job, lock);
        jobs_.erase(it);
        changed_.wait(lock, [&] { return job.done == job.count; });
        if (job.error) std::rethrow_exception(job.error);
    }

    void work() {
        gate_.wait(false);
        while (!stop_.load(std::memory_order_relaxed)) {
            // fetch_add hands out each index exactly once. A worker that draws past count_ leaves,
            // so next_ can exceed count_, which items_left allows for.
            std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
            if (i >= count_) break;
            running_.fetch_add(1);
            auto r = item_(i, *this);
            finish_item();
            if (!r) {
                // Setting stop_ keeps workers from taking new items, but items already running
                // finish. When several fail, the lowest index is kept, so the reported error does
                // not depend on which thread failed first.
                stop_.store(true, std::memory_order_relaxed);
                std::lock_guard lock(error_mutex_);
                if (!first_error_ || i < first_error_->first) first_error_.emplace(i, std::move(r.error()));
                break;
            }
        }
        help_until_all_done();
    }

    void open_gate() {
        gate_.store(true);
        gate_.notify_all();
    }
    void stop() { stop_.store(true); }

    std::optional<std::pair<std::size_t, std::string>> first_error_;

private:
    // Takes the next part of `job` and runs it with the lock released.
    void run_one_part(PartJob& job, std::unique_lock<std::mutex>& lock) {
        // The part index is claimed under the lock, so no two threads run the same part. The part
        // itself runs unlocked so that others can claim theirs meanwhile.
        const std::size_t p = job.next++;
        lock.unlock();
        std::exception_ptr error;
        try {
            (*job.part)(p);
        } catch (...) {
            error = std::current_exception();
        }
        lock.lock();
        if (error && !job.error) job.error = error;
        if (++job.done == job.count) changed_.notify_all();
    }

    void finish_item() {
        std::lock_guard lock(mutex_);
        // The count drops under the mutex, so a helper that has just seen running_ nonzero is
        // already waiting when this notify comes and cannot miss it.
        if (running_.fetch_sub(1) == 1) changed_.notify_all();
    }

    // Out of items: help with parts until no item runs any more.
    void help_until_all_done() {
        std::unique_lock lock(mutex_);
        for (;;) {
            PartJob* job = nullptr;
            for (PartJob* j : jobs_) {
                if (j->next < j->count) {
                    job = j;
                    break;
                }
            }
            if (job) {
                run_one_part(*job, lock);
                continue;
            }
            // Every item is taken (or the pool stopped), so once none runs
            // no part can come.
            if (running_.load() == 0) return;
            changed_.wait(lock);
        }
    }

    const std::size_t count_;
    const std::function<std::expected<void, std::string>(std::size_t, PoolHelp&)>& item_;
    std::atomic<std::size_t> next_{0};
    std::atomic<bool> stop_{false};
    // No item starts before every worker is running: a pool that cannot be
    // built renders nothing.
    std::atomic<bool> gate_{false};
    std::atomic<std::size_t> running_{0};
    std::size_t workers_ = 1;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::list<PartJob*> jobs_;
    std::mutex error_mutex_;
};

}  // namespace

std::expected<void, std::string> run_items_in_pool_with_help(
    std::size_t workers, std::size_t count,
    const std::function<std::expected<void, std::string>(std::size_t, PoolHelp&)>& item) {
    Pool pool(count, item);
    // Items are taken in list order, so more threads than items would only idle.
    std::size_t n = std::max<std::size_t>(1, std::min(workers, count));
    pool.set_workers(n);
    std::vector<std::thread> threads;
    threads.reserve(n);
    std::optional<std::string> start_error;
    for (std::size_t t = 0; t < n; ++t) {
        try {
            threads.emplace_back([&pool] { pool.work(); });
        } catch (const std::system_error& e) {
            start_error = e.code().message();
            pool.stop();
            break;
        }
    }
    // Opened also after a failed start, since the started threads block on the gate and join would
    // otherwise never return.
    pool.open_gate();
    for (auto& t : threads) t.join();
    if (start_error && !pool.first_error_) return std::unexpected(*start_error);
    if (pool.first_error_) return std::unexpected(std::move(pool.first_error_->second));
    return {};
}

// The same pool for items that never split into parts; the helper handle is simply ignored.
std::expected<void, std::string> run_items_in_pool(
    std::size_t workers, std::size_t count, const std::function<std::expected<void, std::string>(std::size_t)>& item) {
    return run_items_in_pool_with_help(workers, count,
                                       [&](std::size_t i, PoolHelp&) { return item(i); });
}

}  // namespace server

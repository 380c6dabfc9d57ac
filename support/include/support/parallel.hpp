#pragma once
// The one data-parallel layer of the program: pools of worker threads that
// run lists of items and the parts of one item. Every pool keeps the same
// contract for a list of items: they are taken in list order from an atomic
// index; after the first failure no item starts any more; the result is the
// failure of the earliest item in list order among those that ran, an error
// returned or an exception, which is rethrown to the waiting caller.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "support/result.hpp"

namespace support {

// One item of a list.
using PoolItem = std::function<Result<void>(std::size_t)>;

// Runs part(0) .. part(n - 1), possibly on several threads, and returns when
// all have run. The first exception a part raises is raised here once all
// have run.
using PartRunner = std::function<void(std::size_t n, const std::function<void(std::size_t)>& part)>;

// The processors the calling thread may use now, at least 1: those of its
// affinity mask, fewer when a cgroup v2 quota (cpu.max) grants fewer.
std::size_t usable_processors();

// usable_processors() as it was at the first call: what pools are sized by.
std::size_t cpu_count();

// The whole processors a cgroup v2 "cpu.max" text grants, rounded up; 0 for
// "max" or a text that is not "QUOTA PERIOD".
std::size_t cpu_quota_processors(const std::string& cpu_max);

// The thread count of a pool: `threads` when above 0, otherwise the
// environment's QUILLSPAR_THREADS when it is a decimal integer above 0 (an
// optional leading "+"), otherwise cpu_count(); at most 65535.
std::size_t thread_count(std::optional<std::size_t> threads = std::nullopt);

class WorkerPool {
public:
    // A pool of exactly `threads` workers (at least 1), all running when it
    // returns; the system's error text when one cannot be started.
    static Result<std::unique_ptr<WorkerPool>> start(std::size_t threads);
    // Waits for the workers to end; no run may be going on.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Runs item(0) .. item(count - 1) on the workers under the contract
    // above and waits for them. An item may not wait on a run of the pool
    // it runs on: every worker could end up waiting, so that is refused.
    Result<void> run_items(std::size_t count, const PoolItem& item);

    // Runs the parts on the calling thread and on the workers that are idle
    // meanwhile or become so, on at most `max_threads` threads at once (the
    // caller among them): never later than on the caller alone. Any thread
    // may call it, a worker of this pool among them.
    void run_parts(std::size_t count, const std::function<void(std::size_t)>& part,
                   std::size_t max_threads = SIZE_MAX);

    std::size_t size() const;
    // The workers not taken by a run at this moment.
    std::size_t idle() const;

    struct State;

private:
    explicit WorkerPool(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// The process-wide pool of thread_count() workers, made on first use and
// kept until the process ends: the previews, the exports and the player.
WorkerPool& shared_pool();

inline Result<void> run_items_in_shared_pool(std::size_t count, const PoolItem& item) {
    return shared_pool().run_items(count, item);
}
// A PartRunner on the shared pool.
inline void run_parts_in_shared_pool(std::size_t count, const std::function<void(std::size_t)>& part) {
    shared_pool().run_parts(count, part);
}
inline std::size_t shared_pool_size() { return shared_pool().size(); }
inline std::size_t shared_pool_idle() { return shared_pool().idle(); }

// What an item of a batch run may ask of its pool: the workers that have
// run out of items help with the parts of the items still running, so the
// last items of a list are not left to one thread each.
class PoolHelp {
public:
    // No pool: a run of one worker, the caller's thread; parts run in turn.
    PoolHelp(WorkerPool* pool, std::size_t count) : pool_(pool), count_(count) {}
    // Items no worker has taken yet.
    std::size_t items_left() const;
    std::size_t workers() const;
    void run_parts(std::size_t n, const std::function<void(std::size_t)>& part);

private:
    friend Result<void> run_items_in_pool_with_help(std::size_t, std::size_t,
                                                    const std::function<Result<void>(std::size_t, PoolHelp&)>&);
    WorkerPool* pool_;
    const std::size_t count_;
    std::atomic<std::size_t> taken_{0};  // items started
};

// A batch run: `item(i)` for every i in 0..count on a pool of its own with
// `workers` threads (fewer when there are fewer items), built for the run
// and released at its end; one worker is the calling thread itself. When a worker cannot be started no item runs and
// the system's error text is the result.
Result<void> run_items_in_pool(std::size_t workers, std::size_t count, const PoolItem& item);
Result<void> run_items_in_pool_with_help(std::size_t workers, std::size_t count,
                                         const std::function<Result<void>(std::size_t, PoolHelp&)>& item);

}  // namespace support

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "support/parallel.hpp"

namespace support {
namespace {

// One list of items under the pool's contract.
struct Run {
    Run(std::size_t n, const PoolItem& fn, std::size_t most = SIZE_MAX) : count(n), item(fn), max_threads(most) {}

    const std::size_t count;
    const PoolItem& item;
    const std::size_t max_threads;  // the caller of run_parts among them
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};

    // Under the pool's mutex. The caller of run_parts counts as active.
    std::size_t active = 0;
    bool drained = false;  // taken off the queue: no worker joins any more

    // Its own, so that a run's end wakes only the thread waiting for it.
    std::condition_variable done;

    std::mutex failure_mutex;
    std::optional<std::pair<std::size_t, std::string>> first_error;
    std::optional<std::pair<std::size_t, std::exception_ptr>> first_panic;

    void take_items() {
        while (!stop.load(std::memory_order_relaxed)) {
            const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= count) break;
            try {
                auto r = item(i);
                if (!r) fail(i, std::move(r.error()));
            } catch (...) {
                panic(i, std::current_exception());
            }
        }
    }

    // Once no thread works on the run any more.
    Result<void> outcome() {
        if (first_panic && (!first_error || first_panic->first < first_error->first))
            std::rethrow_exception(first_panic->second);
        if (first_error) return std::unexpected(std::move(first_error->second));
        return {};
    }

private:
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

}  // namespace

struct WorkerPool::State {
    explicit State(std::size_t n) : size(n) {}

    const std::size_t size;
    mutable std::mutex mutex;
    std::size_t busy = 0;  // workers inside a run
    bool stopping = false;
    std::condition_variable work_ready;
    std::deque<Run*> queue;
    std::vector<std::thread> threads;

    void work();
    Result<void> wait(Run& run);
    void leave(Run& run);
    void stop_and_join();
};

namespace {

// The pool whose worker this thread is.
thread_local const WorkerPool::State* worker_of = nullptr;

}  // namespace

void WorkerPool::State::work() {
    worker_of = this;
    std::unique_lock lock(mutex);
    while (true) {
        work_ready.wait(lock, [&] { return stopping || !queue.empty(); });
        if (queue.empty()) return;
        // The run with the fewest threads on it, the oldest among equals:
        // concurrent runs share the idle workers evenly.
        Run* run = *std::ranges::min_element(queue, [](const Run* a, const Run* b) { return a->active < b->active; });
        ++run->active;
        ++busy;
        // A run with all the threads it may have takes no more.
        if (run->active >= run->max_threads) std::erase(queue, run);
        lock.unlock();
        run->take_items();
        lock.lock();
        --busy;
        leave(*run);
    }
}

Result<void> WorkerPool::State::wait(Run& run) {
    {
        std::unique_lock lock(mutex);
        run.done.wait(lock, [&] { return run.drained && run.active == 0; });
    }
    return run.outcome();
}

// Under the mutex: one thread is done with `run`, so nothing of it is left
// to start and no other worker may join it.
void WorkerPool::State::leave(Run& run) {
    if (!run.drained) {
        run.drained = true;
        std::erase(queue, &run);
    }
    if (--run.active == 0) run.done.notify_all();
}

void WorkerPool::State::stop_and_join() {
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    work_ready.notify_all();
    for (auto& t : threads) t.join();
    threads.clear();
}

Result<std::unique_ptr<WorkerPool>> WorkerPool::start(std::size_t threads) {
    auto state = std::make_unique<State>(std::max<std::size_t>(1, threads));
    state->threads.reserve(state->size);
    for (std::size_t i = 0; i < state->size; ++i) {
        try {
            state->threads.emplace_back([s = state.get()] { s->work(); });
        } catch (const std::system_error& e) {
            state->stop_and_join();
            return std::unexpected(e.code().message());
        }
    }
    return std::unique_ptr<WorkerPool>(new WorkerPool(std::move(state)));
}

WorkerPool::WorkerPool(std::unique_ptr<State> state) : state_(std::move(state)) {}

WorkerPool::~WorkerPool() { state_->stop_and_join(); }

Result<void> WorkerPool::run_items(std::size_t count, const PoolItem& item) {
    if (worker_of == state_.get()) {
        // Every worker could be waiting like this one, with none left to
        // take the items: a fault of the caller, never a deadlock.
        std::fputs("fatal: an item of a worker pool waits on a run of its own pool\n", stderr);
        std::abort();
    }
    if (count == 0) return {};
    Run run(count, item);
    {
        std::lock_guard lock(state_->mutex);
        state_->queue.push_back(&run);
    }
    state_->work_ready.notify_all();
    return state_->wait(run);
}

void WorkerPool::run_parts(std::size_t count, const std::function<void(std::size_t)>& part, std::size_t max_threads) {
    if (count == 0) return;
    const PoolItem item = [&](std::size_t i) -> Result<void> {
        part(i);
        return {};
    };
    Run run(count, item, std::max<std::size_t>(1, max_threads));
    // No other thread could take a part (a pool of one, its worker calling):
    // the parts run here, nothing handed to or waited on from other threads.
    if (count == 1 || run.max_threads == 1 || (state_->size == 1 && worker_of == state_.get())) {
        run.take_items();
        (void)run.outcome();  // parts never fail but by raising
        return;
    }
    {
        std::lock_guard lock(state_->mutex);
        run.active = 1;
        // Queued even while every worker is busy: one that comes free takes
        // the parts still left.
        state_->queue.push_back(&run);
    }
    state_->work_ready.notify_all();
    // The caller works on its own parts too, so they get done at its pace
    // even when no worker comes.
    run.take_items();
    {
        std::lock_guard lock(state_->mutex);
        state_->leave(run);
    }
    (void)state_->wait(run);  // parts never fail but by raising
}

std::size_t WorkerPool::size() const { return state_->size; }

std::size_t WorkerPool::idle() const {
    std::lock_guard lock(state_->mutex);
    return state_->size - state_->busy;
}

WorkerPool& shared_pool() {
    // Lives until the process ends: its threads wait for work between runs.
    static WorkerPool* pool = [] {
        auto started = WorkerPool::start(thread_count());
        if (!started) throw std::runtime_error(started.error());
        return started->release();
    }();
    return *pool;
}

std::size_t PoolHelp::workers() const { return pool_ ? pool_->size() : 1; }

void PoolHelp::run_parts(std::size_t n, const std::function<void(std::size_t)>& part) {
    if (pool_) return pool_->run_parts(n, part);
    for (std::size_t i = 0; i < n; ++i) part(i);
}

std::size_t PoolHelp::items_left() const { return count_ - std::min(count_, taken_.load(std::memory_order_relaxed)); }

Result<void> run_items_in_pool_with_help(std::size_t workers, std::size_t count,
                                         const std::function<Result<void>(std::size_t, PoolHelp&)>& item) {
    if (count == 0) return {};
    // One worker: the items run on the calling thread, in list order, the
    // first failure ending the run, nothing handed between threads.
    if (std::min(workers, count) <= 1) {
        PoolHelp help(nullptr, count);
        for (std::size_t i = 0; i < count; ++i) {
            help.taken_.fetch_add(1, std::memory_order_relaxed);
            if (auto done = item(i, help); !done) return done;
        }
        return {};
    }
    // Items are taken in list order, so more threads than items would only idle.
    auto pool = WorkerPool::start(std::min(workers, count));
    if (!pool) return std::unexpected(std::move(pool.error()));
    PoolHelp help(pool->get(), count);
    return (*pool)->run_items(count, [&](std::size_t i) {
        help.taken_.fetch_add(1, std::memory_order_relaxed);
        return item(i, help);
    });
}

Result<void> run_items_in_pool(std::size_t workers, std::size_t count, const PoolItem& item) {
    return run_items_in_pool_with_help(workers, count, [&](std::size_t i, PoolHelp&) { return item(i); });
}

}  // namespace support

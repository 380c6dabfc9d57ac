/*
 * Checks the process-wide worker pool through its two entry points. run_items_in_shared_pool runs
 * a callback once per index on worker threads and returns the failure of the lowest failing index,
 * skipping later items. It also rethrows an item's exception in the calling thread.
 * run_parts_in_shared_pool runs void parts, and when no worker is free the caller runs them
 * itself. shared_pool_size, shared_pool_idle and shared_pool_bands report the pool's capacity and
 * free workers, and how many bands a given row count is split into.
 */
#include "server/shared_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using server::run_items_in_shared_pool;

TEST(SharedPool, RunsEveryItemOnce) {
    // Zero items must still succeed without calling the callback.
    for (std::size_t count : {0u, 1u, 7u, 1000u}) {
        // One atomic counter per index, so an item run twice shows up as 2.
        std::vector<std::atomic<int>> seen(count);
        auto r = run_items_in_shared_pool(count, [&](std::size_t i) -> std::expected<void, std::string> {
            seen[i].fetch_add(1);
            return {};
        });
        ASSERT_TRUE(r) << count;
        for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(seen[i].load(), 1) << i;
    }
}

// Workers are kept between runs: a thread seen in the second run must also have served the first,
// unless the first used fewer threads than the pool holds.
TEST(SharedPool, ItemsRunInParallelOnKeptThreads) {
    std::mutex m;
    std::set<std::thread::id> first, second;
    auto collect = [&](std::set<std::thread::id>& ids) {
        // The 2 ms sleep keeps items overlapping long enough for several workers to pick them up.
        return [&](std::size_t) -> std::expected<void, std::string> {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            std::lock_guard lock(m);
            ids.insert(std::this_thread::get_id());
            return {};
        };
    };
    ASSERT_TRUE(run_items_in_shared_pool(64, collect(first)));
    ASSERT_TRUE(run_items_in_shared_pool(64, collect(second)));
    // Items never run on the calling thread, unlike parts.
    EXPECT_FALSE(first.contains(std::this_thread::get_id()));
    if (server::shared_pool_size() > 1) {
        EXPECT_GT(first.size(), 1u);
    }
    for (auto id : second) {
        EXPECT_TRUE(first.contains(id) || first.size() < server::shared_pool_size());
    }
}

// Items 3 and 5 both fail, and item 3's error must win even if item 5 finishes first. Fewer than
// 100,000 calls shows that the remaining items were skipped.
TEST(SharedPool, EarliestFailureWinsAndLaterItemsStop) {
    std::atomic<std::size_t> ran{0};
    auto r = run_items_in_shared_pool(100000, [&](std::size_t i) -> std::expected<void, std::string> {
        ran.fetch_add(1);
        if (i == 3 || i == 5) return std::unexpected("item " + std::to_string(i));
        return {};
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "item 3");
    EXPECT_LT(ran.load(), 100000u);
}

// The exception thrown by item 10 reaches the caller.
TEST(SharedPool, AnExceptionReachesTheWaitingThread) {
    EXPECT_THROW(run_items_in_shared_pool(50,
                                          [](std::size_t i) -> std::expected<void, std::string> {
                                              if (i == 10) throw std::runtime_error("boom");
                                              return {};
                                          }),
                 std::runtime_error);
    // The pool is still whole afterwards.
    EXPECT_TRUE(run_items_in_shared_pool(10, [](std::size_t) -> std::expected<void, std::string> { return {}; }));
}

// Six callers run at once with 200 to 205 items each. Each run's indices must sum to n(n-1)/2, for
// example 19,900 for n = 200, which shows that no run got another run's items.
TEST(SharedPool, ConcurrentRunsShareThePool) {
    std::vector<std::thread> callers;
    std::atomic<int> ok{0};
    for (int c = 0; c < 6; ++c) {
        callers.emplace_back([&, c] {
            std::atomic<std::size_t> sum{0};
            auto r = run_items_in_shared_pool(200 + c, [&](std::size_t i) -> std::expected<void, std::string> {
                sum.fetch_add(i);
                return {};
            });
            std::size_t n = 200 + c;
            if (r && sum.load() == n * (n - 1) / 2) ok.fetch_add(1);
        });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(ok.load(), 6);
}

TEST(SharedPoolParts, EveryPartRunsOnceAlsoWhileEveryWorkerIsBusy) {
    // A run that holds every worker until the parts below are done: the
    // caller then does them all itself instead of waiting for the pool.
    std::atomic<bool> release{false};
    // Counts workers stuck in the holding run. The main thread waits until it equals the pool
    // size.
    std::atomic<std::size_t> holding{0};
    std::thread hold([&] {
        auto r = run_items_in_shared_pool(server::shared_pool_size(), [&](std::size_t) -> std::expected<void, std::string> {
            holding.fetch_add(1);
            while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return {};
        });
        EXPECT_TRUE(r);
    });
    while (holding.load() < server::shared_pool_size()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(server::shared_pool_idle(), 0u);
    // With no idle worker, 1080 rows still form a single band.
    EXPECT_EQ(server::shared_pool_bands(1080), 1u);
    // Parts run first while every worker is held and then again after release. Both passes must
    // run each part exactly once.
    for (bool busy : {true, false}) {
        if (!busy) {
            release.store(true);
            hold.join();
        }
        for (std::size_t count : {0u, 1u, 5u, 300u}) {
            std::vector<std::atomic<int>> seen(count);
            server::run_parts_in_shared_pool(count, [&](std::size_t i) { seen[i].fetch_add(1); });
            for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(seen[i].load(), 1) << count << " parts, busy " << busy;
        }
    }
    // Once workers are free again, 1080 rows are split into at least two bands.
    EXPECT_GE(server::shared_pool_bands(1080), 2u);
    EXPECT_EQ(server::shared_pool_bands(40), 1u);  // too few rows to share
}

// Part 7 throws, but the caller only gets the exception after the parts already started have
// finished.
TEST(SharedPoolParts, AnExceptionOfAPartReachesTheCallerAfterTheOthers) {
    std::atomic<int> ran{0};
    EXPECT_THROW(server::run_parts_in_shared_pool(40,
                                                  [&](std::size_t i) {
                                                      if (i == 7) throw std::runtime_error("part 7");
                                                      std::this_thread::sleep_for(std::chrono::microseconds(200));
                                                      ran.fetch_add(1);
                                                  }),
                 std::runtime_error);
    const int settled = ran.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The count must not move after the throw, so no part is still running.
    EXPECT_EQ(ran.load(), settled);  // nothing still runs after the caller returned
    // The pool still takes work after a failed run.
    server::run_parts_in_shared_pool(3, [](std::size_t) {});
}

}  // namespace

/*
 * Tests the pool that runs numbered items on worker threads and the rule that sizes it. Each item
 * index runs exactly once. When items fail, the error reported is the one with the lowest index.
 * After a failure the pool takes no new items. In the help variant, workers with no item left run
 * parts of items still in progress, and a part's exception surfaces inside its own item.
 * render_pool_size takes an explicit count first, then QUILLSPAR_THREADS, then the CPU count.
 */
#include "server/frame_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <vector>
#include <thread>

namespace {

TEST(FramePool, RunsEveryItemOnce) {
    // Workers touch the counters concurrently, hence atomics. A final value of 1 for every index
    // means none was skipped or repeated.
    std::vector<std::atomic<int>> seen(500);
    auto r = server::run_items_in_pool(4, seen.size(), [&](std::size_t i) -> std::expected<void, std::string> {
        seen[i].fetch_add(1);
        return {};
    });
    ASSERT_TRUE(r);
    for (auto& s : seen) EXPECT_EQ(s.load(), 1);
}

TEST(FramePool, KeepsTheEarliestFailureInListOrder) {
    // Items 7 and 3 fail; whichever fails first in time, 3 is reported.
    for (int round = 0; round < 20; ++round) {
        auto r = server::run_items_in_pool(8, 100, [&](std::size_t i) -> std::expected<void, std::string> {
            if (i == 7) return std::unexpected("seven");
            if (i == 3) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                return std::unexpected("three");
            }
            return {};
        });
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "three");
    }
}

TEST(FramePool, StopsTakingItemsAfterAFailure) {
    std::atomic<int> ran{0};
    // With one worker the order is fixed: items 0 to 5 run, 5 fails and nothing after it starts,
    // so the count is 6.
    auto r = server::run_items_in_pool(1, 1000, [&](std::size_t i) -> std::expected<void, std::string> {
        ran++;
        if (i == 5) return std::unexpected("bad");
        return {};
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(ran.load(), 6);
}

// Workers without items take up the parts of the items still running; every
// part runs once, and a part's exception reaches its item.
TEST(FramePool, IdleWorkersHelpWithTheLastItemsParts) {
    // 8 items of 40 parts each. Item i's part p counts in slot i * 40 + p.
    std::vector<std::atomic<int>> parts(8 * 40);
    std::atomic<int> helped{0};
    auto r = server::run_items_in_pool_with_help(
        8, 8, [&](std::size_t i, server::PoolHelp& help) -> std::expected<void, std::string> {
            EXPECT_EQ(help.workers(), 8u);
            EXPECT_LT(help.items_left(), 8u);
            // Item 0 has no parts: its worker is free to help at once.
            if (i == 0) return {};
            const auto me = std::this_thread::get_id();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            help.run_parts(40, [&](std::size_t p) {
                parts[i * 40 + p].fetch_add(1);
                if (std::this_thread::get_id() != me) helped++;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            });
            return {};
        });
    ASSERT_TRUE(r);
    // Item 0 runs no parts, so its 40 slots stay 0. Every other slot is hit exactly once.
    for (std::size_t p = 0; p < parts.size(); ++p) EXPECT_EQ(parts[p].load(), p < 40 ? 0 : 1);
    // At least one part ran on a thread other than its item's worker, which shows the help took
    // place.
    EXPECT_GT(helped.load(), 0);

    auto failed = server::run_items_in_pool_with_help(
        3, 3, [&](std::size_t i, server::PoolHelp& help) -> std::expected<void, std::string> {
            try {
                help.run_parts(10, [&](std::size_t p) {
                    // This part's exception comes back out of run_parts in item 1 and is caught
                    // there, turning it into that item's error.
                    if (i == 1 && p == 4) throw std::runtime_error("part four");
                });
            } catch (const std::runtime_error& e) {
                return std::unexpected(std::string(e.what()));
            }
            return {};
        });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "part four");
}

TEST(FramePool, PoolSizeRules) {
    // Cleared first so that the checks with no explicit count fall back to the CPU count.
    unsetenv("QUILLSPAR_THREADS");
    std::size_t cpus = std::max(1u, std::thread::hardware_concurrency());
    EXPECT_EQ(server::render_pool_size(3), 3u);
    EXPECT_EQ(server::render_pool_size(0), cpus);
    EXPECT_EQ(server::render_pool_size(std::nullopt), cpus);
    // An explicit count is capped at 65535. A count of 0 or none means the CPU count, which is at
    // least 1.
    EXPECT_EQ(server::render_pool_size(100000), 65535u);
    struct Case { const char* env; std::size_t expect; };
    // The variable applies only when no count is given. "+6" parses as 6, zero, negative or
    // non-numeric values fall back to the CPU count, and large values are capped. An explicit 2
    // always wins.
    for (auto c : {Case{"5", 5}, Case{"+6", 6}, Case{"0", cpus}, Case{"-2", cpus}, Case{"x", cpus}, Case{"999999", 65535}}) {
        setenv("QUILLSPAR_THREADS", c.env, 1);
        EXPECT_EQ(server::render_pool_size(std::nullopt), c.expect) << c.env;
        EXPECT_EQ(server::render_pool_size(2), 2u);
    }
    unsetenv("QUILLSPAR_THREADS");
}

}  // namespace

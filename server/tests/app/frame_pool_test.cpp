#include "server/frame_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace {

TEST(FramePool, RunsEveryItemOnce) {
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
    auto r = server::run_items_in_pool(1, 1000, [&](std::size_t i) -> std::expected<void, std::string> {
        ran++;
        if (i == 5) return std::unexpected("bad");
        return {};
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(ran.load(), 6);
}

TEST(FramePool, PoolSizeRules) {
    unsetenv("QUILLSPAR_THREADS");
    std::size_t cpus = std::max(1u, std::thread::hardware_concurrency());
    EXPECT_EQ(server::render_pool_size(3), 3u);
    EXPECT_EQ(server::render_pool_size(0), cpus);
    EXPECT_EQ(server::render_pool_size(std::nullopt), cpus);
    EXPECT_EQ(server::render_pool_size(100000), 65535u);
    struct Case { const char* env; std::size_t expect; };
    for (auto c : {Case{"5", 5}, Case{"+6", 6}, Case{"0", cpus}, Case{"-2", cpus}, Case{"x", cpus}, Case{"999999", 65535}}) {
        setenv("QUILLSPAR_THREADS", c.env, 1);
        EXPECT_EQ(server::render_pool_size(std::nullopt), c.expect) << c.env;
        EXPECT_EQ(server::render_pool_size(2), 2u);
    }
    unsetenv("QUILLSPAR_THREADS");
}

}  // namespace

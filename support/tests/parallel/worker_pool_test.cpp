#include <sched.h>

// The worker pools: one item-run contract over the batch pool of a run and
// the process-wide shared pool, then what each adds.

#include "support/parallel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using support::PoolItem;
using support::Result;

// Polls `done` for up to ten seconds.
bool eventually(const std::function<bool()>& done) {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
        if (done()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return done();
}

struct Pool {
    const char* name;
    std::function<Result<void>(std::size_t count, const PoolItem& item)> run;
};

void PrintTo(const Pool& pool, std::ostream* os) { *os << pool.name; }

const Pool kPools[] = {
    {"BatchOfOne", [](std::size_t n, const PoolItem& item) { return support::run_items_in_pool(1, n, item); }},
    {"BatchOfFour", [](std::size_t n, const PoolItem& item) { return support::run_items_in_pool(4, n, item); }},
    {"BatchOfSixteen", [](std::size_t n, const PoolItem& item) { return support::run_items_in_pool(16, n, item); }},
    {"Shared", support::run_items_in_shared_pool},
};

class ItemRun : public testing::TestWithParam<Pool> {};

TEST_P(ItemRun, RunsEveryItemOnce) {
    for (std::size_t count : {0u, 1u, 7u, 1000u}) {
        std::vector<std::atomic<int>> seen(count);
        auto r = GetParam().run(count, [&](std::size_t i) -> Result<void> {
            seen[i].fetch_add(1);
            return {};
        });
        ASSERT_TRUE(r) << count;
        for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(seen[i].load(), 1) << i;
    }
}

// A failing or throwing item, and which one is reported. Items `slow` are
// held back so that the later item in the list fails first in time; the
// others take a little while, so that a run that went on after a failure
// would show.
TEST_P(ItemRun, TheEarliestFailureInListOrderReachesTheCaller) {
    enum class Kind { Error, Throw, ThrowOther };
    struct Failing {
        std::size_t index;
        Kind kind;
        bool slow;
    };
    struct Case {
        const char* name;
        std::vector<Failing> failing;
        Kind expect;
        std::string text;
    };
    const Case cases[] = {
        {"AnError", {{5, Kind::Error, false}}, Kind::Error, "item 5"},
        {"TwoErrors", {{3, Kind::Error, true}, {7, Kind::Error, false}}, Kind::Error, "item 3"},
        {"AnException", {{10, Kind::Throw, false}}, Kind::Throw, "item 10"},
        {"AnErrorBeforeAnException", {{3, Kind::Error, true}, {8, Kind::Throw, false}}, Kind::Error, "item 3"},
        {"AnExceptionBeforeAnError", {{3, Kind::Throw, true}, {8, Kind::Error, false}}, Kind::Throw, "item 3"},
        {"TwoExceptions", {{2, Kind::Throw, true}, {9, Kind::Throw, false}}, Kind::Throw, "item 2"},
        {"NotAStandardException", {{4, Kind::ThrowOther, false}}, Kind::ThrowOther, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < 5; ++round) {
            std::atomic<std::size_t> ran{0};
            auto item = [&](std::size_t i) -> Result<void> {
                ran.fetch_add(1);
                for (const Failing& f : c.failing) {
                    if (f.index != i) continue;
                    if (f.slow) std::this_thread::sleep_for(2ms);
                    const std::string text = "item " + std::to_string(i);
                    if (f.kind == Kind::Error) return std::unexpected(text);
                    if (f.kind == Kind::Throw) throw std::runtime_error(text);
                    throw 42;
                }
                std::this_thread::sleep_for(100us);
                return {};
            };
            const std::size_t count = 20000;
            try {
                auto r = GetParam().run(count, item);
                ASSERT_FALSE(r);
                EXPECT_EQ(c.expect, Kind::Error);
                EXPECT_EQ(r.error(), c.text);
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(c.expect, Kind::Throw);
                EXPECT_EQ(e.what(), c.text);
            } catch (int) {
                EXPECT_EQ(c.expect, Kind::ThrowOther);
            }
            // No new item starts after a failure.
            EXPECT_LT(ran.load(), count);
        }
    }
    // The pool is still whole afterwards.
    std::atomic<int> ran{0};
    EXPECT_TRUE(GetParam().run(10, [&](std::size_t) -> Result<void> {
        ran++;
        return {};
    }));
    EXPECT_EQ(ran.load(), 10);
}

INSTANTIATE_TEST_SUITE_P(Pools, ItemRun, testing::ValuesIn(kPools),
                         [](const testing::TestParamInfo<Pool>& p) { return std::string(p.param.name); });

TEST(BatchPool, OneWorkerStopsRightAfterTheFailure) {
    std::atomic<int> ran{0};
    auto r = support::run_items_in_pool(1, 1000, [&](std::size_t i) -> Result<void> {
        ran++;
        if (i == 5) return std::unexpected("bad");
        return {};
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(ran.load(), 6);
}

TEST(BatchPool, HasExactlyItsThreadsAndNoMoreThanItems) {
    struct Case {
        std::size_t workers, count, threads;
    };
    for (const Case c : {Case{4, 100, 4}, Case{8, 3, 3}, Case{0, 5, 1}, Case{1, 5, 1}, Case{2, 1, 1}}) {
        std::mutex m;
        std::set<std::thread::id> ids;
        std::atomic<std::size_t> arrived{0};
        auto r = support::run_items_in_pool_with_help(c.workers, c.count, [&](std::size_t, support::PoolHelp& help) -> Result<void> {
            EXPECT_EQ(help.workers(), c.threads);
            // The first items wait for each other: every thread takes one.
            if (arrived.fetch_add(1) < c.threads) eventually([&] { return arrived.load() >= c.threads; });
            std::lock_guard lock(m);
            ids.insert(std::this_thread::get_id());
            return {};
        });
        ASSERT_TRUE(r);
        EXPECT_EQ(ids.size(), c.threads) << c.workers << " workers, " << c.count << " items";
        // One worker is the calling thread itself: nothing is handed to another.
        EXPECT_EQ(ids.contains(std::this_thread::get_id()), c.threads == 1) << c.workers << " workers, " << c.count << " items";
    }
}

// Where no other thread could take a part, the parts run on the thread that
// asks, in order, without handing anything to another thread: the items of
// a run of one worker, and a worker of a pool of one.
TEST(BatchPool, PartsStayOnTheirThreadWhereNoOtherCanHelp) {
    struct Case {
        const char* run;
        std::function<void(const std::function<void(support::PoolHelp*, support::WorkerPool*)>&)> items;
    };
    auto one = support::WorkerPool::start(1);
    ASSERT_TRUE(one);
    const Case cases[] = {
        {"a batch run of one worker",
         [](const auto& item) {
             ASSERT_TRUE(support::run_items_in_pool_with_help(1, 3, [&](std::size_t, support::PoolHelp& help) -> Result<void> {
                 item(&help, nullptr);
                 return {};
             }));
         }},
        {"an item of a pool of one",
         [&](const auto& item) {
             ASSERT_TRUE((*one)->run_items(3, [&](std::size_t) -> Result<void> {
                 item(nullptr, one->get());
                 return {};
             }));
         }},
    };
    for (const auto& c : cases) {
        std::mutex m;
        c.items([&](support::PoolHelp* help, support::WorkerPool* pool) {
            const auto self = std::this_thread::get_id();
            std::vector<std::size_t> order;
            const auto part = [&](std::size_t i) {
                std::lock_guard lock(m);
                EXPECT_EQ(std::this_thread::get_id(), self) << c.run;
                order.push_back(i);
            };
            if (help) help->run_parts(5, part);
            else pool->run_parts(5, part);
            EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3, 4})) << c.run;
        });
    }
    // A part that raises still stops the rest and reaches the caller.
    std::atomic<int> ran{0};
    EXPECT_THROW(support::run_items_in_pool_with_help(1, 2, [&](std::size_t, support::PoolHelp& help) -> Result<void> {
        help.run_parts(4, [&](std::size_t i) {
            ran++;
            if (i == 1) throw std::runtime_error("part");
        });
        return {};
    }), std::runtime_error);
    EXPECT_EQ(ran.load(), 2);
}

TEST(BatchPool, ItemsLeftCountsTheItemsNotYetTaken) {
    std::vector<std::size_t> left;
    auto r = support::run_items_in_pool_with_help(1, 4, [&](std::size_t, support::PoolHelp& help) -> Result<void> {
        left.push_back(help.items_left());
        return {};
    });
    ASSERT_TRUE(r);
    EXPECT_EQ(left, (std::vector<std::size_t>{3, 2, 1, 0}));
}

// Every part of every item runs once, and a part's exception reaches its item.
TEST(BatchPool, EveryPartOfTheLastItemsRunsOnce) {
    std::vector<std::atomic<int>> parts(8 * 40);
    auto r = support::run_items_in_pool_with_help(8, 8, [&](std::size_t i, support::PoolHelp& help) -> Result<void> {
        if (i == 0) return {};
        help.run_parts(40, [&](std::size_t p) { parts[i * 40 + p].fetch_add(1); });
        return {};
    });
    ASSERT_TRUE(r);
    for (std::size_t p = 0; p < parts.size(); ++p) EXPECT_EQ(parts[p].load(), p < 40 ? 0 : 1) << p;

    auto failed = support::run_items_in_pool_with_help(3, 3, [&](std::size_t i, support::PoolHelp& help) -> Result<void> {
        try {
            help.run_parts(10, [&](std::size_t p) {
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

// A worker out of items takes up parts of an item still running: the
// item's first part waits until another thread has run one of the others,
// which only a helping worker can do.
TEST(BatchPool, IdleWorkersHelpWithTheLastItemsParts) {
    std::atomic<bool> helped{false};
    auto r = support::run_items_in_pool_with_help(2, 2, [&](std::size_t i, support::PoolHelp& help) -> Result<void> {
        if (i == 0) return {};
        const auto me = std::this_thread::get_id();
        help.run_parts(8, [&](std::size_t p) {
            if (std::this_thread::get_id() != me) helped = true;
            else if (p == 0) eventually([&] { return helped.load(); });
        });
        return {};
    });
    ASSERT_TRUE(r);
    EXPECT_TRUE(helped.load());
}

TEST(ThreadCount, CgroupQuotaTexts) {
    struct Case {
        const char* text;
        std::size_t processors;
    };
    for (auto c : {Case{"max 100000\n", 0}, Case{"200000 100000\n", 2}, Case{"150000 100000", 2},
                   Case{"50000 100000\n", 1}, Case{"1600000 100000\n", 16}, Case{"", 0}, Case{"100000", 0},
                   Case{"0 100000", 0}, Case{"x 100000", 0}, Case{"100000 0", 0}})
        EXPECT_EQ(support::cpu_quota_processors(c.text), c.processors) << '"' << c.text << '"';
}

TEST(ThreadCount, FollowsTheAffinityMask) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    int first = 0;
    while (!CPU_ISSET(first, &allowed)) ++first;
    // A thread bound to one processor of a many-processor host sees one.
    std::size_t seen = 0;
    std::thread bound([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        if (sched_setaffinity(0, sizeof one, &one) == 0) seen = support::usable_processors();
    });
    bound.join();
    EXPECT_EQ(seen, 1u);
}

TEST(ThreadCount, Rules) {
    unsetenv("QUILLSPAR_THREADS");
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    // The processors this process may use, never more than the host has.
    const std::size_t cpus = support::cpu_count();
    EXPECT_LE(cpus, static_cast<std::size_t>(CPU_COUNT(&allowed)));
    EXPECT_LE(cpus, std::max(1u, std::thread::hardware_concurrency()));
    EXPECT_EQ(support::thread_count(3), 3u);
    EXPECT_EQ(support::thread_count(0), cpus);
    EXPECT_EQ(support::thread_count(std::nullopt), cpus);
    EXPECT_EQ(support::thread_count(100000), 65535u);
    struct Case {
        const char* env;
        std::size_t expect;
    };
    for (auto c : {Case{"5", 5}, Case{"+6", 6}, Case{"0", cpus}, Case{"-2", cpus}, Case{"x", cpus}, Case{"", cpus},
                   Case{"+", cpus}, Case{"7 ", cpus}, Case{"999999", 65535}, Case{"99999999999999999999999", cpus}}) {
        setenv("QUILLSPAR_THREADS", c.env, 1);
        EXPECT_EQ(support::thread_count(std::nullopt), c.expect) << '"' << c.env << '"';
        EXPECT_EQ(support::thread_count(2), 2u);
    }
    unsetenv("QUILLSPAR_THREADS");
}

TEST(SharedPool, ItemsRunInParallelOnKeptThreads) {
    std::mutex m;
    std::set<std::thread::id> first, second;
    const std::size_t size = support::shared_pool_size();
    auto collect = [&](std::set<std::thread::id>& ids) {
        return [&](std::size_t) -> Result<void> {
            std::lock_guard lock(m);
            ids.insert(std::this_thread::get_id());
            return {};
        };
    };
    // Items that wait for each other: as many threads as the pool has.
    std::atomic<std::size_t> arrived{0};
    ASSERT_TRUE(support::run_items_in_shared_pool(size, [&](std::size_t i) -> Result<void> {
        arrived++;
        eventually([&] { return arrived.load() == size; });
        return collect(first)(i);
    }));
    ASSERT_TRUE(support::run_items_in_shared_pool(64, collect(second)));
    EXPECT_EQ(first.size(), size);
    EXPECT_FALSE(first.contains(std::this_thread::get_id()));
    for (auto id : second) EXPECT_TRUE(first.contains(id));
}

TEST(SharedPool, ConcurrentRunsShareThePool) {
    std::vector<std::thread> callers;
    std::atomic<int> ok{0};
    for (int c = 0; c < 6; ++c) {
        callers.emplace_back([&, c] {
            std::atomic<std::size_t> sum{0};
            const std::size_t n = 200 + c;
            auto r = support::run_items_in_shared_pool(n, [&](std::size_t i) -> Result<void> {
                sum.fetch_add(i);
                return {};
            });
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
    std::atomic<std::size_t> holding{0};
    std::thread hold([&] {
        auto r = support::run_items_in_shared_pool(support::shared_pool_size(), [&](std::size_t) -> Result<void> {
            holding.fetch_add(1);
            while (!release.load()) std::this_thread::sleep_for(1ms);
            return {};
        });
        EXPECT_TRUE(r);
    });
    ASSERT_TRUE(eventually([&] { return holding.load() == support::shared_pool_size(); }));
    EXPECT_EQ(support::shared_pool_idle(), 0u);
    for (bool busy : {true, false}) {
        if (!busy) {
            release.store(true);
            hold.join();
        }
        for (std::size_t count : {0u, 1u, 5u, 300u}) {
            std::vector<std::atomic<int>> seen(count);
            support::run_parts_in_shared_pool(count, [&](std::size_t i) { seen[i].fetch_add(1); });
            for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(seen[i].load(), 1) << count << " parts, busy " << busy;
        }
    }
    ASSERT_TRUE(eventually([&] { return support::shared_pool_idle() == support::shared_pool_size(); }));
}

TEST(SharedPoolParts, PartsTakeNoMoreThreadsThanAllowed) {
    // Each part waits a little, so that idle workers would join if they may.
    for (std::size_t most : {1u, 2u, 3u}) {
        std::atomic<std::size_t> now{0}, peak{0};
        std::mutex mutex;
        std::set<std::thread::id> threads;
        support::shared_pool().run_parts(
            24,
            [&](std::size_t) {
                const std::size_t n = now.fetch_add(1) + 1;
                for (std::size_t p = peak.load(); n > p && !peak.compare_exchange_weak(p, n);) {}
                {
                    std::lock_guard lock(mutex);
                    threads.insert(std::this_thread::get_id());
                }
                std::this_thread::sleep_for(5ms);
                now.fetch_sub(1);
            },
            most);
        EXPECT_LE(peak.load(), most) << most;
        EXPECT_LE(threads.size(), most) << most;
        if (most > 1 && support::shared_pool_size() > 1) {
            EXPECT_GE(threads.size(), 2u) << most;
        }
    }
}

TEST(SharedPoolParts, AnExceptionOfAPartReachesTheCallerAfterTheOthers) {
    std::atomic<int> running{0}, ran{0};
    EXPECT_THROW(support::run_parts_in_shared_pool(40,
                                                   [&](std::size_t i) {
                                                       running++;
                                                       if (i == 7) {
                                                           running--;
                                                           throw std::runtime_error("part 7");
                                                       }
                                                       std::this_thread::sleep_for(200us);
                                                       ran++;
                                                       running--;
                                                   }),
                 std::runtime_error);
    EXPECT_EQ(running.load(), 0);  // nothing still runs after the caller returned
    EXPECT_LT(ran.load(), 40);
}

// Items of the shared pool may share their work through it: a worker that
// runs parts takes part itself, so this ends while every worker is inside.
TEST(SharedPoolParts, ItemsOfThePoolMayRunPartsOnIt) {
    const std::size_t size = support::shared_pool_size();
    std::vector<std::atomic<int>> parts(size * 50);
    std::atomic<std::size_t> arrived{0};
    auto r = support::run_items_in_shared_pool(size, [&](std::size_t i) -> Result<void> {
        arrived++;
        eventually([&] { return arrived.load() == size; });
        support::run_parts_in_shared_pool(50, [&](std::size_t p) { parts[i * 50 + p]++; });
        return {};
    });
    ASSERT_TRUE(r);
    for (auto& p : parts) EXPECT_EQ(p.load(), 1);
}

// An item that waits on a run of its own pool could leave no worker to
// take that run's items: it is refused, not left to deadlock.
TEST(SharedPoolDeathTest, AnItemWaitingOnItsOwnPoolIsRefused) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH((void)support::run_items_in_shared_pool(1,
                                                         [](std::size_t) {
                                                             return support::run_items_in_shared_pool(
                                                                 1, [](std::size_t) -> Result<void> { return {}; });
                                                         }),
                 "waits on a run of its own pool");
}

}  // namespace

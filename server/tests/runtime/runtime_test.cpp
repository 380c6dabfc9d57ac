// The runtime's one rule for a job that throws, through each way a job runs.
#include "server/runtime.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>

#include <boost/asio/awaitable.hpp>

// g++ 12's false warning on coroutine frames (see the guide).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace asio = boost::asio;

using Outcome = server::JobOutcome<int>;

// A job that ends as `how` says: "value", "error" (a std::exception) or "other".
int job(const std::string& how) {
    if (how == "error") throw std::runtime_error("boom");
    if (how == "other") throw 7;
    return 42;
}

asio::awaitable<int> job_coroutine(std::string how) { co_return job(how); }

// The job awaited through one of the coroutine entry points. Jobs are named
// before co_await (g++ 12; see the guide).
asio::awaitable<Outcome> awaited(server::Runtime& rt, std::string way, std::string how) {
    auto fn = [how] { return job(how); };
    if (way == "file_step") co_return co_await rt.file_step(std::move(fn));
    if (way == "render_job") co_return co_await rt.render_job(std::move(fn));
    auto task = job_coroutine(how);
    co_return co_await server::contain(std::move(task));
}

TEST(Runtime, AThrowingJobBecomesAPanicHoweverItRuns) {
    server::Runtime rt;
    for (const std::string way : {"run_batch_step", "file_step", "render_job", "contain"}) {
        for (const std::string how : {"value", "error", "other"}) {
            SCOPED_TRACE(way + " " + how);
            const Outcome outcome = way == "run_batch_step" ? rt.run_batch_step([&] { return job(how); })
                                                            : rt.run_until_done(awaited(rt, way, how));
            if (how == "value") {
                ASSERT_EQ(outcome.index(), 0u);
                EXPECT_EQ(std::get<0>(outcome), 42);
                continue;
            }
            ASSERT_EQ(outcome.index(), 1u);
            const std::string text = std::get<1>(outcome).describe();
            if (how == "error") {
                EXPECT_TRUE(std::regex_match(text, std::regex(R"(task \d+ panicked with message "boom")"))) << text;
            } else {
                EXPECT_TRUE(std::regex_match(text, std::regex(R"(task \d+ panicked)"))) << text;
            }
        }
    }
}

// Every job takes a task id of its own.
TEST(Runtime, PanicsNameTheirOwnTasks) {
    server::Runtime rt;
    const auto id = [&] { return std::get<1>(rt.run_batch_step([] { return job("other"); })).task_id; };
    const std::uint64_t first = id();
    EXPECT_LT(first, id());
}

}  // namespace

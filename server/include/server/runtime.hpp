#pragma once
// The asynchronous runtime of the program: an I/O context served by worker
// threads, a blocking pool for file steps (and a batch command's steps) and
// a render pool for render jobs.

#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

#include <utility>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

namespace server {

// What a job of the runtime that ends with an exception instead of a result
// becomes, however it ran (run_batch_step, file_step, render_job, contain):
// a JobPanic, the way a failed task is reported, never an exception that
// leaves the thread.
struct JobPanic {
    std::uint64_t task_id = 0;
    std::optional<std::string> message;
    // "task {} panicked with message {}" / "task {} panicked"
    std::string describe() const;
    // The panic of the exception being handled; called inside a catch block.
    static JobPanic of_current_exception(std::uint64_t task_id);
};

template <typename R>
using JobOutcome = std::variant<R, JobPanic>;

// fn(), or its panic as task `id`.
template <typename F>
JobOutcome<std::invoke_result_t<F>> run_contained(std::uint64_t id, F& fn) {
    try {
        return JobOutcome<std::invoke_result_t<F>>(std::in_place_index<0>, fn());
    } catch (...) {
        return JobPanic::of_current_exception(id);
    }
}

class Runtime {
public:
    Runtime();
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::io_context& io() { return io_; }

    // A step of a batch command (render-png, render-video, render-pdf), called
    // from the main thread: `step` runs on the blocking pool and the caller
    // waits for it. The batch commands run every step of theirs this way, the
    // project server not running beside them: render-png and render-video
    // hand their frames on to a pool of exactly `-t N` threads built for the
    // run (support::run_items_in_pool), render-pdf draws its pages on the
    // blocking thread itself, and render-video's ffmpeg is awaited on the I/O
    // context (run_until_done).
    template <typename F>
    auto run_batch_step(F&& step) -> JobOutcome<std::invoke_result_t<F>>
        requires(!std::is_void_v<std::invoke_result_t<F>>)
    {
        using R = std::invoke_result_t<F>;
        std::uint64_t id = next_task_id();
        std::promise<JobOutcome<R>> done;
        auto result = done.get_future();
        boost::asio::post(blocking_, [&step, &done, id] { done.set_value(run_contained(id, step)); });
        return result.get();
    }

    // A file step of the project server, awaited by a coroutine: `step` runs
    // on the blocking pool while the coroutine is suspended, and it resumes
    // on its own executor. File steps are short system calls that a user's
    // save or listing waits for (GET /ls, the file routes, a run's folder and
    // tree file, the exports' folders and reads); nothing renders here.
    template <typename F>
    auto file_step(F step) -> boost::asio::awaitable<JobOutcome<std::invoke_result_t<F>>>
        requires(!std::is_void_v<std::invoke_result_t<F>>)
    {
        return run_on(blocking_, std::move(step));
    }

    // A render job, awaited the same way on the render pool beside the
    // blocking one: previews, trees and exports draw for as long as they take
    // without holding a thread that a file step needs. Its threads start with
    // the first job: a batch command never asks for them.
    template <typename F>
    auto render_job(F job) -> boost::asio::awaitable<JobOutcome<std::invoke_result_t<F>>>
        requires(!std::is_void_v<std::invoke_result_t<F>>)
    {
        return run_on(render_pool(), std::move(job));
    }

    // Runs a coroutine on a strand of the I/O context and waits for its
    // result, for a caller outside the runtime (a batch command on the main thread).
    template <typename T>
    T run_until_done(boost::asio::awaitable<T> task) {
        auto result = boost::asio::co_spawn(boost::asio::make_strand(io_), std::move(task), boost::asio::use_future);
        return result.get();
    }

    static std::uint64_t next_task_id();

private:
    template <typename F>
    auto run_on(boost::asio::thread_pool& pool, F fn) -> boost::asio::awaitable<JobOutcome<std::invoke_result_t<F>>> {
        using Outcome = JobOutcome<std::invoke_result_t<F>>;
        return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(Outcome)>(
            [&pool, fn = std::move(fn)](auto handler) mutable {
                std::uint64_t id = next_task_id();
                boost::asio::post(pool, [fn = std::move(fn), handler = std::move(handler), id]() mutable {
                    Outcome outcome = run_contained(id, fn);
                    auto ex = boost::asio::get_associated_executor(handler);
                    boost::asio::post(ex, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
                        handler(std::move(outcome));
                    });
                });
            },
            boost::asio::use_awaitable);
    }

    boost::asio::io_context io_;
    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::vector<std::thread> workers_;
    boost::asio::thread_pool& render_pool();

    boost::asio::thread_pool blocking_;
    std::once_flag rendering_started_;
    std::optional<boost::asio::thread_pool> rendering_;
};

// Awaits `task` on the I/O context, under the same rule as a job of the pools.
template <typename T>
boost::asio::awaitable<JobOutcome<T>> contain(boost::asio::awaitable<T> task) {
    const std::uint64_t id = Runtime::next_task_id();
    std::optional<JobPanic> panic;
    try {
        co_return JobOutcome<T>(std::in_place_index<0>, co_await std::move(task));
    } catch (...) {
        panic = JobPanic::of_current_exception(id);
    }
    co_return std::move(*panic);
}

// Quoted, escaped form of a text, as a failed task's message is shown.
std::string debug_quote(std::string_view text);

}  // namespace server

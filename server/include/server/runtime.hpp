#pragma once
// The asynchronous runtime of the program: an I/O context served by worker
// threads, a pool for blocking file work and one for render jobs.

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

// A blocking job that ended with an exception instead of a result.
struct JobPanic {
    std::uint64_t task_id = 0;
    std::optional<std::string> message;
    // "task {} panicked with message {}" / "task {} panicked"
    std::string describe() const;
};

class Runtime {
public:
    Runtime();
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::io_context& io() { return io_; }

    // Runs `fn` on the blocking pool and waits for it. An exception escaping
    // `fn` becomes a JobPanic, the way a failed task is reported.
    template <typename F>
    auto run_blocking(F&& fn) -> std::variant<std::invoke_result_t<F>, JobPanic>
        requires(!std::is_void_v<std::invoke_result_t<F>>)
    {
        using R = std::invoke_result_t<F>;
        std::uint64_t id = next_task_id();
        std::promise<std::variant<R, JobPanic>> done;
        auto result = done.get_future();
        boost::asio::post(blocking_, [&fn, &done, id] {
            try {
                done.set_value(fn());
            } catch (const std::exception& e) {
                done.set_value(JobPanic{id, std::string(e.what())});
            } catch (...) {
                done.set_value(JobPanic{id, std::nullopt});
            }
        });
        return result.get();
    }

    // The same for a coroutine: `fn` runs on the blocking pool while the
    // coroutine is suspended, and it resumes on its own executor. The pool is
    // for file steps: short system calls that a user's save or listing waits for.
    template <typename F>
    auto blocking(F fn) -> boost::asio::awaitable<std::variant<std::invoke_result_t<F>, JobPanic>>
        requires(!std::is_void_v<std::invoke_result_t<F>>)
    {
        return run_on(blocking_, std::move(fn));
    }

    // The same on the render pool, beside the blocking one: previews, trees
    // and exports draw for as long as they take without holding a thread
    // that a file step needs. Its threads start with the first job: a batch
    // command never asks for them.
    template <typename F>
    auto rendering(F fn) -> boost::asio::awaitable<std::variant<std::invoke_result_t<F>, JobPanic>>
        requires(!std::is_void_v<std::invoke_result_t<F>>)
    {
        return run_on(render_pool(), std::move(fn));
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
    auto run_on(boost::asio::thread_pool& pool, F fn)
        -> boost::asio::awaitable<std::variant<std::invoke_result_t<F>, JobPanic>> {
        using Outcome = std::variant<std::invoke_result_t<F>, JobPanic>;
        return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(Outcome)>(
            [&pool, fn = std::move(fn)](auto handler) mutable {
                std::uint64_t id = next_task_id();
                boost::asio::post(pool, [fn = std::move(fn), handler = std::move(handler), id]() mutable {
                    auto outcome = [&]() -> Outcome {
                        try {
                            return Outcome(std::in_place_index<0>, fn());
                        } catch (const std::exception& e) {
                            return JobPanic{id, std::string(e.what())};
                        } catch (...) {
                            return JobPanic{id, std::nullopt};
                        }
                    }();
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

// Awaits `task`; an exception escaping it becomes a JobPanic, as a blocking
// job's does, so work awaited on the I/O context reports failures alike.
template <typename T>
boost::asio::awaitable<std::variant<T, JobPanic>> contain(boost::asio::awaitable<T> task) {
    const std::uint64_t id = Runtime::next_task_id();
    std::optional<JobPanic> panic;
    try {
        co_return std::variant<T, JobPanic>(std::in_place_index<0>, co_await std::move(task));
    } catch (const std::exception& e) {
        panic = JobPanic{id, std::string(e.what())};
    } catch (...) {
        panic = JobPanic{id, std::nullopt};
    }
    co_return std::move(*panic);
}

// Quoted, escaped form of a text, as a failed task's message is shown.
std::string debug_quote(std::string_view text);

}  // namespace server

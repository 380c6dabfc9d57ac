/*
 * Holds an asio io_context run by one thread per CPU, a blocking pool of at least four threads,
 * and a render pool made on first use. JobPanic turns an escaped exception into a message naming
 * its task.
 */
#include "server/runtime.hpp"

#include <atomic>
#include <fmt/format.h>

#include "support/parallel.hpp"
#include "support/utf8.hpp"

namespace server {

std::string debug_quote(std::string_view text) { return "\"" + support::escape_control_characters(text, true) + "\""; }

std::string JobPanic::describe() const {
    if (message) return fmt::format("task {} panicked with message {}", task_id, debug_quote(*message));
    return fmt::format("task {} panicked", task_id);
}

JobPanic JobPanic::of_current_exception(std::uint64_t task_id) {
    try {
        // Rethrows the exception being handled, so this must be called inside a catch block; with
        // none active, std::terminate runs.
        throw;
    } catch (const std::exception& e) {
        return JobPanic{task_id, std::string(e.what())};
    } catch (...) {
        return JobPanic{task_id, std::nullopt};
    }
}

std::uint64_t Runtime::next_task_id() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1);
}

Runtime::Runtime()
    : work_(std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
          io_.get_executor())),
      blocking_(std::max<std::size_t>(4, support::cpu_count())) {
    for (std::size_t i = 0; i < support::cpu_count(); ++i) workers_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
    // The work guard goes first so that run() may return, and stop drops pending handlers before
    // the threads are joined.
    work_.reset();
    io_.stop();
    for (auto& t : workers_) t.join();
    blocking_.join();
    if (rendering_) rendering_->join();
}

boost::asio::thread_pool& Runtime::render_pool() {
    // call_once builds the pool a single time even when several threads ask at once.
    std::call_once(rendering_started_, [this] { rendering_.emplace(std::max<std::size_t>(4, support::cpu_count())); });
    return *rendering_;
}

}  // namespace server

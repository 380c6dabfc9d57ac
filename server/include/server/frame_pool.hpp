#pragma once
// The worker pool of one batch render: exactly N threads that share a frame
// list, stop early once a frame fails, and report the first failure in list order.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "support/result.hpp"

namespace server {

// The worker count of a render job: `threads` when above 0, otherwise the
// environment's QUILLSPAR_THREADS when it is a decimal integer above 0,
// otherwise the number of logical processors; at most 65535.
std::size_t render_pool_size(std::optional<std::size_t> threads);

// Runs `item(i)` for every i in 0..count on `workers` threads. After the first
// failure no new item starts; the result is the error of the earliest failed
// item (in list order) among those that ran.
std::expected<void, std::string> run_items_in_pool(std::size_t workers, std::size_t count,
                                                   const std::function<std::expected<void, std::string>(std::size_t)>& item);

// What an item may ask of the pool: workers that have run out of items help
// with the parts of the items still running, so the last items of a list are
// not left to one thread each.
class PoolHelp {
public:
    virtual ~PoolHelp() = default;
    // Items no worker has taken yet.
    virtual std::size_t items_left() const = 0;
    // The pool's worker count.
    virtual std::size_t workers() const = 0;
    // Runs part(0) .. part(n - 1) on this thread and on idle workers and
    // returns when all have run. The first exception a part raises is raised
    // here once all have run.
    virtual void run_parts(std::size_t n, const std::function<void(std::size_t)>& part) = 0;
};

// run_items_in_pool whose items can share their work through `PoolHelp`.
std::expected<void, std::string> run_items_in_pool_with_help(
    std::size_t workers, std::size_t count,
    const std::function<std::expected<void, std::string>(std::size_t, PoolHelp&)>& item);

}  // namespace server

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

}  // namespace server

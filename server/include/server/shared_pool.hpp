#pragma once
// The process-wide data-parallel pool of the project server and its exports:
// a fixed set of threads made on first use and kept until the process ends.
// Several runs may use it at once; each takes its items in index order from
// its own atomic cursor, stops starting items after its first failure, and
// reports the failure of the earliest item among those that ran.

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

namespace server {

using PoolItem = std::function<std::expected<void, std::string>(std::size_t)>;

// Runs `item(i)` for every i in 0..count on the shared pool and waits for
// them. An exception escaping an item stops the run and is rethrown here,
// as a failure of the waiting job.
std::expected<void, std::string> run_items_in_shared_pool(std::size_t count, const PoolItem& item);

// Runs part(0) .. part(n - 1) on the calling thread and on the workers of
// the shared pool that are idle meanwhile, and returns when all have run:
// the parts of one frame, drawn sooner while the pool has spare threads and
// never later than on the caller alone. The first exception of a part is
// raised here once the parts have ended.
void run_parts_in_shared_pool(std::size_t count, const std::function<void(std::size_t)>& part);

// The workers of the shared pool not taken by a run at this moment.
std::size_t shared_pool_idle();

// The bands to draw a frame of `rows` rows in through run_parts_in_shared_pool
// at this moment: one band per thread that can take part (the idle workers
// and the caller), at least 32 rows a band; 1 (whole) when no worker is idle.
std::size_t shared_pool_bands(double rows);

// The number of threads of the shared pool (QUILLSPAR_THREADS when set, else
// the number of logical processors).
std::size_t shared_pool_size();

}  // namespace server

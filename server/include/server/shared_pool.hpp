#pragma once
// The process-wide data-parallel pool, as the project server and its exports
// name it: the shared pool of the parallel layer (support/parallel.hpp).

#include "support/parallel.hpp"

namespace server {

using support::PoolItem;
using support::run_items_in_shared_pool;
using support::run_parts_in_shared_pool;
using support::shared_pool_idle;
using support::shared_pool_size;

}  // namespace server

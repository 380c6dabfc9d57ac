#include "server/heap_settings.hpp"

#include <malloc.h>

namespace server {

void use_long_running_heap() {
    // Fixed values: the allocator's own raising of them is then off.
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 2 << 20);
    ::mallopt(M_ARENA_MAX, 8);
}

void use_batch_render_heap() {
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
    ::mallopt(M_TOP_PAD, 64 << 20);
}

}  // namespace server

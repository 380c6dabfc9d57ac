#pragma once

namespace server {

// For the processes that live long and draw frames on demand (the project
// server, the player): blocks up to 1 MiB come from the heaps, larger ones
// (frames) are mapped from the system and handed back when freed, so an idle
// process shrinks back; freed memory at the top of a thread's heap is kept
// up to 2 MiB instead of being handed back at once, since each preview reply
// frees a few hundred KiB and faulting those pages in again on the next
// request costs more than encoding them. The heaps are at most eight, shared
// by the threads, so what they keep does not grow with the processors (the
// allocator's own limit is eight per processor). Batch commands keep the
// allocator's own settings, which reuse their frames' memory from one frame
// to the next.
void use_long_running_heap();

}  // namespace server

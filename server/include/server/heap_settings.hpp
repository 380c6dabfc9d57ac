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
// allocator's own limit is eight per processor).
void use_long_running_heap();

// For the commands that draw a run of frames and exit (render-png,
// render-video), where every drawing thread works at once: blocks up to
// 32 MiB (the surfaces librsvg and cairo make for each paint) come from the
// heaps from the first frame on and are reused, not mapped and unmapped per
// paint; and a thread's heap is made writable 64 MiB at a time, as its text
// layouts and recordings grow, not a page at a time. Each unmapping and
// each such step takes the process's address-space lock for writing, which
// stalls the page faults of every other drawing thread (and an unmapping
// flushes the TLB of every processor the process runs on). What a heap keeps
// free at its top is handed back past 64 MiB.
void use_batch_render_heap();

}  // namespace server

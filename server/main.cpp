#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include <malloc.h>

#include "server/dispatch.hpp"
#include "server/error_line.hpp"
#include "support/interrupts.hpp"

int main(int argc, char** argv) {
    // Blocks up to 1 MiB come from the heaps, and freed memory at the top of
    // a thread's heap is kept up to 2 MiB instead of being handed back at
    // once: each preview reply frees a few hundred KiB, and faulting those
    // pages in again on the next request costs more than encoding them.
    // (Fixed values: the allocator's own raising of them is then off.)
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    mallopt(M_TRIM_THRESHOLD, 2 << 20);
    // Before any thread starts, so that every thread leaves interrupts to the watcher.
    support::interrupts::install_interrupt_watcher();
    std::unique_ptr<server::Runtime> runtime;
    try {
        runtime = std::make_unique<server::Runtime>();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
        return 1;
    }
    int status = 0;
    try {
        status = server::async_main(*runtime, argc, argv);
    } catch (const std::exception& e) {
        server::print_error_line("{}", e.what());
        status = 1;
    }
    std::fflush(stdout);
    // Leave without running static destructors of libraries that may still
    // hold threads (fontconfig, the image cache); everything is flushed.
    support::interrupts::exit_process(status);
}

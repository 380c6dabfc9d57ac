#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include "server/dispatch.hpp"
#include "server/error_line.hpp"
#include "support/interrupts.hpp"

int main(int argc, char** argv) {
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

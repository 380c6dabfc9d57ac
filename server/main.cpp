#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include "server/dispatch.hpp"

int main(int argc, char** argv) {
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
        std::fflush(stdout);
        std::fprintf(stderr, "error: %s\n", e.what());
        status = 1;
    }
    std::fflush(stdout);
    // Leave without running static destructors of libraries that may still
    // hold threads (fontconfig, the image cache); everything is flushed.
    std::_Exit(status);
}

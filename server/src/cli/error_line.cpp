#include "server/error_line.hpp"

#include <cstdio>
#include <string>

#include "support/interrupts.hpp"

namespace server {

void print_error_line(const support::MessageText& message) {
    // An interrupted command ends as its signal: its children were killed on purpose.
    if (support::interrupts::interrupt_in_progress()) return;
    std::fflush(stdout);
    const std::string line = "error: " + message.shown() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace server

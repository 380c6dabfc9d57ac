#pragma once
// The `open` command: the project server's start-up and its console banner.

#include <cstdint>
#include <ostream>
#include <string>

#include "server/args.hpp"
#include "server/runtime.hpp"

namespace server {

// Checks and loads the project, enters it, builds the state and the router,
// binds 127.0.0.1:port, prints the banner and serves until the process is
// interrupted. Returns the exit status of a failed start-up.
int run_open(Runtime& runtime, const command::Open& cmd);

// 32 characters from A-Z, a-z and 0-9, from the system's random source.
std::string generate_token();

void print_banner(std::ostream& out, std::uint16_t port, const std::string& token);

}  // namespace server

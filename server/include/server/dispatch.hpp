#pragma once
// The frame in which every command runs: logging, rendering resources,
// command line, then exactly one command.

#include "server/args.hpp"
#include "server/runtime.hpp"

namespace server {

// Runs one parsed command to its end and returns the exit status.
int run_command(Runtime& rt, const Command& command);

// Logging, Resources::init, Args::parse, dispatch; returns the exit status.
int async_main(Runtime& rt, int argc, char** argv);

// The init command on its directory; prints its own lines.
int run_init_command(const command::Init& cmd);

}  // namespace server

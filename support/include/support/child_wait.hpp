#pragma once
// Waiting for a child on an Asio executor without holding a thread: the
// child's pidfd becomes readable when it ends.

#include <utility>  // before Asio: its headers use std::exchange
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "support/process.hpp"

namespace support::process {

// Completes when the child has ended, reaps it and returns how it ended.
// The child must stay alive (not moved) until this completes.
boost::asio::awaitable<ExitStatus> async_wait(Child& child);

// SIGKILL to a process group whose leader may already have been reaped
// (processes it started and that still hold its pipes).
void kill_process_group(pid_t group);

}  // namespace support::process

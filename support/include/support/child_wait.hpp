#pragma once
// A child awaited on an Asio executor without holding a thread: the child's
// pidfd becomes readable when it ends.

#include <utility>  // before Asio: its headers use std::exchange

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "support/process.hpp"

namespace support::process {

// Completes when the child has ended and returns how it ended. The child is
// left unreaped (see Child::poll_end) until wait() or try_wait(), which end
// what is left of its process group. The child must stay alive (not moved)
// until this completes.
boost::asio::awaitable<ExitStatus> async_wait(Child& child);

}  // namespace support::process

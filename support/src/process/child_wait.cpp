/*
 * Waits for a child to end without reaping it and returns the status poll_end reports. With a
 * pidfd the coroutine sleeps until the kernel marks the descriptor readable at the child's exit. A
 * wait that fails for any reason other than interruption, or a pidfd that cannot be opened, falls
 * back to polling every five milliseconds.
 */
#include "support/child_wait.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>


namespace support::process {

boost::asio::awaitable<ExitStatus> async_wait(Child& child) {
    auto executor = co_await boost::asio::this_coro::executor;
    if (auto done = child.poll_end()) co_return *done;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0));
    if (pidfd >= 0) {
        // The stream_descriptor owns the pidfd and closes it when the coroutine leaves this block.
        boost::asio::posix::stream_descriptor watch(executor, pidfd);
        while (true) {
            boost::system::error_code ec;
            co_await watch.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                                      boost::asio::redirect_error(boost::asio::use_awaitable, ec));
            if (auto done = child.poll_end()) co_return *done;
            if (ec && ec != boost::asio::error::interrupted) break;
        }
    }
    // Kernels without pidfds: look again every few milliseconds.
    boost::asio::steady_timer timer(executor);
    while (true) {
        if (auto done = child.poll_end()) co_return *done;
        timer.expires_after(std::chrono::milliseconds(5));
        boost::system::error_code ec;
        co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
}

}  // namespace support::process

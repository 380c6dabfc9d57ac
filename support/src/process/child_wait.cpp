#include <utility>
#include "support/child_wait.hpp"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/interrupts.hpp"

namespace support::process {

std::optional<ExitStatus> Child::try_wait() {
    if (pid_ <= 0 || reaped_) return status_;
    // As wait(): the group leaves the interrupt registry before the id is freed.
    siginfo_t info{};
    int w;
    do {
        w = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (w != 0 && errno == EINTR);
    if (w == 0 && info.si_pid == 0) return std::nullopt;
    interrupts::unregister_child_group(pid_);
    int st = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &st, 0);
    } while (r < 0 && errno == EINTR);
    reaped_ = true;
    if (r == pid_) {
        if (WIFEXITED(st)) status_.code = WEXITSTATUS(st);
        if (WIFSIGNALED(st)) status_.signal = WTERMSIG(st);
    }
    return status_;
}

boost::asio::awaitable<ExitStatus> async_wait(Child& child) {
    auto executor = co_await boost::asio::this_coro::executor;
    if (auto done = child.try_wait()) co_return *done;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0));
    if (pidfd >= 0) {
        boost::asio::posix::stream_descriptor watch(executor, pidfd);
        while (true) {
            boost::system::error_code ec;
            co_await watch.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                                      boost::asio::redirect_error(boost::asio::use_awaitable, ec));
            if (auto done = child.try_wait()) co_return *done;
            if (ec && ec != boost::asio::error::interrupted) break;
        }
    }
    // Kernels without pidfds: look again every few milliseconds.
    boost::asio::steady_timer timer(executor);
    while (true) {
        if (auto done = child.try_wait()) co_return *done;
        timer.expires_after(std::chrono::milliseconds(5));
        boost::system::error_code ec;
        co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
}

void kill_process_group(pid_t group) {
    if (group > 0) ::kill(-group, SIGKILL);
}

}  // namespace support::process

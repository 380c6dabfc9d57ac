#pragma once
// Running a child to its end without holding a thread: its piped streams are
// read as they fill and its end is watched, on an Asio strand.

#include <utility>  // before Asio: its headers use std::exchange
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "support/process.hpp"

namespace support::process {

// Receives the bytes of one piped stream as they are read; an empty view
// marks the end of the stream (the pipe closed by every writer). The pipe is
// not read while the sink is awaited, so a slow sink holds the child up
// instead of filling memory. Returning false stops the reading of that stream.
using StreamSink = std::function<boost::asio::awaitable<bool>(std::string_view)>;

// One started child whose piped streams are read, and whose end is watched,
// by tasks on one strand; every member is called on that strand. The tasks
// hold the object until they end.
class WatchedChild : public std::enable_shared_from_this<WatchedChild> {
public:
    // Takes the child and starts the tasks. `on_change` is called on the
    // strand when the child has ended and when a stream is done.
    static std::shared_ptr<WatchedChild> start(boost::asio::any_io_executor strand, Child child, StreamSink out,
                                               StreamSink err, std::function<void()> on_change);
    ~WatchedChild();
    WatchedChild(const WatchedChild&) = delete;
    WatchedChild& operator=(const WatchedChild&) = delete;

    pid_t pid() const { return pid_; }
    bool ended() const { return ended_; }
    const ExitStatus& status() const { return status_; }  // once ended
    bool streams_done() const;

    // Once the child has ended: processes it started may hold its pipes open
    // still. They get `grace`; then its process group is ended and only what
    // the pipes hold at that moment is read.
    void drain_for(std::chrono::milliseconds grace);
    // Kills the child's process group and stops reading: what the pipes still hold is dropped.
    void kill();
    // Once the child has ended: ends what is left of its process group and reaps it.
    ExitStatus finish();

private:
    struct Parts;
    WatchedChild();
    void changed();

    std::unique_ptr<Parts> parts_;
    Child child_;
    pid_t pid_ = -1;
    bool ended_ = false;
    ExitStatus status_;
};

// How long pipes that processes started by a child still hold open are read
// after the child itself has ended.
inline constexpr std::chrono::milliseconds kOrphanPipeGrace{2000};

struct Output {
    ExitStatus status;
    std::string out;
    std::string err;
};

// What a run keeps of the piped streams: a chatty child must not fill memory.
struct CaptureLimits {
    bool keep_stdout = true;  // false: read and thrown away
    std::size_t stderr_tail = static_cast<std::size_t>(-1);  // only the last bytes are kept
    // Sees every byte of standard error as it is read, whatever the tail keeps.
    std::function<void(std::string_view)> stderr_watch;
};

// Spawns the child on the caller's executor (a strand) and awaits it: the
// piped streams kept as `limits` says, pipes still held by processes it left
// behind read for `grace` after it ended, and its process group ended when
// it is reaped.
boost::asio::awaitable<StepResult<Output>> async_run(const SpawnOptions& options, CaptureLimits limits = {},
                                                 std::chrono::milliseconds grace = kOrphanPipeGrace);

// async_run to its end on an I/O context of its own, blocking the caller.
StepResult<Output> run(const SpawnOptions& options, CaptureLimits limits = {},
                   std::chrono::milliseconds grace = kOrphanPipeGrace);

}  // namespace support::process

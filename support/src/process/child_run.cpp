/*
 * Runs a child process while its stdout and stderr pipes are read on one strand, and reports when
 * the child ends. WatchedChild::start hands each open pipe to a reading coroutine and starts
 * another that awaits the child's exit. Each of these calls changed() when it finishes, which
 * wakes the owner through on_change. Once the child has ended, drain_for gives the pipes a grace
 * period; after it the group is killed and the reads finish with what is already buffered.
 * async_run drives this loop and collects stdout whole and stderr as a bounded tail, and run does
 * the same on a private io_context.
 */
#include "support/child_run.hpp"

#include "support/child_wait.hpp"

#include <array>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

// g++ 12's false warning on coroutine frames (see the guide).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace support::process {

namespace asio = boost::asio;

// Reached through parts_; streams[0] is stdout and streams[1] stderr, in the order start fills
// them.
struct WatchedChild::Parts {
    explicit Parts(asio::any_io_executor ex) : strand(ex), grace(ex) {}
    struct Stream {
        std::optional<asio::posix::stream_descriptor> pipe;
        StreamSink sink;
        bool reading = false;         // a read is pending
        bool stop_when_idle = false;  // end as soon as the pipe has nothing to give right now
        bool cancelled = false;       // the child was killed: drop what is left
        // True from the start for a pipe the child lacks, so streams_done() never waits on it;
        // read_stream sets it again once its pipe is closed.
        bool done = true;
    };
    asio::any_io_executor strand;
    std::array<Stream, 2> streams;
    // Armed by drain_for; changed() cancels it once both streams are done, which ends the grace
    // coroutine before it kills anything.
    asio::steady_timer grace;
    // drain_for starts at most one grace period.
    bool draining = false;
    std::function<void()> on_change;
};

namespace {

// Bytes asked for per read; also the slack Tail allows before it trims.
constexpr std::size_t kReadChunk = 65536;

}  // namespace

WatchedChild::WatchedChild() = default;
WatchedChild::~WatchedChild() = default;

std::shared_ptr<WatchedChild> WatchedChild::start(asio::any_io_executor strand, Child child, StreamSink out,
                                                  StreamSink err, std::function<void()> on_change) {
    std::shared_ptr<WatchedChild> self(new WatchedChild());
    self->parts_ = std::make_unique<Parts>(strand);
    self->parts_->on_change = std::move(on_change);
    self->pid_ = child.pid();
    // Released from the child so that its destructor leaves them open; a negative value means that
    // stream was not piped.
    const int fds[2] = {child.release_stdout(), child.release_stderr()};
    StreamSink sinks[2] = {std::move(out), std::move(err)};
    self->child_ = std::move(child);
    for (int i = 0; i < 2; ++i) {
        if (fds[i] < 0) continue;
        auto& stream = self->parts_->streams[static_cast<std::size_t>(i)];
        stream.pipe.emplace(strand, fds[i]);
        stream.sink = std::move(sinks[i]);
        stream.done = false;
    }
    // Coroutines that take the object by value, so it lives as long as they run.
    auto read_stream = [](std::shared_ptr<WatchedChild> w, std::size_t index) -> asio::awaitable<void> {
        Parts::Stream& s = w->parts_->streams[index];
        std::string buf(kReadChunk, '\0');
        bool at_end = false;
        try {
            while (!s.cancelled) {
                boost::system::error_code ec;
                std::size_t n = 0;
                // After a grace period: non-blocking reads empty what the pipe holds now, and the
                // first would_block ends the stream instead of waiting for writers that may never
                // close.
                if (s.stop_when_idle) {
                    s.pipe->non_blocking(true, ec);
                    n = s.pipe->read_some(asio::buffer(buf), ec);
                    if (ec == asio::error::would_block || ec == asio::error::try_again) break;
                } else {
                    s.reading = true;
                    n = co_await s.pipe->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
                    s.reading = false;
                    // Cancelled by kill() or by the grace period; the loop re-checks `cancelled`,
                    // and after a grace cancel the next pass reads non-blocking.
                    if (ec == asio::error::operation_aborted) continue;
                }
                if (s.cancelled) break;
                if (ec) {
                    at_end = ec == asio::error::eof;
                    break;
                }
                // A sink that returns false stops the reading; with no sink the bytes are read and
                // dropped.
                if (s.sink && !co_await s.sink(std::string_view(buf.data(), n))) break;
            }
            // An empty chunk tells the sink the stream reached its end; it is not sent after a
            // cancel, a sink refusal or a read error other than eof.
            if (at_end && !s.cancelled && s.sink) co_await s.sink(std::string_view());
        } catch (const std::exception&) {
            // A failing sink ends its stream like a read error.
        }
        boost::system::error_code ignored;
        s.pipe->close(ignored);
        // Set only after the pipe is closed, so streams_done() never reports a stream whose
        // descriptor is still open.
        s.done = true;
        w->changed();
    };
    auto watch_end = [](std::shared_ptr<WatchedChild> w) -> asio::awaitable<void> {
        // async_wait only peeks and does not reap, so child_ keeps the group id until finish()
        // reaps it.
        w->status_ = co_await async_wait(w->child_);
        w->ended_ = true;
        w->changed();
    };
    for (std::size_t i = 0; i < 2; ++i)
        if (!self->parts_->streams[i].done) asio::co_spawn(strand, read_stream(self, i), asio::detached);
    asio::co_spawn(strand, watch_end(self), asio::detached);
    return self;
}

bool WatchedChild::streams_done() const { return parts_->streams[0].done && parts_->streams[1].done; }

void WatchedChild::changed() {
    // Nothing is left for the grace period to cut short; cancelling makes end_grace return before
    // it kills anything.
    if (streams_done()) parts_->grace.cancel();
    if (parts_->on_change) parts_->on_change();
}

void WatchedChild::drain_for(std::chrono::milliseconds grace) {
    // A second call, or one after both pipes finished, does nothing.
    if (parts_->draining || streams_done()) return;
    parts_->draining = true;
    parts_->grace.expires_after(grace);
    auto end_grace = [](std::shared_ptr<WatchedChild> w) -> asio::awaitable<void> {
        boost::system::error_code ec;
        co_await w->parts_->grace.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        // ec is set when changed() cancelled the timer; the streams may also have finished just
        // before it fired.
        if (ec || w->streams_done()) co_return;
        // The child is not reaped yet, so its group's id is still its own.
        w->child_.kill();
        for (auto& s : w->parts_->streams) {
            s.stop_when_idle = true;
            boost::system::error_code ignored;
            // Only a pending async read can be cancelled; its loop then sees operation_aborted and
            // switches to non-blocking reads.
            if (s.reading) s.pipe->cancel(ignored);
        }
    };
    asio::co_spawn(parts_->strand, end_grace(shared_from_this()), asio::detached);
}

// Kills the child's group at once and drops all unread output: open streams are marked cancelled,
// so their loops end without the end-of-stream call.
void WatchedChild::kill() {
    child_.kill();
    for (auto& s : parts_->streams) {
        if (s.done) continue;
        s.cancelled = true;
        boost::system::error_code ignored;
        s.pipe->cancel(ignored);
    }
}

// Blocks until the child is reaped; async_run calls it only after ended(), so the wait is short.
ExitStatus WatchedChild::finish() { return child_.wait(); }

namespace {

constexpr std::size_t kWhole = static_cast<std::size_t>(-1);

// The last `keep` bytes of a stream (all of it for kWhole).
class Tail {
public:
    explicit Tail(std::size_t keep) : keep_(keep) {}
    void append(std::string_view bytes) {
        text_.append(bytes);
        // Trimmed in large steps, so a long stream costs linear time.
        if (keep_ != kWhole && text_.size() / 2 > keep_ + kReadChunk) text_.erase(0, text_.size() - keep_);
    }
    // Trims to the last `keep` bytes and leaves the Tail empty.
    std::string take() {
        if (text_.size() > keep_) text_.erase(0, text_.size() - keep_);
        return std::move(text_);
    }

private:
    std::size_t keep_;
    std::string text_;
};

// The sink and async_run share the Tail, so its text can still be taken after the sink is done
// with it.
StreamSink sink_into(std::shared_ptr<Tail> tail) {
    return [tail](std::string_view bytes) -> asio::awaitable<bool> {
        tail->append(bytes);
        co_return true;
    };
}

}  // namespace

// Spawns the child and waits on the current executor until it has ended and both pipes are
// finished; a spawn failure is returned without waiting.
asio::awaitable<StepResult<Output>> async_run(const SpawnOptions& options, CaptureLimits limits,
                                          std::chrono::milliseconds grace) {
    auto ex = co_await asio::this_coro::executor;
    auto child = spawn(options);
    if (!child) co_return std::unexpected(child.error());
    auto out = std::make_shared<Tail>(kWhole);
    auto err = std::make_shared<Tail>(limits.stderr_tail);
    StreamSink out_sink;  // none: read and thrown away
    if (limits.keep_stdout) out_sink = sink_into(out);
    StreamSink err_sink = sink_into(err);
    if (limits.stderr_watch) {
        // The watcher sees each chunk before it is kept; the empty end-of-stream call goes only to
        // the Tail.
        err_sink = [kept = std::move(err_sink), watch = std::move(limits.stderr_watch)](std::string_view bytes) {
            if (!bytes.empty()) watch(bytes);
            return kept(bytes);
        };
    }
    // Woken by cancelling: every change calls on_change, which cancels the pending wait, and the
    // loop re-checks the state.
    auto wake = std::make_shared<asio::steady_timer>(ex);
    auto watched = WatchedChild::start(ex, std::move(*child), std::move(out_sink), std::move(err_sink),
                                       [wake] { wake->cancel(); });
    bool draining = false;
    while (!(watched->ended() && watched->streams_done())) {
        // The child has ended but a pipe is still open, perhaps held by something it left running,
        // so the pipes get `grace` to finish before the group is killed.
        if (watched->ended() && !draining) {
            draining = true;
            watched->drain_for(grace);
            continue;
        }
        // Every change comes from a task on this strand, so none can slip in
        // between the check above and this wait.
        wake->expires_at(asio::steady_timer::time_point::max());
        boost::system::error_code ec;
        co_await wake->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    Output result;
    // The child has already ended, so reaping returns at once.
    result.status = watched->finish();
    result.out = out->take();
    result.err = err->take();
    co_return result;
}

// Blocking form: the private io_context runs until async_run and every coroutine it started have
// finished; get() returns the result or rethrows what escaped the coroutine.
StepResult<Output> run(const SpawnOptions& options, CaptureLimits limits, std::chrono::milliseconds grace) {
    asio::io_context io;
    auto done = asio::co_spawn(io, async_run(options, limits, grace), asio::use_future);
    io.run();
    return done.get();
}

}  // namespace support::process

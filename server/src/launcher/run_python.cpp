#include <utility>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "server/launcher.hpp"
#include "support/child_wait.hpp"
#include "support/file_read.hpp"
#include "support/interrupts.hpp"
#include "support/log.hpp"
#include "support/temp_dir.hpp"
#include "support/utf8.hpp"

// g++ 12 pairs Asio's coroutine-frame allocator with the wrong delete when it
// inlines it into these frames; the allocator and its delete do match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace server {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "server::lancher";

// One pipe of python3 and the task that forwards its lines.
struct Forwarder {
    Forwarder(asio::posix::stream_descriptor p, bool err) : pipe(std::move(p)), is_stderr(err) {}
    asio::posix::stream_descriptor pipe;
    bool is_stderr;
    bool reading = false;         // a read is pending
    bool stop_when_idle = false;  // end as soon as the pipe has nothing to give right now
    bool cancelled = false;       // the run was killed: drop what is left
    bool done = false;
};

// What the run shares with the tasks it starts; all of them run on the run's strand.
struct RunState {
    support::process::Child child;
    bool exited = false;
    support::process::ExitStatus status;
    bool grace_over = false;
};

std::string exit_code_text(std::optional<std::int32_t> code) {
    return code ? fmt::format("Some({})", *code) : std::string("None");
}

std::string kill_result_text(const Received<KillSignal>& received) {
    if (std::holds_alternative<KillSignal>(received)) return "Ok(())";
    if (const auto* lag = std::get_if<Lagged>(&received)) return fmt::format("Err(Lagged({}))", lag->missed);
    return "Err(Closed)";
}

bool coin_flip() {
    thread_local std::minstd_rand engine{std::random_device{}()};
    return (engine() & 1u) != 0;
}

asio::awaitable<void> send_quietly(MessageQueue& queue, ServerMsg message) {
    // A closed queue means the connection is gone; the run goes on without it.
    co_await queue.send(std::move(message));
}

// Forwards one pipe line by line: a line ends at "\n" (a "\r" before it is
// dropped), a last line without one still counts, bytes that are not UTF-8
// become U+FFFD.
asio::awaitable<void> forward_lines(std::shared_ptr<Forwarder> f, std::shared_ptr<MessageQueue> tx,
                                    std::shared_ptr<Notifier> wake) {
    std::string pending;
    std::array<char, 65536> buf;
    bool at_end = false;
    auto send_line = [&](std::string_view line) -> asio::awaitable<bool> {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::string text = support::to_valid_utf8(line);
        ServerMsg message = f->is_stderr ? ServerMsg(msg::Error{std::move(text)}) : ServerMsg(msg::Output{std::move(text)});
        co_return co_await tx->send(std::move(message));
    };
    bool connection_gone = false;
    while (!f->cancelled && !connection_gone) {
        boost::system::error_code ec;
        std::size_t n = 0;
        if (f->stop_when_idle) {
            f->pipe.non_blocking(true, ec);
            n = f->pipe.read_some(asio::buffer(buf), ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) break;
        } else {
            f->reading = true;
            n = co_await f->pipe.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
            f->reading = false;
            if (ec == asio::error::operation_aborted) continue;
        }
        if (f->cancelled) break;
        if (ec) {
            at_end = ec == asio::error::eof;
            break;
        }
        pending.append(buf.data(), n);
        std::size_t start = 0;
        for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
            if (!co_await send_line(std::string_view(pending).substr(start, nl - start)) || f->cancelled) {
                connection_gone = true;
                break;
            }
        }
        pending.erase(0, start);
    }
    if (at_end && !pending.empty() && !f->cancelled && !connection_gone) co_await send_line(pending);
    boost::system::error_code ignored;
    f->pipe.close(ignored);
    f->done = true;
    wake->notify();
}

struct TreeOutcome {
    enum class Kind { Unreadable, Invalid, Parsed } kind = Kind::Unreadable;
    std::string error;
    SharedAnimation animation;
};

TreeOutcome read_tree_file(const std::filesystem::path& path) {
    // A script may leave anything at its tree path: a pipe, a directory, a link to a device.
    auto text = support::read_utf8_file(path, support::kAnimationDocumentLimit);
    if (!text)
        return {TreeOutcome::Kind::Unreadable, text.error().text(support::OsErrorForm::MessageAndCode), nullptr};
    auto parsed = engine::parse_animation(*text);
    if (!parsed) return {TreeOutcome::Kind::Invalid, parsed.error(), nullptr};
    return {TreeOutcome::Kind::Parsed, {}, std::make_shared<const engine::AnimationDef>(std::move(*parsed))};
}

}  // namespace

asio::awaitable<void> run_python(Runtime& runtime, RunArgs a) {
    auto ex = co_await asio::this_coro::executor;
    const std::uint64_t run_id = next_run_id();
    QS_LOG(Info, kTarget, "run_python started", {"run_id", run_id}, {"path", debug_quote(a.path)});

    // Jobs and messages are named before they are awaited: g++ 12 destroys
    // temporaries of a co_await expression twice.
    auto make_dir = [run_id] { return make_run_directory(run_id); };
    auto made = co_await runtime.blocking(std::move(make_dir));
    support::Result<RunDirectory> run_dir =
        made.index() == 0 ? std::move(std::get<0>(made)) : std::unexpected(std::get<1>(made).describe());
    auto state = std::make_shared<RunState>();
    std::string spawn_error;
    if (!run_dir) {
        spawn_error = run_dir.error();
    } else {
        auto options = python_spawn_options(python_command(a.path, a.prologue, a.fps, run_dir->tree_file));
        if (!options) {
            spawn_error = options.error();
        } else {
            auto child = support::process::spawn(*options);
            if (child) {
                state->child = std::move(*child);
            } else {
                spawn_error = child.error();
            }
        }
    }
    if (!spawn_error.empty()) {
        QS_LOG(Warn, kTarget, "failed to spawn python3", {"run_id", run_id}, {"error", spawn_error});
        ServerMsg error = msg::Error{fmt::format("Failed to start python3: {}", spawn_error)};
        co_await send_quietly(*a.msg_tx, std::move(error));
        ServerMsg done = msg::Done{std::nullopt};
        co_await send_quietly(*a.msg_tx, std::move(done));
        if (run_dir) {
            auto remove = [d = run_dir->dir] {
                support::remove_tree_quietly(d);
                return 0;
            };
            co_await runtime.blocking(std::move(remove));
        }
        co_return;
    }
    const pid_t pid = state->child.pid();
    QS_LOG(Info, kTarget, "python3 process spawned", {"run_id", run_id}, {"pid", pid});

    auto out = std::make_shared<Forwarder>(asio::posix::stream_descriptor(ex, state->child.release_stdout()), false);
    auto err = std::make_shared<Forwarder>(asio::posix::stream_descriptor(ex, state->child.release_stderr()), true);
    asio::co_spawn(ex, forward_lines(out, a.msg_tx, a.wake), asio::detached);
    asio::co_spawn(ex, forward_lines(err, a.msg_tx, a.wake), asio::detached);
    asio::co_spawn(
        ex,
        [state, wake = a.wake]() -> asio::awaitable<void> {
            state->status = co_await support::process::async_wait(state->child);
            state->exited = true;
            wake->notify();
        },
        asio::detached);

    std::optional<Received<KillSignal>> killed;
    while (true) {
        const bool kill_first = coin_flip();
        if (!kill_first && state->exited) break;
        if (auto k = a.kill_rx.try_receive()) {
            killed = std::move(*k);
            break;
        }
        if (kill_first && state->exited) break;
        co_await a.wake->wait();
    }

    std::optional<std::int32_t> exit_code;
    if (!killed) {
        QS_LOG(Info, kTarget, "python3 process exited, draining stdout/stderr", {"run_id", run_id});
        // Processes that python3 started may keep its pipes open after it
        // exited: they get a grace period, then their process group is ended.
        auto grace = std::make_shared<asio::steady_timer>(ex, kOrphanPipeGrace);
        asio::co_spawn(
            ex,
            [grace, state, wake = a.wake]() -> asio::awaitable<void> {
                boost::system::error_code ec;
                co_await grace->async_wait(asio::redirect_error(asio::use_awaitable, ec));
                if (ec) co_return;
                state->grace_over = true;
                wake->notify();
            },
            asio::detached);
        bool grace_handled = false;
        // Until the pipes are done, processes python3 left behind are ended on an interrupt too.
        const bool pipes_held = !(out->done && err->done);
        if (pipes_held) support::interrupts::register_child_group(pid);
        while (!(out->done && err->done)) {
            if (state->grace_over && !grace_handled) {
                grace_handled = true;
                support::process::kill_process_group(pid);
                for (auto* f : {out.get(), err.get()}) {
                    f->stop_when_idle = true;
                    if (f->reading) f->pipe.cancel();
                }
            }
            co_await a.wake->wait();
        }
        grace->cancel();
        if (pipes_held) support::interrupts::unregister_child_group(pid);
        if (state->status.code) exit_code = *state->status.code;
        QS_LOG(Info, kTarget, "stdout/stderr drained", {"run_id", run_id}, {"exit_code", exit_code_text(exit_code)});
        if (exit_code == 0) {
            auto read_job = [tree = run_dir->tree_file] { return read_tree_file(tree); };
            auto outcome = co_await runtime.blocking(std::move(read_job));
            TreeOutcome tree = outcome.index() == 0 ? std::move(std::get<0>(outcome))
                                                    : TreeOutcome{TreeOutcome::Kind::Unreadable,
                                                                  std::get<1>(outcome).describe(), nullptr};
            switch (tree.kind) {
                case TreeOutcome::Kind::Unreadable:
                    QS_LOG(Warn, kTarget, "failed to read tree file", {"run_id", run_id}, {"error", tree.error});
                    break;
                case TreeOutcome::Kind::Invalid: {
                    QS_LOG(Warn, kTarget, "failed to parse animation", {"run_id", run_id}, {"error", tree.error});
                    ServerMsg error = msg::Error{fmt::format("failed to parse animation: {}", tree.error)};
                    co_await send_quietly(*a.msg_tx, std::move(error));
                    break;
                }
                case TreeOutcome::Kind::Parsed: {
                    msg::Tree overview = tree_message(*tree.animation);
                    QS_LOG(Info, kTarget, "animation cached", {"run_id", run_id}, {"frame_count", overview.frame_count},
                           {"scenes", overview.scenes.size()});
                    store_animation(*a.animation, std::move(tree.animation));
                    ServerMsg message = std::move(overview);
                    co_await send_quietly(*a.msg_tx, std::move(message));
                    break;
                }
            }
        }
    } else {
        QS_LOG(Info, kTarget, "kill signal received, terminating process", {"run_id", run_id},
               {"kill_result", kill_result_text(*killed)});
        if (!state->exited) {
            state->child.kill();
            while (!state->exited) co_await a.wake->wait();
        }
        for (auto* f : {out.get(), err.get()}) {
            f->cancelled = true;
            boost::system::error_code ignored;
            f->pipe.cancel(ignored);
        }
    }

    QS_LOG(Info, kTarget, "sending Done message", {"run_id", run_id}, {"exit_code", exit_code_text(exit_code)});
    ServerMsg done = msg::Done{exit_code};
    co_await send_quietly(*a.msg_tx, std::move(done));
    auto remove = [d = run_dir->dir] {
        support::remove_tree_quietly(d);
        return 0;
    };
    co_await runtime.blocking(std::move(remove));
    QS_LOG(Info, kTarget, "run_python finished", {"run_id", run_id});
}

}  // namespace server

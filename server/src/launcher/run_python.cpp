#include <utility>
#include <random>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "server/launcher.hpp"
#include "server/served_error.hpp"
#include "support/child_run.hpp"
#include "support/file_read.hpp"
#include "support/log.hpp"
#include "support/temp_dir.hpp"
#include "support/utf8.hpp"

// g++ 12's false warning on coroutine frames (see the guide).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace server {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "server::lancher";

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

// The lines of one pipe: a line ends at "\n" (a "\r" before it is dropped),
// a last line without one still counts, bytes that are not UTF-8 become U+FFFD.
struct LineForwarder {
    LineForwarder(std::shared_ptr<MessageQueue> q, bool err, std::shared_ptr<const bool> k)
        : tx(std::move(q)), is_stderr(err), killed(std::move(k)) {}
    std::shared_ptr<MessageQueue> tx;
    bool is_stderr;
    std::shared_ptr<const bool> killed;  // the run was killed: drop what is left
    std::string pending;
};

asio::awaitable<bool> send_line(LineForwarder& f, std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string text = support::to_valid_utf8(line);
    ServerMsg message = f.is_stderr ? ServerMsg(msg::Error{std::move(text)}) : ServerMsg(msg::Output{std::move(text)});
    co_return co_await f.tx->send(std::move(message));
}

// The sink of one pipe (an empty chunk is its end); false once the
// connection is gone or the run was killed, which ends the reading.
asio::awaitable<bool> forward_lines(std::shared_ptr<LineForwarder> f, std::string_view bytes) {
    if (bytes.empty()) {
        if (!f->pending.empty() && !*f->killed) co_await send_line(*f, f->pending);
        co_return false;
    }
    f->pending.append(bytes);
    std::size_t start = 0;
    for (std::size_t nl; (nl = f->pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        const std::string_view line = std::string_view(f->pending).substr(start, nl - start);
        if (!co_await send_line(*f, line) || *f->killed) co_return false;
    }
    f->pending.erase(0, start);
    co_return true;
}

// The run words its failures itself, in the system's message alone (the
// launcher's messages and log events carry no code).
struct TreeOutcome {
    enum class Kind { Unreadable, Invalid, Parsed } kind = Kind::Unreadable;
    support::StepError error;
    SharedAnimation animation;
};

TreeOutcome read_tree_file(const std::filesystem::path& path) {
    // A script may leave anything at its tree path: a pipe, a directory, a link to a device.
    auto text = support::read_utf8_file(path, support::kAnimationDocumentLimit);
    if (!text) return {TreeOutcome::Kind::Unreadable, std::move(text.error()), nullptr};
    auto parsed = engine::parse_animation(*text);
    if (!parsed) return {TreeOutcome::Kind::Invalid, support::StepError::refused(std::move(parsed.error())), nullptr};
    return {TreeOutcome::Kind::Parsed, {}, std::make_shared<const engine::AnimationDef>(std::move(*parsed))};
}

// Until python3 is running: the run's directory, the command, the start.
support::StepResult<support::process::Child> start_python(
    const JobOutcome<support::StepResult<RunDirectory>>& made, const RunArgs& a) {
    if (const JobPanic* panic = std::get_if<JobPanic>(&made)) return std::unexpected(support::StepError::refused(panic->describe()));
    const auto& run_dir = std::get<0>(made);
    if (!run_dir) {
        // The browser is told which folder could not be made (the served
        // form leaves a path out): it goes into the context.
        support::StepError error = run_dir.error();
        const std::string folder = std::exchange(error.path, {});
        return std::unexpected(std::move(error).within("cannot create " + (folder.empty() ? "" : folder + ": ")));
    }
    auto options = python_spawn_options(python_command(a.path, a.prologue, a.fps, run_dir->tree_file));
    if (!options) return std::unexpected(std::move(options.error()));
    return support::process::spawn(*options);
}

}  // namespace

asio::awaitable<void> run_python(Runtime& runtime, RunArgs a) {
    auto ex = co_await asio::this_coro::executor;
    const std::uint64_t run_id = next_run_id();
    QS_LOG(Info, kTarget, "run_python started", {"run_id", run_id}, {"path", debug_quote(a.path)});

    // Jobs and messages are named before co_await (g++ 12; see the guide).
    auto make_dir = [run_id] { return make_run_directory(run_id); };
    auto made = co_await runtime.file_step(std::move(make_dir));
    auto started = start_python(made, a);
    if (!started) {
        const std::string spawn_error = served_error_text(started.error());
        QS_LOG(Warn, kTarget, "failed to spawn python3", {"run_id", run_id}, {"error", spawn_error});
        ServerMsg error = msg::Error{fmt::format("Failed to start python3: {}", spawn_error)};
        co_await send_quietly(*a.msg_tx, std::move(error));
        ServerMsg done = msg::Done{std::nullopt};
        co_await send_quietly(*a.msg_tx, std::move(done));
        if (made.index() == 0 && std::get<0>(made)) {
            auto remove = [d = std::get<0>(made)->dir] {
                support::remove_tree_quietly(d);
                return 0;
            };
            co_await runtime.file_step(std::move(remove));
        }
        co_return;
    }
    const RunDirectory run_dir = *std::get<0>(made);
    support::process::Child child = std::move(*started);
    QS_LOG(Info, kTarget, "python3 process spawned", {"run_id", run_id}, {"pid", child.pid()});

    auto killed = std::make_shared<bool>(false);
    auto out = std::make_shared<LineForwarder>(a.msg_tx, false, killed);
    auto err = std::make_shared<LineForwarder>(a.msg_tx, true, killed);
    auto watched = support::process::WatchedChild::start(
        ex, std::move(child), [out](std::string_view b) { return forward_lines(out, b); },
        [err](std::string_view b) { return forward_lines(err, b); }, [wake = a.wake] { wake->notify(); });

    std::optional<Received<KillSignal>> kill_received;
    while (true) {
        const bool kill_first = coin_flip();
        if (!kill_first && watched->ended()) break;
        if (auto k = a.kill_rx.try_receive()) {
            kill_received = std::move(*k);
            break;
        }
        if (kill_first && watched->ended()) break;
        co_await a.wake->wait();
    }

    std::optional<std::int32_t> exit_code;
    if (!kill_received) {
        QS_LOG(Info, kTarget, "python3 process exited, draining stdout/stderr", {"run_id", run_id});
        // Processes that python3 started may keep its pipes open after it
        // exited: they get a grace period, then its process group is ended.
        watched->drain_for(kOrphanPipeGrace);
        while (!watched->streams_done()) co_await a.wake->wait();
        // Whatever python3 left running in its group ends with the run.
        const support::process::ExitStatus status = watched->finish();
        if (status.code) exit_code = *status.code;
        QS_LOG(Info, kTarget, "stdout/stderr drained", {"run_id", run_id}, {"exit_code", exit_code_text(exit_code)});
        if (exit_code == 0) {
            auto read_job = [tree = run_dir.tree_file] { return read_tree_file(tree); };
            auto outcome = co_await runtime.file_step(std::move(read_job));
            TreeOutcome tree = outcome.index() == 0 ? std::move(std::get<0>(outcome))
                                                    : TreeOutcome{TreeOutcome::Kind::Unreadable,
                                                                  support::StepError::refused(std::get<1>(outcome).describe()),
                                                                  nullptr};
            switch (tree.kind) {
                case TreeOutcome::Kind::Unreadable:
                    QS_LOG(Warn, kTarget, "failed to read tree file", {"run_id", run_id}, {"error", served_error_text(tree.error)});
                    break;
                case TreeOutcome::Kind::Invalid: {
                    const std::string parse_error = tree.error.text();
                    QS_LOG(Warn, kTarget, "failed to parse animation", {"run_id", run_id}, {"error", parse_error});
                    ServerMsg error = msg::Error{fmt::format("failed to parse animation: {}", parse_error)};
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
               {"kill_result", kill_result_text(*kill_received)});
        // Lines still in the pipes are dropped; those already queued stay.
        *killed = true;
        watched->kill();
        while (!watched->ended()) co_await a.wake->wait();
        watched->finish();
    }

    QS_LOG(Info, kTarget, "sending Done message", {"run_id", run_id}, {"exit_code", exit_code_text(exit_code)});
    ServerMsg done = msg::Done{exit_code};
    co_await send_quietly(*a.msg_tx, std::move(done));
    auto remove = [d = run_dir.dir] {
        support::remove_tree_quietly(d);
        return 0;
    };
    co_await runtime.file_step(std::move(remove));
    QS_LOG(Info, kTarget, "run_python finished", {"run_id", run_id});
}

}  // namespace server

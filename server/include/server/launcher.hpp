#pragma once
// The python3 launcher: one scene-script run, its output streamed line by
// line to a WebSocket connection, its animation taken on success.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "server/app_state.hpp"
#include "server/channels.hpp"
#include "server/messages.hpp"
#include "server/runtime.hpp"
#include "server/video_defaults.hpp"
#include "support/child_run.hpp"

namespace server {

using MessageQueue = BoundedQueue<ServerMsg>;
inline constexpr std::size_t kMessageQueueCapacity = 64;

struct KillSignal {};
using KillSender = BroadcastSender<KillSignal>;
using KillReceiver = Subscription<KillSignal>;

// The process-wide run counter: 0, 1, 2, ... for every python3 run of the
// process (script runs and exports alike).
std::uint64_t next_run_id();

// python3 -m quillspar [--prologue P] SCRIPT OUTPUT FPS; python3 found on
// the absolute entries of PATH (none when it is not there). The child runs
// in the server's working directory with its environment.
struct PythonCommand {
    std::optional<std::filesystem::path> program;
    std::vector<std::string> args;
};
PythonCommand python_command(const std::string& script, const std::optional<std::string>& prologue, std::uint32_t fps,
                             const std::filesystem::path& output);

// The command with both output streams piped, ready for support::process
// spawn or run; the system's error for a missing program (ENOENT) when
// python3 is not on PATH. Its environment holds kFontFamiliesVariable: the
// family names of the fonts loaded now, one a line.
support::StepResult<support::process::SpawnOptions> python_spawn_options(PythonCommand command);
inline constexpr const char* kFontFamiliesVariable = "QUILLSPAR_FONT_FAMILIES";

// Lets python3 find the `quillspar` module shipped beside the program:
// when <program dir>/../python/quillspar exists, <program dir>/../python is
// put first on PYTHONPATH (after it, what the user had set). Called once at
// start-up, before any run.
void put_module_on_python_path();

// A run's private directory ("quillspar-run-" and six random characters in
// the temporary directory, mode 0700) holds its tree file
// "quillspar_{run_id}_tree.json". The error names the directory it tried.
struct RunDirectory {
    std::filesystem::path dir;
    std::filesystem::path tree_file;
};
support::StepResult<RunDirectory> make_run_directory(std::uint64_t run_id);

struct RunArgs {
    std::string path;
    std::optional<std::string> prologue;
    std::shared_ptr<MessageQueue> msg_tx;
    KillReceiver kill_rx;
    // Woken by the kill channel (the connection subscribes kill_rx with it).
    std::shared_ptr<Notifier> wake;
    std::shared_ptr<AnimationSlot> animation;
    std::uint32_t fps = kDefaultFps;
};

// One run, as a task of its own on a strand; every run ends with a done message.
boost::asio::awaitable<void> run_python(Runtime& runtime, RunArgs args);

// How long a run waits for pipes that processes started by python3 still
// hold open after python3 itself has exited.
using support::process::kOrphanPipeGrace;

}  // namespace server

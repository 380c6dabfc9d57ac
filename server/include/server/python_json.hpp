#pragma once
// The python3 step of the sequence exports: each scene script run into an
// animation JSON file. python3 is awaited on the I/O context, never on a
// thread of the blocking pool, however long the script runs.

#include <utility>  // before Asio: its headers use std::exchange
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "server/export_events.hpp"
#include "server/runtime.hpp"
#include "support/step_error.hpp"

namespace server {

// One python3 run of a scene script into `output`, numbered by the process-wide
// run counter. Standard output is drained unread; the last 64 KiB of standard
// error are kept for the message. What the script left running in its process
// group is ended when python3 has been awaited. Errors: the system's, within
// "failed to spawn python3: "; the refusals "python3 exited with code
// Some({})|None: {}" and "python3 did not produce output file". A run that
// succeeds gives the warnings it wrote on standard error: each line that
// does not begin with white space (the module's warnings show the author's
// source line indented below them), each logged as a WARN. The first
// warnings are kept whole, up to kScriptWarningBytes; when more came, a last
// line says how many were left out ("… 1,234 more warnings are not shown").
boost::asio::awaitable<support::StepResult<std::vector<std::string>>> run_python_to_json(Runtime& runtime, const std::string& script,
                                                                   const std::optional<std::string>& prologue,
                                                                   const std::filesystem::path& output, std::uint32_t fps);

// Runs the scripts one after another into "{json_dir}/scene_{i}.json". On the
// first failure the later scripts are not run, `temp_dir` is removed and the
// error is the run's, within "Failed to process '{script}': ". The warnings
// of the scripts that succeeded go to `warnings` when given. The arguments
// must outlive the awaiting.
boost::asio::awaitable<support::StepResult<std::vector<std::filesystem::path>>> convert_scene_scripts(
    Runtime& runtime, std::span<const std::string> scripts, const std::optional<std::string>& prologue,
    const std::filesystem::path& json_dir, std::uint32_t fps, const std::filesystem::path& temp_dir,
    std::vector<ScriptWarning>* warnings = nullptr);

inline constexpr std::size_t kPythonStderrTail = 64 * 1024;
inline constexpr std::size_t kScriptWarningBytes = 64 * 1024;

}  // namespace server

// The python3 step of the sequence exports: one scene script into one
// animation JSON file.
#include "server/python_json.hpp"

#include <fmt/format.h>

#include "server/export_sequence.hpp"
#include "server/launcher.hpp"
#include "support/child_run.hpp"
#include "support/log.hpp"
#include "support/temp_dir.hpp"
#include "support/utf8.hpp"

// g++ 12's false warning on coroutine frames (see the guide).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace server {
namespace {

std::string exit_code_text(const support::process::ExitStatus& status) {
    return status.code ? fmt::format("Some({})", *status.code) : std::string("None");
}

bool output_exists(const std::filesystem::path& output) {
    std::error_code ec;
    const auto found = std::filesystem::status(output, ec);
    return !ec && found.type() != std::filesystem::file_type::not_found;
}

// The lines of a successful run's standard error that begin a warning.
std::vector<std::string> warning_lines(std::string_view err) {
    std::vector<std::string> lines;
    while (!err.empty()) {
        const std::size_t end = err.find('\n');
        std::string_view line = err.substr(0, end);
        err = end == std::string_view::npos ? std::string_view() : err.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty() || line.front() == ' ' || line.front() == '\t') continue;
        lines.emplace_back(line);
    }
    return lines;
}

}  // namespace

boost::asio::awaitable<support::StepResult<std::vector<std::string>>> run_python_to_json(Runtime& runtime, const std::string& script,
                                                                   const std::optional<std::string>& prologue,
                                                                   const std::filesystem::path& output, std::uint32_t fps) {
    const std::uint64_t run_id = next_run_id();
    QS_LOG(Info, "server::package", "run_python_to_json for player package", {"run_id", run_id}, {"path", script});
    auto options = python_spawn_options(python_command(script, prologue, fps, output));
    if (!options) co_return std::unexpected(std::move(options.error()).within("failed to spawn python3: "));
    const support::process::CaptureLimits limits{.keep_stdout = false, .stderr_tail = kPythonStderrTail};
    auto ran = co_await support::process::async_run(*options, limits);
    if (!ran) co_return std::unexpected(std::move(ran.error()).within("failed to spawn python3: "));
    if (!ran->status.success()) {
        const std::string err = support::to_valid_utf8(ran->err);
        co_return std::unexpected(support::StepError::refused(
            fmt::format("python3 exited with code {}: {}", exit_code_text(ran->status), trim_unicode_white_space(err))));
    }
    auto check = [&output] { return output_exists(output); };
    auto found = co_await runtime.file_step(std::move(check));
    if (found.index() != 0 || !std::get<0>(found))
        co_return std::unexpected(support::StepError::refused("python3 did not produce output file"));
    std::vector<std::string> warnings = warning_lines(support::to_valid_utf8(ran->err));
    for (const std::string& warning : warnings) {
        QS_LOG(Warn, "server::package", "scene script warned", {"run_id", run_id}, {"path", script},
               {"warning", warning});
    }
    co_return warnings;
}

boost::asio::awaitable<support::StepResult<std::vector<std::filesystem::path>>> convert_scene_scripts(
    Runtime& runtime, std::span<const std::string> scripts, const std::optional<std::string>& prologue,
    const std::filesystem::path& json_dir, std::uint32_t fps, const std::filesystem::path& temp_dir,
    std::vector<ScriptWarning>* warnings) {
    std::vector<std::filesystem::path> outputs;
    outputs.reserve(scripts.size());
    for (std::size_t i = 0; i < scripts.size(); ++i) {
        const std::filesystem::path output = json_dir / fmt::format("scene_{}.json", i);
        auto ran = co_await run_python_to_json(runtime, scripts[i], prologue, output, fps);
        if (!ran) {
            auto remove = [&temp_dir] {
                support::remove_tree_quietly(temp_dir);
                return 0;
            };
            co_await runtime.file_step(std::move(remove));
            co_return std::unexpected(std::move(ran.error()).within(fmt::format("Failed to process '{}': ", scripts[i])));
        }
        if (warnings) {
            for (std::string& text : *ran) warnings->push_back({scripts[i], std::move(text)});
        }
        outputs.push_back(output);
    }
    co_return outputs;
}

}  // namespace server

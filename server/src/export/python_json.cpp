// The python3 step of the sequence exports: one scene script into one
// animation JSON file.
#include <utility>  // before Asio (through the launcher): its headers use std::exchange
#include <fmt/format.h>

#include "server/export_sequence.hpp"
#include "server/launcher.hpp"
#include "support/log.hpp"
#include "support/temp_dir.hpp"
#include "support/utf8.hpp"

namespace server {
namespace {

std::string exit_code_text(const support::process::ExitStatus& status) {
    return status.code ? fmt::format("Some({})", *status.code) : std::string("None");
}

}  // namespace

support::Result<void> run_python_to_json(const std::string& script, const std::optional<std::string>& prologue,
                                         const std::filesystem::path& output, std::uint32_t fps) {
    const std::uint64_t run_id = next_run_id();
    QS_LOG(Info, "server::package", "run_python_to_json for player package", {"run_id", run_id}, {"path", script});
    auto options = python_spawn_options(python_command(script, prologue, fps, output));
    if (!options) return std::unexpected(fmt::format("failed to spawn python3: {}", options.error()));
    auto ran = support::process::run(*options, {.keep_stdout = false, .stderr_tail = kPythonStderrTail});
    if (!ran) return std::unexpected(fmt::format("failed to spawn python3: {}", ran.error()));
    if (!ran->status.success()) {
        const std::string err = support::to_valid_utf8(ran->err);
        return std::unexpected(fmt::format("python3 exited with code {}: {}", exit_code_text(ran->status),
                                           trim_unicode_white_space(err)));
    }
    std::error_code ec;
    const auto found = std::filesystem::status(output, ec);
    if (ec || found.type() == std::filesystem::file_type::not_found)
        return std::unexpected(std::string("python3 did not produce output file"));
    return {};
}

support::Result<std::vector<std::filesystem::path>> convert_scene_scripts(std::span<const std::string> scripts,
                                                                          const std::optional<std::string>& prologue,
                                                                          const std::filesystem::path& json_dir,
                                                                          std::uint32_t fps,
                                                                          const std::filesystem::path& temp_dir) {
    std::vector<std::filesystem::path> outputs;
    outputs.reserve(scripts.size());
    for (std::size_t i = 0; i < scripts.size(); ++i) {
        std::filesystem::path output = json_dir / fmt::format("scene_{}.json", i);
        auto ran = run_python_to_json(scripts[i], prologue, output, fps);
        if (!ran) {
            support::remove_tree_quietly(temp_dir);
            return std::unexpected(fmt::format("Failed to process '{}': {}", scripts[i], ran.error()));
        }
        outputs.push_back(std::move(output));
    }
    return outputs;
}

}  // namespace server

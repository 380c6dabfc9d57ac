#pragma once
// The project configuration file quillspar.toml and its in-memory record.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/video_defaults.hpp"
#include "support/message_text.hpp"
#include "support/step_error.hpp"
#include "support/result.hpp"

namespace server {

// The root keys of quillspar.toml that the server reads, in this order; the
// page's copy and this one are tested against tests/fixtures/config_settings.json.
inline constexpr std::string_view kProjectSettings[] = {"fps", "prologue", "font_directories"};

struct ProjectConfig {
    std::uint32_t fps = kDefaultFps;
    std::optional<std::string> prologue;        // as written in the file
    std::vector<std::string> font_directories;  // as written, in file order
    friend bool operator==(const ProjectConfig&, const ProjectConfig&) = default;
};

// Reads the file at `path` and maps its root keys fps, prologue and
// font_directories; every other key is ignored. The error's text is alone,
// without file name or prefix: the system's read error (its code kept),
// "stream did not contain valid UTF-8", or a TOML error as a position frame
// of several lines that ends with a line break.
support::StepResult<ProjectConfig> load_project_config(const std::filesystem::path& path);

// The same for the file's bytes already in memory.
support::Result<ProjectConfig> parse_project_config(std::string_view bytes);

// The same load with the error kept as a message for the console: the
// frame's own line breaks stay real, and the file's text in it (the quoted
// line, keys, strings, the TOML reader's words) and the system's read error
// are marked as from outside. Its raw text is the error above as a command
// shows it.
using ConsoleConfigResult = std::expected<ProjectConfig, support::MessageText>;
ConsoleConfigResult load_project_config_for_console(const std::filesystem::path& path);

}  // namespace server

#pragma once
// The project configuration file quillspar.toml and its in-memory record.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/message_text.hpp"
#include "support/os_error.hpp"
#include "support/result.hpp"

namespace server {

struct ProjectConfig {
    std::uint32_t fps = 24;
    std::optional<std::string> prologue;        // as written in the file
    std::vector<std::string> font_directories;  // as written, in file order
    friend bool operator==(const ProjectConfig&, const ProjectConfig&) = default;
};

// Reads the file at `path` and maps its root keys fps, prologue and
// font_directories; every other key is ignored. The error is the text alone,
// without file name or prefix: the system's read error, "stream did not
// contain valid UTF-8", or a TOML error as a position frame of several
// lines that ends with a line break. The form is how a system error reads:
// the project server gives its code too.
support::Result<ProjectConfig> load_project_config(const std::filesystem::path& path,
                                                   support::OsErrorForm form = support::OsErrorForm::Message);

// The same for the file's bytes already in memory.
support::Result<ProjectConfig> parse_project_config(std::string_view bytes);

// The same load with the error kept as a message for the console: the
// frame's own line breaks stay real, and the file's text in it (the quoted
// line, keys, strings, the TOML reader's words) and the system's read error
// are marked as from outside. Its raw text is the error above.
using ConsoleConfigResult = std::expected<ProjectConfig, support::MessageText>;
ConsoleConfigResult load_project_config_for_console(const std::filesystem::path& path,
                                                    support::OsErrorForm form = support::OsErrorForm::Message);

}  // namespace server

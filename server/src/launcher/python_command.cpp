#include <utility>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "renderer_core/resources.hpp"
#include "server/launcher.hpp"
#include "support/temp_dir.hpp"

namespace server {

std::uint64_t next_run_id() {
    static std::atomic<std::uint64_t> counter{0};
    return counter.fetch_add(1);
}

PythonCommand python_command(const std::string& script, const std::optional<std::string>& prologue, std::uint32_t fps,
                             const std::filesystem::path& output) {
    PythonCommand command;
    command.program = support::process::find_in_path("python3");
    command.args = {"-m", "quillspar"};
    if (prologue) {
        command.args.push_back("--prologue");
        command.args.push_back(*prologue);
    }
    command.args.push_back(script);
    command.args.push_back(output.string());
    command.args.push_back(std::to_string(fps));
    return command;
}

namespace {

// A single environment string may hold 128 KiB on Linux; a font set whose
// names take more leaves the module without the check rather than python3
// unstartable.
constexpr std::size_t kFontFamiliesLimit = 100 * 1024;

// The family names of the fonts loaded now, one a line, worked out once per
// font snapshot; none before the rendering resources are set up.
std::optional<std::string> loaded_font_families() {
    renderer_core::FontDatabaseHandle fonts;
    try {
        fonts = renderer_core::current_font_database();
    } catch (const renderer_core::InternalError&) {
        return std::nullopt;
    }
    static std::mutex mutex;
    static std::weak_ptr<const renderer_core::FontDatabase> known;
    static std::optional<std::string> text;
    std::lock_guard lock(mutex);
    if (known.lock() != fonts) {
        std::string joined;
        for (const std::string& name : fonts->family_names()) {
            if (name.find_first_of(std::string_view("\n\0", 2)) != std::string::npos) continue;
            joined += name;
            joined += '\n';
        }
        text = joined.size() <= kFontFamiliesLimit ? std::optional<std::string>(std::move(joined)) : std::nullopt;
        known = fonts;
    }
    return text;
}

}  // namespace

support::StepResult<support::process::SpawnOptions> python_spawn_options(PythonCommand command) {
    if (!command.program) return std::unexpected(support::StepError::system(ENOENT));
    support::process::SpawnOptions options;
    options.program = *command.program;
    options.args = std::move(command.args);
    options.pipe_stdout = true;
    options.pipe_stderr = true;
    // The module warns of a font family that no loaded font has.
    if (auto families = loaded_font_families()) options.environment.emplace_back(kFontFamiliesVariable, std::move(*families));
    return options;
}

void put_module_on_python_path() {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return;
    const std::filesystem::path python_dir = (exe.parent_path() / ".." / "python").lexically_normal();
    if (!std::filesystem::is_directory(python_dir / "quillspar", ec)) return;
    const char* current = std::getenv("PYTHONPATH");
    std::string value = python_dir.string();
    if (current != nullptr && *current != '\0') value += std::string(":") + current;
    ::setenv("PYTHONPATH", value.c_str(), 1);
}

support::StepResult<RunDirectory> make_run_directory(std::uint64_t run_id) {
    // Removed on an interrupt until the run removes it (support/temp_dir.hpp).
    auto made = support::create_temp_dir("quillspar-run-", support::TempDirName::Random);
    if (!made) return std::unexpected(std::move(made.error()));
    return RunDirectory{*made, *made / fmt::format("quillspar_{}_tree.json", run_id)};
}

}  // namespace server

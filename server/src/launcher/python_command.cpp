#include <utility>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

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

support::StepResult<support::process::SpawnOptions> python_spawn_options(PythonCommand command) {
    if (!command.program) return std::unexpected(support::StepError::system(ENOENT));
    support::process::SpawnOptions options;
    options.program = *command.program;
    options.args = std::move(command.args);
    options.pipe_stdout = true;
    options.pipe_stderr = true;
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

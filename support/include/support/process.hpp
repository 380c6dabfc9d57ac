#pragma once
// Starting and owning child processes: posix_spawn of a program found on the absolute entries of
// PATH, every descriptor close-on-exec, the child in its own process group,
// standard input from the null device unless asked otherwise.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "support/step_error.hpp"

namespace support::process {

// Looks `name` up in the absolute entries of PATH (relative entries, empty
// entries included, are skipped so the working directory never supplies a
// program). A name that contains a "/" is not looked up and returns none.
std::optional<std::filesystem::path> find_in_path(std::string_view name);

struct ExitStatus {
    std::optional<int> code;    // set when the child exited
    std::optional<int> signal;  // set when a signal ended it
    bool success() const { return code && *code == 0; }
    // "exit status 1" / "signal 9"
    std::string describe() const;
};

struct SpawnOptions {
    std::filesystem::path program;       // absolute path
    std::vector<std::string> args;       // without the program itself
    std::optional<std::filesystem::path> working_directory;
    bool pipe_stdout = false;            // otherwise the null device
    bool pipe_stderr = false;            // otherwise the null device
    bool inherit_stdout = false;         // takes precedence over the null device when not piped
    bool inherit_stderr = false;
    // Variables set in the child's environment (replacing the program's own
    // of the same name); the rest of the environment is inherited.
    std::vector<std::pair<std::string, std::string>> environment;
};

// A started child. Owns its pipe descriptors and reaps the child on destruction
// (killing its process group first when it still runs). Reaping ends what is
// left of the child's process group (processes it started and left behind):
// the child is still a zombie then, so the group's id cannot have passed to
// another process. A process that left the group (setsid) is not reached.
class Child {
public:
    Child() = default;
    Child(Child&& other) noexcept;
    // Takes the other's child and leaves it this one's, to be reaped where it goes.
    Child& operator=(Child&& other) noexcept;
    void swap(Child& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t pid() const { return pid_; }
    // Pipe ends for the parent; -1 when not piped. Release them to hand them to an event loop.
    int stdout_fd() const { return stdout_fd_; }
    int stderr_fd() const { return stderr_fd_; }
    int release_stdout();
    int release_stderr();

    // Sends SIGKILL to the child's process group.
    void kill();
    // Waits for the child to end (blocking) and returns how it ended.
    ExitStatus wait();
    // Reaps the child if it has ended; none while it runs.
    std::optional<ExitStatus> try_wait();
    // How the child ended, once it has, without reaping it (its group stays reachable).
    std::optional<ExitStatus> poll_end();
    bool running() const { return pid_ > 0 && !reaped_; }

private:
    friend StepResult<Child> spawn(const SpawnOptions&);
    std::optional<ExitStatus> reap(bool block);
    pid_t pid_ = -1;
    int stdout_fd_ = -1;
    int stderr_fd_ = -1;
    bool reaped_ = false;
    ExitStatus status_;
};

StepResult<Child> spawn(const SpawnOptions& options);

}  // namespace support::process

#pragma once
// What an interrupt must undo, for the whole process.
//
// The program's children run in process groups of their own, so a Ctrl-C at
// the console reaches only the program; temporary files and directories
// would outlive it too. This registry lists both while they exist:
//  - every child started through support::process registers its process
//    group at spawn and leaves the registry when it is reaped (which ends
//    what is left of the group);
//  - every directory of support::create_temp_dir registers itself and leaves
//    with support::remove_tree_quietly; any other temporary file or directory
//    (replace_file's partial file, an encoder's hidden output, a server's
//    script output) is held by a `TemporaryPath` for as long as it exists.
//
// `install_interrupt_watcher`, called once at the top of main before any
// thread starts, blocks SIGINT, SIGTERM and SIGHUP in every thread and hands
// them to one watcher thread. On the first of them the watcher kills every
// registered process group (SIGKILL, then waits briefly for each leader to
// die), removes every registered path, newest first, and re-raises the signal
// with its default action, so the process ends as the signal would (a shell
// shows 130 for SIGINT). A signal ignored when the program started (nohup)
// stays ignored. SIGXFSZ is ignored, so a write beyond the file-size limit
// fails with EFBIG and the writer's own clean-up runs. Children get the
// default dispositions back and an empty signal mask.
//
// Without the watcher (unit tests, other programs) the registry is kept all
// the same and simply never acted on.

#include <cstdint>
#include <filesystem>
#include <shared_mutex>
#include <utility>

#include <sys/types.h>

namespace support::interrupts {

void install_interrupt_watcher();

// True once the watcher has begun its clean-up: failures it causes (a killed
// child) are not the command's to report.
bool interrupt_in_progress();

// Ends the process with `status` (std::_Exit), unless the watcher is ending
// it: then this waits, so the clean-up finishes and the status is the signal's.
[[noreturn]] void exit_process(int status);

// Held from just before a child, file or directory is made until it is
// registered, so the clean-up never starts in between and misses it (the
// watcher waits for every holder). Never nest two in one thread.
[[nodiscard]] std::shared_lock<std::shared_mutex> hold_off_clean_up();

// Process groups of running children. Registering after an interrupt began
// kills the group at once (and registering a path removes it at once), so
// nothing made during the clean-up outlives it.
void register_child_group(pid_t pgid);
void unregister_child_group(pid_t pgid);

// Paths to remove on an interrupt: a directory with everything in it, or a
// file. Register a path once it exists and is yours (never before: an
// interrupt in between would remove what someone else made). Relative paths are made absolute at once, so a later change of the
// working directory does not move them. Unregistering by path matches the
// path as it was registered or its absolute form.
std::uint64_t register_temporary_path(const std::filesystem::path& path);
void unregister_temporary_path(std::uint64_t id);
void unregister_temporary_path(const std::filesystem::path& path);

// Holds one registered temporary path; the owner still removes it itself on
// its normal way out (release() or destruction only unregisters).
class TemporaryPath {
public:
    TemporaryPath() = default;
    explicit TemporaryPath(std::filesystem::path path) : path_(std::move(path)), id_(register_temporary_path(path_)) {}
    TemporaryPath(TemporaryPath&& other) noexcept : path_(std::exchange(other.path_, {})), id_(std::exchange(other.id_, 0)) {}
    TemporaryPath& operator=(TemporaryPath&& other) noexcept {
        if (this != &other) {
            release();
            path_ = std::exchange(other.path_, {});
            id_ = std::exchange(other.id_, 0);
        }
        return *this;
    }
    TemporaryPath(const TemporaryPath&) = delete;
    TemporaryPath& operator=(const TemporaryPath&) = delete;
    ~TemporaryPath() { release(); }

    const std::filesystem::path& path() const { return path_; }
    void release() {
        if (id_ != 0) unregister_temporary_path(std::exchange(id_, 0));
        path_.clear();
    }

private:
    std::filesystem::path path_;
    std::uint64_t id_ = 0;
};

}  // namespace support::interrupts

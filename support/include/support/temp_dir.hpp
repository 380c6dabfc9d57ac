#pragma once
// Temporary directories under the system temporary directory, created
// exclusively with mode 0700 and named by one of two rules (TempDirName).

#include <cstdint>
#include <filesystem>

#include "support/step_error.hpp"

namespace support {

// Whole milliseconds since 1970-01-01T00:00:00 UTC; 0 for the epoch or earlier.
std::uint64_t epoch_millis();

// The system temporary directory: TMPDIR (then TMP, TEMP, TEMPDIR) when set
// and not empty, else /tmp. Not checked: a missing one fails where it is used,
// with the name of what could not be made.
std::filesystem::path system_temp_dir();

// How a temporary directory is named after its prefix.
enum class TempDirName {
    // "{prefix}{milliseconds since the epoch}"; when the name is taken, a
    // counter suffix ("-1", "-2", ...) keeps two runs apart.
    Millis,
    // "{prefix}" and six random letters and digits, as mkdtemp makes them.
    Random,
};

// Creates the directory in system_temp_dir() (which must exist) and returns
// its path. It is registered for removal on an interrupt (support/interrupts.hpp)
// until remove_tree_quietly removes it. The error names the directory it
// tried as its path: a command shows "{path}: {reason}", the project server
// "{reason} (os error {code})".
StepResult<std::filesystem::path> create_temp_dir(std::string_view prefix, TempDirName naming = TempDirName::Millis);

// Removes a directory tree, ignoring every error.
void remove_tree_quietly(const std::filesystem::path& dir);

}  // namespace support

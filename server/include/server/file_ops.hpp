#pragma once
// The file-system work of the project file API, run as blocking jobs. Errors
// keep the system's code for the handlers to word.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/step_error.hpp"

namespace server {

enum class ReadFailure { NotFound, Unreadable };

// Which content a file holds, as an HTTP entity tag: its size, modification
// time in nanoseconds, inode and change time in nanoseconds (a link
// followed), quoted. Every save
// renames a new file into place, so a save always gives a new tag. None when
// nothing is there.
std::optional<std::string> project_file_version(const std::filesystem::path& path);

struct VersionedText {
    std::string text;
    std::string version;  // of exactly this text, or one the file has left already
};

// The whole file as UTF-8 text, with its version; a file that changes while
// it is read, read as it stood, under the version it was read from. Only regular files are
// read (a named pipe would hold the job until a writer came); a missing file
// or a dangling link is NotFound; a directory, a file that may not be opened
// and text that is not UTF-8 are Unreadable.
std::expected<VersionedText, ReadFailure> read_project_file(const std::filesystem::path& path);

// What a save expects to find: anything (a save as the routes always made
// it), a file of any version, the file of one version, or no file at all.
struct SavePrecondition {
    enum class Kind { Any, Present, Version, Absent };
    Kind kind = Kind::Any;
    std::string version;
};

enum class SaveFailure { Conflict, Failed };
struct SaveError {
    SaveFailure kind = SaveFailure::Failed;
    support::StepError error;               // Failed
    std::optional<std::string> current;   // Conflict: the version found, none when no file
};

// Writes beside the file and renames it into place: the file keeps its mode,
// a link's target is replaced and the link kept, and a failed write leaves
// the old content. The parent directory must exist. The precondition is
// checked and the file replaced under one lock of the file's path, which
// every save of this process takes: of two saves that expect one version,
// one writes and the other is a Conflict that leaves the file as it is.
// Gives the new file's version.
std::expected<std::string, SaveError> write_project_file(const std::filesystem::path& path, std::string_view text,
                                                         const SavePrecondition& expected = {});

enum class CreateFailure { Exists, Failed };
struct CreateError {
    CreateFailure kind = CreateFailure::Failed;
    support::StepError error;
};

// An empty file, created exclusively: an existing entry of that name (a
// dangling link too) is Exists, and nothing is written through a link.
std::expected<void, CreateError> create_empty_file(const std::filesystem::path& path);
// One directory; missing parents are not made.
std::expected<void, CreateError> create_directory(const std::filesystem::path& path);

}  // namespace server

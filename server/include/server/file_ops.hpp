#pragma once
// The file-system work of the project file API, run as blocking jobs. Errors
// keep the system's code for the handlers to word.

#include <filesystem>
#include <string>
#include <string_view>

#include "support/step_error.hpp"

namespace server {

enum class ReadFailure { NotFound, Unreadable };

// The whole file as UTF-8 text. Only regular files are read (a named pipe
// would hold the job until a writer came); a missing file or a dangling link
// is NotFound; a directory, a file that may not be opened and text that is
// not UTF-8 are Unreadable.
std::expected<std::string, ReadFailure> read_project_file(const std::filesystem::path& path);

// Writes beside the file and renames it into place: the file keeps its mode,
// a link's target is replaced and the link kept, and a failed write leaves
// the old content. The parent directory must exist.
support::StepResult<void> write_project_file(const std::filesystem::path& path, std::string_view text);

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

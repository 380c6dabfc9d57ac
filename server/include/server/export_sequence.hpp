#pragma once
// The steps that the sequence exports (sequence video, PDF, player package)
// share: the output file name, the sequence file, the prologue and the
// temporary directory (the python3 runs are in python_json.hpp). The steps
// that touch files return the error itself (support::StepError: the system's
// code, or a refusal of ours); the export handlers word it, once.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/step_error.hpp"
#include "support/result.hpp"

namespace server {

// The text without Unicode white space (White_Space) at either end.
std::string_view trim_unicode_white_space(std::string_view text);

// The name trimmed of Unicode white space; "Invalid filename" when it is
// empty or holds '/', '\', ':', ".." or a NUL, so the output always lands
// directly inside "exports".
support::Result<std::string> validate_export_filename(std::string_view filename);

// The same rule without the trimming (the video export uses the name as given).
bool is_plain_export_filename(std::string_view filename);

// `name` with `extension` appended unless it already ends with it (bytes compared).
std::string with_extension(std::string name, std::string_view extension);

// The string elements of the sequence file's "scene_files", in order.
// Errors: "Failed to read sequence: {}" (the reader's error, within that
// text), and parse_sequence_text's as refusals.
support::StepResult<std::vector<std::string>> read_sequence_file(const std::filesystem::path& seq_path);

// The text of a sequence file, read as read_sequence_file does. Errors:
// "Failed to parse sequence: {}", "Sequence has no scene_files",
// "Sequence has no scene files".
support::Result<std::vector<std::string>> parse_sequence_text(std::string_view text);

// A request's fps, at least 1.
inline std::uint32_t clamp_export_fps(std::uint32_t fps) { return fps == 0 ? 1 : fps; }

// The configured prologue joined onto the working directory (an absolute
// one stays as it is); none when no prologue is configured or the working
// directory cannot be read, absolute prologue or not. The exports and the
// script runs of the WebSocket connections both give python3 this form.
std::optional<std::string> absolute_prologue(const std::optional<std::string>& prologue);

// Creates the export's own temporary directory "{prefix}{milliseconds}" in
// the system temporary directory, exclusively (a suffix keeps two exports
// of the same millisecond apart). Prefixes: "quillspar-export-",
// "quillspar-seqvideo-", "quillspar-pdf-", "quillspar-pkg-".
support::StepResult<std::filesystem::path> export_temp_dir(std::string_view prefix);

// Creates a directory with its missing parents; an existing one is fine.
support::StepResult<void> make_directories(const std::filesystem::path& dir);

// Creates "exports" in the working directory.
support::StepResult<void> create_exports_dir();
inline const std::filesystem::path kExportsDir = "exports";

}  // namespace server

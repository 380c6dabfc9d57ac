#pragma once
// Writing output files: in one piece, or beside the target and renamed into place.

#include <filesystem>
#include <string_view>

#include "support/result.hpp"

namespace support {

// Writes the bytes in one piece, creating or truncating the file.
Result<void> write_whole_file(const std::filesystem::path& path, std::string_view bytes);

// Writes the bytes beside the target and renames them into place, so a failed
// write never leaves a truncated file where the previous one was.
Result<void> replace_file(const std::filesystem::path& target, std::string_view bytes);

}  // namespace support

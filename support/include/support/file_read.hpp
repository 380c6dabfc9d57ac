#pragma once
// Reading input files whole.

#include <filesystem>
#include <string>

#include "support/result.hpp"

namespace support {

// The file's bytes; the error is the system's text.
Result<std::string> read_whole_file(const std::filesystem::path& path);

// The file's bytes, which must be UTF-8 ("stream did not contain valid UTF-8").
Result<std::string> read_utf8_file(const std::filesystem::path& path);

}  // namespace support

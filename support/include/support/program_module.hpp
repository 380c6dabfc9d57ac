#pragma once
// The program's own modules: libraries of this project opened with dlopen
// the first time they are needed, so that commands that never need them
// never load what they link (Qt, SDL2).

#include <filesystem>
#include <string_view>

#include "support/result.hpp"

namespace support {

// The address of the function `entry` in the module `file_name`, which is
// then never closed: the copy beside the program
// (<program's directory>/../lib/<file_name>) when there is one, else the
// build's own at `build_path`. The error names what failed, in the dynamic
// loader's words.
Result<void*> open_program_module(std::string_view file_name, const std::filesystem::path& build_path,
                                  const char* entry);

}  // namespace support

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace renderer_core::image_detail {

// The whole content of the regular file at `path`, or nothing when it cannot
// be opened, is not a regular file (directory, FIFO, device) or is larger
// than kMaxFileBytes.
std::optional<std::vector<std::uint8_t>> read_regular_file(const std::string& path);

}  // namespace renderer_core::image_detail

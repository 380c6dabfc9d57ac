#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace renderer_core::image_detail {

// Bytes handed to a head check: enough for any format's signature and
// declared dimensions.
inline constexpr std::size_t kHeadBytes = 4096;

struct ReadChecks {
    // Sees the first bytes (kHeadBytes, or the whole of a shorter file) and
    // the file size before the rest is read; false refuses the file.
    std::function<bool(std::span<const std::uint8_t> head, std::uint64_t file_size)> head;
    // The file is text: a NUL byte anywhere refuses it, as soon as it is read.
    std::function<bool(std::span<const std::uint8_t> head)> is_text;
};

// The whole content of the regular file at `path`, or nothing when it cannot
// be opened, is not a regular file (directory, FIFO, device), is larger than
// kMaxFileBytes, or fails `checks`.
std::optional<std::vector<std::uint8_t>> read_regular_file(const std::string& path, const ReadChecks& checks = {});

}  // namespace renderer_core::image_detail

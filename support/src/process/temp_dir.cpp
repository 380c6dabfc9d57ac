#include "support/temp_dir.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sys/stat.h>

#include <fmt/format.h>

namespace support {

std::uint64_t epoch_millis() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

Result<std::filesystem::path> create_temp_dir(std::string_view prefix) {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) return std::unexpected(ec.message());
    std::string stem = fmt::format("{}{}", prefix, epoch_millis());
    for (unsigned attempt = 0; attempt < 10000; ++attempt) {
        std::filesystem::path dir = base / (attempt == 0 ? stem : fmt::format("{}-{}", stem, attempt));
        if (::mkdir(dir.c_str(), 0700) == 0) return dir;
        if (errno != EEXIST) return std::unexpected(std::string(std::strerror(errno)));
    }
    return std::unexpected(std::string("no free temporary directory name"));
}

void remove_tree_quietly(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace support

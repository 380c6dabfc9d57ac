#pragma once
// The project listing: every entry down to six levels, dot-names left out,
// directories first, then plain byte order of the names. Links are never
// followed; nothing is an error.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "renderer_core/file_entry.hpp"

namespace server {

inline constexpr std::uint32_t kListingDepth = 6;

std::vector<renderer_core::FileEntry> list_dir(const std::filesystem::path& dir, std::uint32_t depth);

// list_dir of "." (the project directory) with depth 6.
std::vector<renderer_core::FileEntry> list_project_job();

}  // namespace server

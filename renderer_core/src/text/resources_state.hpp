#pragma once
// What Resources holds. Lock order: collection_mutex before font_db_mutex;
// load_font_directories holds both, everything else at most one.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <set>
#include <vector>

#include "renderer_core/resources.hpp"

namespace renderer_core {

struct Resources::State {
    // The font collection for text layout: every registered file (absolute
    // paths, in registration order) and the snapshot built from them.
    std::mutex collection_mutex;
    std::vector<std::filesystem::path> registered_files;
    FontDatabaseHandle collection;
    // The generation of `collection`, readable without the lock so text
    // contexts notice a new snapshot cheaply.
    std::atomic<std::uint64_t> collection_generation{0};

    // The font database for SVG images.
    std::mutex font_db_mutex;
    std::set<std::filesystem::path> loaded_dirs;  // fonts::directory_identity of each directory loaded
    std::set<std::filesystem::path> loaded_spellings;  // each spelling met, made absolute
    FontDatabaseHandle db;
};

}  // namespace renderer_core

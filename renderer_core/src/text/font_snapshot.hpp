#pragma once
// The immutable fontconfig configuration behind a FontDatabase: the system
// configuration (FONTCONFIG_FILE honoured) plus registered font files.

#include <fontconfig/fontconfig.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "font_fallback.hpp"
#include "renderer_core/resources.hpp"

namespace renderer_core {

struct FontDatabase::Impl {
    FcConfig* config = nullptr;  // built once, never modified afterwards
    std::uint64_t generation = 0;  // unique per snapshot, increasing
    // Filled as requests meet it; each list a function of `config` alone.
    mutable fonts::FallbackTable fallback;

    Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl();
};

namespace fonts {

// A new snapshot: the system fonts, then `files` in order as application fonts.
FontDatabaseHandle build_snapshot(const std::vector<std::filesystem::path>& files);

}  // namespace fonts
}  // namespace renderer_core

#pragma once
// Font files on disk: which files count as fonts, reading them safely, and
// comparing font directory paths.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "support/result.hpp"

namespace renderer_core::fonts {

// True when the last component's extension (after its last dot, not a
// leading dot) is ttf, otf, ttc, otc, woff or woff2, ASCII case ignored.
bool has_font_extension(const std::filesystem::path& path);

// The whole file, through the guarded reader: only regular files up to
// support::kFontFileLimit. The error is the operating system's text.
support::Result<std::vector<unsigned char>> read_font_file(const std::filesystem::path& path);

// True for WOFF and WOFF2 data. HarfBuzz cannot read these containers while
// fontconfig and FreeType can, so registering them would pick faces that
// shape to nothing.
bool is_woff_data(const std::vector<unsigned char>& bytes);

// Directory paths compared component by component: only "/" separates,
// repeated and trailing separators and interior "." components do not
// matter; relative and absolute forms differ, and so does letter case.
bool same_directory(const std::filesystem::path& a, const std::filesystem::path& b);

// The files of `dirs` that fonts may be registered from: font extension,
// readable, not WOFF; as absolute paths so a later change of the working
// directory cannot break them.
std::vector<std::filesystem::path> usable_font_files(const std::vector<std::filesystem::path>& dirs);

}  // namespace renderer_core::fonts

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

// What a font directory is, whatever its spelling ("fonts", "./fonts/",
// "a/../fonts", an absolute path, a path through a link): its absolute path
// with links and "." and ".." resolved as far as it exists (a directory
// that does not exist yet keeps its identity once made). Relative paths
// resolve against the working directory. Not the inode: one freed by a
// removed directory is given to the next one made.
std::filesystem::path directory_identity(const std::filesystem::path& dir);

// The files of `dirs` that fonts may be registered from: font extension,
// readable, not WOFF; as absolute paths so a later change of the working
// directory cannot break them.
std::vector<std::filesystem::path> usable_font_files(const std::vector<std::filesystem::path>& dirs);

}  // namespace renderer_core::fonts

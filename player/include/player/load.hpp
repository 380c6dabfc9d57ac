#pragma once
// Loading a package for playback: the manifest, the images unpacked into an
// exclusive temporary directory, the scene documents with their image
// references pointed at the unpacked files, the animations and the play order.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/animdef.hpp"
#include "player/playback.hpp"
#include "support/result.hpp"

namespace player {

// Owns the player's temporary directory and removes it, ignoring errors.
class TempDirGuard {
public:
    TempDirGuard() = default;
    explicit TempDirGuard(std::filesystem::path dir) : dir_(std::move(dir)) {}
    TempDirGuard(TempDirGuard&& other) noexcept : dir_(std::exchange(other.dir_, {})) {}
    TempDirGuard& operator=(TempDirGuard&& other) noexcept;
    ~TempDirGuard();
    const std::filesystem::path& path() const { return dir_; }

private:
    std::filesystem::path dir_;
};

// Limits on what a package may unpack to, so that a hostile archive cannot
// fill the disk or the memory.
struct UnpackLimits {
    std::uint64_t max_entries = 65535;
    std::uint64_t max_image_bytes = std::uint64_t{4} << 30;  // all images together
    // The scene text parsed in all, each entry counted once per use in the
    // manifest's list: what the animations take in memory grows with it.
    std::uint64_t max_scene_bytes = std::uint64_t{1} << 30;
    // The manifest, read whole: far above any real list of scenes and images,
    // far below what its parsed lists would take at the scene cap.
    std::uint64_t max_manifest_bytes = std::uint64_t{16} << 20;
};

struct LoadedPackage {
    TempDirGuard temp_dir;  // first, so it is removed last
    std::vector<engine::AnimationDef> animations;
    PlayOrder order;
    std::uint32_t fps = 0;
};

// Everything of playing a package before the window opens. Every failure
// after the directory was made removes it.
support::Result<LoadedPackage> load_package(const std::filesystem::path& package, UnpackLimits limits = {});

// Whether an entry is an image to unpack: under "images/", not a directory
// name, and no ".." component (components split at "/" and "\").
bool is_image_entry_name(std::string_view name);

// (pattern, replacement) pairs: "key" -> the JSON string of the absolute
// path of the unpacked entry, with forward slashes.
std::vector<std::pair<std::string, std::string>> image_replacements(const std::map<std::string, std::string>& image_map,
                                                                    const std::filesystem::path& dir);

// Each pair in order, replacing the non-overlapping occurrences from the left.
std::string apply_replacements(std::string text, const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace player

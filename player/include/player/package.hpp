#pragma once
// The .qspkg package: a zip archive of animation documents ("scenes/s{}.json"),
// image files ("images/...") and the manifest "qspackage.json".

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/step_error.hpp"
#include "support/result.hpp"

namespace player {

inline constexpr std::string_view manifest_entry_name = "qspackage.json";

// The manifest.
struct PackageConfig {
    // Entry names of the animation documents, in play order.
    std::vector<std::string> scenes;
    // Stored as given; playback treats 0 as 1.
    std::uint32_t fps = 0;
    // Image reference as written between the quotes in the scene documents
    // -> entry name of the image inside the archive.
    std::map<std::string, std::string> image_map;

    friend bool operator==(const PackageConfig&, const PackageConfig&) = default;
};

// Compact manifest JSON: {"scenes":[...],"fps":N,"image_map":{...}}.
std::string write_manifest(const PackageConfig& config);

// Reads manifest bytes: UTF-8, then an object (keys in any order, unknown
// keys ignored) or an array [scenes, fps, image_map]. Errors are the JSON
// reader's messages with their position.
support::Result<PackageConfig> read_manifest(std::string_view bytes);

// Writes a package of the animation documents at `scene_files` (play order)
// with `fps` to `output`. Every input must parse as an animation. The image
// files that image nodes name with a constant path (relative paths from the
// working directory) go into the package as "images/{n}{extension}", mapped
// in the manifest so the player uses those copies. The file appears only
// once it is complete: a failure leaves an existing package untouched.
// Blocking; emits no log events. A system error keeps its code for the
// caller to word. When an image file cannot be read, `unreadable` (when
// given) tells which one and which inputs use it.
struct UnreadableImage {
    std::string path;                 // as the scene documents give it
    std::vector<std::size_t> scenes;  // positions in scene_files, in order
};
support::StepResult<void> write_package(std::span<const std::filesystem::path> scene_files, std::uint32_t fps,
                                    const std::filesystem::path& output, UnreadableImage* unreadable = nullptr);

}  // namespace player

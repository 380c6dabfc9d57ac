#include <ctime>

#include <fmt/format.h>

#include "engine/animdef.hpp"
#include "player/package.hpp"
#include "player/zip_writer.hpp"
#include "support/file_read.hpp"
#include "support/file_write.hpp"

namespace player {

support::Result<void> write_package(std::span<const std::filesystem::path> scene_files, std::uint32_t fps,
                                    const std::filesystem::path& output) {
    ZipWriter zip;
    const DosTime modified = DosTime::from_utc(std::time(nullptr));
    PackageConfig manifest;
    manifest.fps = fps;
    for (std::size_t i = 0; i < scene_files.size(); ++i) {
        auto text = support::read_utf8_file(scene_files[i]);
        if (!text) return std::unexpected(std::move(text.error()));
        std::string name = fmt::format("scenes/s{}.json", i);
        if (auto added = zip.add(name, *text, modified); !added) return added;
        manifest.scenes.push_back(std::move(name));
        // Image references are kept as written: they resolve where the
        // package is played as they did where it was made.
        if (auto animation = engine::parse_animation(*text); !animation)
            return std::unexpected(std::move(animation.error()));
    }
    if (auto added = zip.add(manifest_entry_name, write_manifest(manifest), modified); !added) return added;
    auto archive = zip.finish();
    if (!archive) return std::unexpected(std::move(archive.error()));
    if (auto written = support::replace_file(output, *archive); !written)
        return std::unexpected(fmt::format("creating {}: {}", output.string(), written.error()));
    return {};
}

}  // namespace player

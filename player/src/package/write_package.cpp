#include <cctype>
#include <ctime>
#include <set>

#include <fmt/format.h>

#include "engine/animdef.hpp"
#include "player/package.hpp"
#include "player/zip_writer.hpp"
#include "support/file_read.hpp"
#include "support/file_write.hpp"
#include "support/json_writer.hpp"

namespace player {
namespace {

// Errors of the archive and of the documents have no system code.
support::StepError refused(std::string why) { return support::StepError::refused(std::move(why)); }

// The image files that the package carries, in the order they are written.
struct PackagedImages {
    struct File {
        std::string path;  // as the scene documents give it
        std::string entry;
        std::vector<std::size_t> scenes;  // the input files that use it
    };
    std::vector<File> files;
    std::map<std::string, std::string> map;  // the manifest's image_map
    std::map<std::string, std::size_t> file_of;  // map's keys to their files

    // Takes every image node whose path is a constant and appears in the
    // document's text as a JSON string (so the player can point it at the
    // unpacked copy); other references are left to resolve as they are.
    void collect(const engine::AnimationDef& animation, std::string_view text, std::size_t scene) {
        std::set<std::string> found;
        for (const engine::AnimationScene& scene : animation.scenes())
            for (const engine::Node& node : scene.nodes())
                if (const auto* image = node.kind.get_if<engine::NodeKind::Image>())
                    if (const auto* path = image->path.as_const()) found.insert(path->str());
        for (const std::string& path : found) {
            std::string quoted;
            support::json::append_string(quoted, path);
            if (text.find(quoted) == std::string_view::npos) continue;
            std::string key = quoted.substr(1, quoted.size() - 2);
            if (auto known = file_of.find(key); known != file_of.end()) {
                std::vector<std::size_t>& users = files[known->second].scenes;
                if (users.back() != scene) users.push_back(scene);
                continue;
            }
            std::string entry = entry_name(files.size(), path);
            map.emplace(key, entry);
            file_of.emplace(std::move(key), files.size());
            files.push_back({path, std::move(entry), {scene}});
        }
    }

    // "images/{n}{extension}", the extension kept when it is plain letters and digits.
    static std::string entry_name(std::size_t index, const std::string& path) {
        std::string extension = std::filesystem::path(path).extension().string();
        for (std::size_t i = 1; i < extension.size(); ++i)
            if (!std::isalnum(static_cast<unsigned char>(extension[i]))) extension.clear();
        return fmt::format("images/{}{}", index, extension);
    }
};

}  // namespace

support::StepResult<void> write_package(std::span<const std::filesystem::path> scene_files, std::uint32_t fps,
                                    const std::filesystem::path& output, UnreadableImage* unreadable) {
    ZipWriter zip;
    const DosTime modified = DosTime::from_utc(std::time(nullptr));
    PackageConfig manifest;
    manifest.fps = fps;
    PackagedImages images;
    for (std::size_t i = 0; i < scene_files.size(); ++i) {
        auto text = support::read_utf8_file(scene_files[i], support::kAnimationDocumentLimit);
        if (!text) return std::unexpected(std::move(text.error()));
        std::string name = fmt::format("scenes/s{}.json", i);
        if (auto added = zip.add(name, *text, modified); !added) return std::unexpected(refused(added.error()));
        manifest.scenes.push_back(std::move(name));
        auto animation = engine::parse_animation(*text);
        if (!animation) return std::unexpected(refused(std::move(animation.error())));
        images.collect(*animation, *text, i);
    }
    for (const auto& image : images.files) {
        auto bytes = support::read_whole_file(image.path, support::kImageFileLimit);
        if (!bytes) {
            if (unreadable) *unreadable = {image.path, image.scenes};
            return std::unexpected(std::move(bytes.error()).within(fmt::format("reading image {}: ", image.path)));
        }
        if (auto added = zip.add(image.entry, *bytes, modified); !added) return std::unexpected(refused(added.error()));
    }
    manifest.image_map = std::move(images.map);
    if (auto added = zip.add(manifest_entry_name, write_manifest(manifest), modified); !added)
        return std::unexpected(refused(added.error()));
    auto archive = zip.finish();
    if (!archive) return std::unexpected(refused(std::move(archive.error())));
    if (auto written = support::replace_file(output, *archive); !written)
        return std::unexpected(std::move(written.error()).within(fmt::format("creating {}: ", output.string())));
    return {};
}

}  // namespace player

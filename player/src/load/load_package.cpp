/*
 * Loads a player package: the file is opened as a zip, and one pass over the entries finds and
 * reads the manifest. A temporary directory is then made, and a second pass with Unpacker extracts
 * image entries into it, reads and parses each scene the manifest lists, and test-reads every
 * other entry. The manifest must come first, because the scene map and the image path replacements
 * used in the second pass are built from it. After the pass, scenes are gathered in manifest
 * order, repeated names are parsed again, and the play order is built. TempDirGuard removes the
 * directory when it is destroyed or assigned over.
 */
#include <cerrno>
#include <expected>
#include <map>
#include <optional>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "engine/eval.hpp"
#include "player/load.hpp"
#include "player/package.hpp"
#include "player/zip_reader.hpp"
#include "renderer_core/resources.hpp"
#include "support/file_read.hpp"
#include "support/step_error.hpp"
#include "support/owned_fd.hpp"
#include "support/temp_dir.hpp"
#include "support/utf8.hpp"

namespace player {
namespace {

// Stops the pass at the manifest entry by returning false. The optional tells "never seen"
// (nullopt) apart from "seen but unreadable" (holds an error). A failure of the pass itself is
// reported before either.
support::Result<PackageConfig> read_package_manifest(ZipReader& zip, const UnpackLimits& limits) {
    std::optional<support::Result<std::string>> bytes;
    auto pass = zip.for_each_entry([&](ZipEntry& entry) -> support::Result<bool> {
        // Returning true lets the pass go on to the next entry.
        if (entry.name() != manifest_entry_name) return true;
        bytes = entry.read_all(limits.max_manifest_bytes);
        return false;
    });
    if (!pass) return std::unexpected(std::move(pass.error()));
    if (!bytes) return std::unexpected(std::string("specified file not found in archive"));
    if (!*bytes) return std::unexpected(std::move(bytes->error()));
    return read_manifest(**bytes);
}

// A scene document, parsed as soon as the unpacking pass has inflated it, so
// that no more than one scene's text is held at a time (two when the
// manifest lists a name more than once: that text is kept for the later
// uses). Errors are reported in list order after the pass.
struct SceneEntry {
    // Starts as the not-found error, so a listed name that has no entry in the archive fails when
    // its turn comes in list order.
    support::Result<engine::AnimationDef> first = std::unexpected(std::string("specified file not found in archive"));
    std::optional<std::string> text;  // for the uses after the first
    // Set to the number of times the manifest lists the name, then counted down as each use is
    // taken after the pass.
    std::size_t uses = 0;             // in the manifest's list, then those still to come
    // Marks that the parsed definition in first has been moved out, so every later use must parse
    // the kept text.
    bool first_taken = false;
};

using Replacements = std::vector<std::pair<std::string, std::string>>;

// The UTF-8 check runs on the raw entry text, before image paths are substituted into it.
support::Result<engine::AnimationDef> parse_scene(std::string text, const Replacements& replacements) {
    if (auto checked = support::check_utf8_text(text); !checked) return std::unexpected(std::move(checked.error()));
    return engine::parse_animation(apply_replacements(std::move(text), replacements));
}

// The visitor for the unpacking pass. It works on the caller's scene map through a reference and
// keeps the entry count and the image and scene byte totals for the whole pass.
class Unpacker {
public:
    Unpacker(const std::filesystem::path& dir, const UnpackLimits& limits, const Replacements& replacements,
             std::map<std::string, SceneEntry>& scenes)
        : dir_(dir), limits_(limits), replacements_(replacements), scenes_(scenes) {}

    // The entry cap counts every entry, and encryption is refused for every entry, before the
    // entry is sorted into image, listed scene or other.
    support::Result<bool> operator()(ZipEntry& entry) {
        if (++entries_ > limits_.max_entries)
            return std::unexpected(fmt::format("package has more than {} entries", limits_.max_entries));
        if (entry.is_encrypted()) return std::unexpected(fmt::format("entry {} is encrypted", entry.name()));
        if (is_image_entry_name(entry.name())) {
            // A non-regular image entry is skipped without an error, so it stops nothing.
            if (!entry.is_regular_file()) return true;  // links and directories are never made
            if (auto done = extract(entry); !done) return std::unexpected(std::move(done.error()));
            return true;
        }
        // Only names the manifest lists are read as scenes. Any other entry falls through to the
        // test read below.
        if (auto it = scenes_.find(std::string(entry.name())); it != scenes_.end()) {
            SceneEntry& scene = it->second;
            // Bytes are charged once per use. A scene of 10,000 bytes listed three times adds
            // 30,000 toward max_scene_bytes.
            auto text = read_scene(entry, scene.uses);
            if (!text) {
                // Only the cap ends the pass. Other read errors are stored on the scene and
                // reported after the pass, and only if that scene's turn is reached. If the
                // archive holds the name twice, the later read replaces the earlier result, and
                // clearing text keeps an older copy from outliving a failed read.
                if (text.error().over_cap) return std::unexpected(std::move(text.error().message));
                scene.first = std::unexpected(std::move(text.error().message));
                scene.text.reset();
                return true;
            }
            // A copy is kept only when later uses need it, because parse_scene consumes the text.
            if (scene.uses > 1) scene.text = *text;
            scene.first = parse_scene(std::move(*text), replacements_);
            return true;
        }
        // A read error in the first bytes of an unlisted entry fails the whole load.
        if (auto opened = entry.open_check(); !opened) return std::unexpected(std::move(opened.error()));
        return true;
    }

private:
    // Writes one image entry under the temporary directory in 64 KiB chunks. If it fails, the
    // partly written file stays in the directory until load_package returns and its LoadedPackage,
    // with the guard inside, is destroyed.
    support::Result<void> extract(ZipEntry& entry) {
        std::string relative(entry.name());
        // Backslashes separate components in zip names written on Windows.
        for (char& c : relative)
            if (c == '\\') c = '/';
        const std::filesystem::path target = dir_ / relative;
        std::error_code ec;
        std::filesystem::create_directories(target.parent_path(), ec);
        if (ec) return std::unexpected(ec.message());
        // Nothing but this player writes inside the directory, so a link
        // here would be a fault; O_NOFOLLOW keeps writes from ever leaving it.
        const support::OwnedFd file(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!file.valid()) return std::unexpected(support::os_error_text(errno));
        const int fd = file.get();
        char chunk[64 * 1024];
        while (true) {
            auto n = entry.read(chunk);
            if (!n) return std::unexpected(std::move(n.error()));
            if (*n == 0) break;
            // The image byte total is shared by all image entries and is checked before a chunk is
            // written. Once a chunk would push it over the cap, that chunk is not written.
            image_bytes_ += *n;
            if (image_bytes_ > limits_.max_image_bytes)
                return std::unexpected(fmt::format("package images exceed {} bytes", limits_.max_image_bytes));
            // write may store fewer bytes than asked, so the loop resumes at done. A write
            // interrupted by a signal is retried.
            for (std::size_t done = 0; done < *n;) {
                const ssize_t w = ::write(fd, chunk + done, *n - done);
                if (w < 0) {
                    if (errno == EINTR) continue;
                    return std::unexpected(support::os_error_text(errno));
                }
                done += static_cast<std::size_t>(w);
            }
        }
        return {};
    }

    // Lets the caller tell a cap overrun, which ends the load, from a read error, which is only
    // stored on the scene.
    struct ReadFailure {
        std::string message;
        bool over_cap = false;  // ends the load at once
    };

    // The whole entry, counted `uses` times against the cap on the scene
    // text that the load parses in all.
    std::expected<std::string, ReadFailure> read_scene(ZipEntry& entry, std::size_t uses) {
        std::string text;
        char chunk[64 * 1024];
        while (true) {
            auto n = entry.read(chunk);
            if (!n) return std::unexpected(ReadFailure{std::move(n.error())});
            if (*n == 0) return text;
            // scene_bytes_ is one total across all scene entries of the pass, not a limit per
            // entry.
            scene_bytes_ += *n * uses;
            if (scene_bytes_ > limits_.max_scene_bytes)
                return std::unexpected(
                    ReadFailure{fmt::format("package scenes exceed {} bytes", limits_.max_scene_bytes), true});
            text.append(chunk, *n);
        }
    }

    const std::filesystem::path& dir_;
    const UnpackLimits& limits_;
    const Replacements& replacements_;
    std::map<std::string, SceneEntry>& scenes_;
    // Counts every entry visited, images and others included.
    std::uint64_t entries_ = 0;
    std::uint64_t image_bytes_ = 0;
    std::uint64_t scene_bytes_ = 0;
};

}  // namespace

// The directory already held is removed before the other one is taken over. Emptying other's path
// keeps its destructor from removing the directory now owned here.
TempDirGuard& TempDirGuard::operator=(TempDirGuard&& other) noexcept {
    if (this != &other) {
        if (!dir_.empty()) support::remove_tree_quietly(dir_);
        dir_ = std::exchange(other.dir_, {});
    }
    return *this;
}

TempDirGuard::~TempDirGuard() {
    if (!dir_.empty()) support::remove_tree_quietly(dir_);
}

// On any failure after the directory is made, the local LoadedPackage is destroyed and its guard
// removes the directory along with all extracted images.
support::Result<LoadedPackage> load_package(const std::filesystem::path& package, UnpackLimits limits) {
    renderer_core::Resources::init();
    auto opened = support::open_regular_file(package);
    if (!opened) return std::unexpected(fmt::format("cannot open {}: {}", package.string(), opened.error().text()));
    const support::OwnedFd file = std::move(*opened);
    ZipReader zip(file.get());
    auto manifest = read_package_manifest(zip, limits);
    if (!manifest) return std::unexpected(std::move(manifest.error()));

    LoadedPackage loaded;
    auto dir = support::create_temp_dir("quillspar-player-");
    if (!dir) return std::unexpected(dir.error().text());
    loaded.temp_dir = TempDirGuard(std::move(*dir));

    std::map<std::string, SceneEntry> scenes;
    // A name listed twice gets uses of 2 under a single map key, so its entry is read once and its
    // text is kept.
    for (const std::string& name : manifest->scenes) ++scenes[name].uses;
    // Built before the unpacking pass because scenes are parsed during it, with the manifest's
    // image_map and the temporary directory path already applied.
    const auto replacements = image_replacements(manifest->image_map, loaded.temp_dir.path());
    if (auto pass = zip.for_each_entry(Unpacker(loaded.temp_dir.path(), limits, replacements, scenes)); !pass)
        return std::unexpected(std::move(pass.error()));

    // Checked only after the pass, so a package with an empty scene list still has its images
    // extracted before it fails.
    if (manifest->scenes.empty()) return std::unexpected(std::string("package contains no scenes"));
    for (const std::string& name : manifest->scenes) {
        // at cannot miss here, because every listed name was inserted into the map before the
        // pass.
        SceneEntry& scene = scenes.at(name);
        // The first listed scene that failed, in list order, decides the error, even when a later
        // entry in the archive also failed.
        if (!scene.first) return std::unexpected(scene.first.error());
        --scene.uses;
        if (!scene.first_taken) {
            scene.first_taken = true;
            loaded.animations.push_back(std::move(*scene.first));
            continue;
        }
        // A later use parses the kept text anew: a parsed definition is not
        // copied, its expressions are identified by their addresses.
        auto again = scene.uses == 0 ? parse_scene(std::move(*scene.text), replacements)
                                     : parse_scene(*scene.text, replacements);
        if (!again) return std::unexpected(std::move(again.error()));
        loaded.animations.push_back(std::move(*again));
    }

    // Builds scene 0 of the first animation only to check it and drops the result. front exists
    // because the list was non-empty and every use pushed one animation.
    if (auto first = engine::build_scene(loaded.animations.front(), 0, engine::SceneSelector::Global()); !first)
        return std::unexpected(std::move(first.error()));
    auto order = build_play_order(loaded.animations);
    if (!order) return std::unexpected(std::move(order.error()));
    // Animations that have no frames add no range to the play order, so this catches a package in
    // which every animation is empty.
    if (order->frames.empty()) return std::unexpected(std::string("package has no frames to play"));
    loaded.order = std::move(*order);
    loaded.fps = manifest->fps;
    return loaded;
}

}  // namespace player

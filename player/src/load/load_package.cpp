#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "engine/eval.hpp"
#include "player/load.hpp"
#include "player/package.hpp"
#include "player/zip_reader.hpp"
#include "renderer_core/resources.hpp"
#include "support/temp_dir.hpp"
#include "support/utf8.hpp"

namespace player {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

class FileHandle {
public:
    explicit FileHandle(int fd) : fd_(fd) {}
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

support::Result<PackageConfig> read_package_manifest(ZipReader& zip) {
    std::optional<support::Result<std::string>> bytes;
    auto pass = zip.for_each_entry([&](ZipEntry& entry) -> support::Result<bool> {
        if (entry.name() != manifest_entry_name) return true;
        bytes = entry.read_all(UnpackLimits{}.max_scene_bytes);
        return false;
    });
    if (!pass) return std::unexpected(std::move(pass.error()));
    if (!bytes) return std::unexpected(std::string("specified file not found in archive"));
    if (!*bytes) return std::unexpected(std::move(bytes->error()));
    return read_manifest(**bytes);
}

// A scene document as read during the unpacking pass, kept until its last
// use in the manifest's list; its read error is reported in list order.
struct SceneText {
    support::Result<std::string> text = std::string();
    std::size_t uses_left = 0;
};

class Unpacker {
public:
    Unpacker(const std::filesystem::path& dir, const UnpackLimits& limits, std::map<std::string, SceneText>& scenes)
        : dir_(dir), limits_(limits), scenes_(scenes) {}

    support::Result<bool> operator()(ZipEntry& entry) {
        if (++entries_ > limits_.max_entries)
            return std::unexpected(fmt::format("package has more than {} entries", limits_.max_entries));
        if (entry.is_encrypted()) return std::unexpected(fmt::format("entry {} is encrypted", entry.name()));
        if (is_image_entry_name(entry.name())) {
            if (!entry.is_regular_file()) return true;  // links and directories are never made
            if (auto done = extract(entry); !done) return std::unexpected(std::move(done.error()));
            return true;
        }
        if (auto it = scenes_.find(std::string(entry.name())); it != scenes_.end()) {
            it->second.text = entry.read_all(limits_.max_scene_bytes);
            return true;
        }
        if (auto opened = entry.open_check(); !opened) return std::unexpected(std::move(opened.error()));
        return true;
    }

private:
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
        const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) return std::unexpected(errno_text(errno));
        FileHandle file(fd);
        char chunk[64 * 1024];
        while (true) {
            auto n = entry.read(chunk);
            if (!n) return std::unexpected(std::move(n.error()));
            if (*n == 0) break;
            image_bytes_ += *n;
            if (image_bytes_ > limits_.max_image_bytes)
                return std::unexpected(fmt::format("package images exceed {} bytes", limits_.max_image_bytes));
            for (std::size_t done = 0; done < *n;) {
                const ssize_t w = ::write(fd, chunk + done, *n - done);
                if (w < 0) {
                    if (errno == EINTR) continue;
                    return std::unexpected(errno_text(errno));
                }
                done += static_cast<std::size_t>(w);
            }
        }
        return {};
    }

    const std::filesystem::path& dir_;
    const UnpackLimits& limits_;
    std::map<std::string, SceneText>& scenes_;
    std::uint64_t entries_ = 0;
    std::uint64_t image_bytes_ = 0;
};

}  // namespace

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

support::Result<LoadedPackage> load_package(const std::filesystem::path& package, UnpackLimits limits) {
    renderer_core::Resources::init();
    FileHandle file(::open(package.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) return std::unexpected(fmt::format("cannot open {}: {}", package.string(), errno_text(errno)));
    ZipReader zip(file.get());
    auto manifest = read_package_manifest(zip);
    if (!manifest) return std::unexpected(std::move(manifest.error()));

    LoadedPackage loaded;
    auto dir = support::create_temp_dir("quillspar-player-");
    if (!dir) return std::unexpected(std::move(dir.error()));
    loaded.temp_dir = TempDirGuard(std::move(*dir));

    std::map<std::string, SceneText> scenes;
    for (const std::string& name : manifest->scenes) ++scenes[name].uses_left;
    for (auto& [name, scene] : scenes) scene.text = std::unexpected(std::string("specified file not found in archive"));
    if (auto pass = zip.for_each_entry(Unpacker(loaded.temp_dir.path(), limits, scenes)); !pass)
        return std::unexpected(std::move(pass.error()));

    const auto replacements = image_replacements(manifest->image_map, loaded.temp_dir.path());
    if (manifest->scenes.empty()) return std::unexpected(std::string("package contains no scenes"));
    for (const std::string& name : manifest->scenes) {
        SceneText& scene = scenes.at(name);
        if (!scene.text) return std::unexpected(scene.text.error());
        if (!support::is_valid_utf8(*scene.text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
        std::string text = --scene.uses_left == 0 ? std::move(*scene.text) : *scene.text;
        auto animation = engine::parse_animation(apply_replacements(std::move(text), replacements));
        if (!animation) return std::unexpected(std::move(animation.error()));
        loaded.animations.push_back(std::move(*animation));
    }

    if (auto first = engine::build_scene(loaded.animations.front(), 0, engine::SceneSelector::Global()); !first)
        return std::unexpected(std::move(first.error()));
    auto order = build_play_order(loaded.animations);
    if (!order) return std::unexpected(std::move(order.error()));
    if (order->frames.empty()) return std::unexpected(std::string("package has no frames to play"));
    loaded.order = std::move(*order);
    loaded.fps = manifest->fps;
    return loaded;
}

}  // namespace player

#include "server/file_ops.hpp"

#include <array>
#include <cerrno>
#include <functional>
#include <mutex>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/file_read.hpp"
#include "support/file_write.hpp"
#include "support/owned_fd.hpp"

namespace server {
namespace {

// Anything already there, followed through links, or the link itself.
bool entry_exists(const std::filesystem::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 || ::lstat(path.c_str(), &st) == 0;
}

unsigned long long nanoseconds(const struct timespec& t) {
    return static_cast<unsigned long long>(t.tv_sec) * 1'000'000'000ULL + static_cast<unsigned long long>(t.tv_nsec);
}

// The change time too: a program may write in place and set the
// modification time back (cp -p, touch -r, rsync --inplace -t), but no
// program sets the change time.
std::string version_of(const struct stat& st) {
    return "\"" + std::to_string(st.st_size) + "-" + std::to_string(nanoseconds(st.st_mtim)) + "-" +
           std::to_string(st.st_ino) + "-" + std::to_string(nanoseconds(st.st_ctim)) + "\"";
}

// One lock per path, shared by paths that hash alike: few enough to keep,
// and a path always takes the same one. The path is made absolute and its
// links resolved, so that a link and its target are one file here too.
std::mutex& lock_of(const std::filesystem::path& path) {
    static std::array<std::mutex, 64> locks;
    std::error_code ec;
    std::filesystem::path key = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
    if (ec) key = path;
    return locks[std::hash<std::string>{}(key.string()) % locks.size()];
}

}  // namespace

std::optional<std::string> project_file_version(const std::filesystem::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return version_of(st);
}

std::expected<VersionedText, ReadFailure> read_project_file(const std::filesystem::path& path) {
    // The version is taken on both sides of the read: a file replaced while
    // it was read is read again. One that keeps moving (a log being written)
    // is given as read, under the version it was read from: that version has
    // gone already, so a save made over this text is a conflict.
    constexpr int kAttempts = 3;
    for (int attempt = 1;; ++attempt) {
        const auto before = project_file_version(path);
        auto text = support::read_utf8_file(path, support::kNoReadLimit);
        if (!text && text.error().code == ENOENT) return std::unexpected(ReadFailure::NotFound);
        const auto after = project_file_version(path);
        const bool moved = !before || before != after;
        // Text cut inside a character by a writer is read again too.
        if (moved && attempt < kAttempts) continue;
        if (!text || !before) return std::unexpected(ReadFailure::Unreadable);
        return VersionedText{std::move(*text), *before};
    }
}

std::expected<std::string, SaveError> write_project_file(const std::filesystem::path& path, std::string_view text,
                                                         const SavePrecondition& expected) {
    std::lock_guard lock(lock_of(path));
    struct stat st{};
    const bool present = ::stat(path.c_str(), &st) == 0;
    const std::optional<std::string> current = present ? std::optional(version_of(st)) : std::nullopt;
    bool holds = true;
    switch (expected.kind) {
        case SavePrecondition::Kind::Any: break;
        case SavePrecondition::Kind::Present: holds = present; break;
        case SavePrecondition::Kind::Version: holds = current == expected.version; break;
        case SavePrecondition::Kind::Absent: holds = !present; break;
    }
    if (!holds) return std::unexpected(SaveError{SaveFailure::Conflict, {}, current});
    // A pipe, socket or device would be written in place, and a pipe
    // without a reader would hold the job for good.
    if (present && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
        return std::unexpected(SaveError{SaveFailure::Failed, support::StepError::refused("not a regular file"), {}});
    if (auto written = support::replace_file(path, text); !written)
        return std::unexpected(SaveError{SaveFailure::Failed, std::move(written.error()), {}});
    auto version = project_file_version(path);
    if (!version) return std::unexpected(SaveError{SaveFailure::Failed, support::StepError::system(errno), {}});
    return std::move(*version);
}

std::expected<void, CreateError> create_empty_file(const std::filesystem::path& path) {
    if (entry_exists(path)) return std::unexpected(CreateError{CreateFailure::Exists, {}});
    support::OwnedFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file.valid()) {
        const int err = errno;
        return std::unexpected(CreateError{err == EEXIST ? CreateFailure::Exists : CreateFailure::Failed, support::StepError::system(err)});
    }
    if (file.close() != 0) return std::unexpected(CreateError{CreateFailure::Failed, support::StepError::system(errno)});
    return {};
}

std::expected<void, CreateError> create_directory(const std::filesystem::path& path) {
    if (entry_exists(path)) return std::unexpected(CreateError{CreateFailure::Exists, {}});
    if (::mkdir(path.c_str(), 0777) != 0) {
        const int err = errno;
        return std::unexpected(CreateError{err == EEXIST ? CreateFailure::Exists : CreateFailure::Failed, support::StepError::system(err)});
    }
    return {};
}

}  // namespace server

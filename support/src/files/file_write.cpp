#include "support/file_write.hpp"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace support {
namespace {

// Writes everything to `fd` and closes it.
OsResult<void> write_and_close(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return std::unexpected(OsError::system(err));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return std::unexpected(OsError::system(errno));
    return {};
}

// The file a chain of symbolic links ends at (which need not exist).
OsResult<std::filesystem::path> follow_links(std::filesystem::path path) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st{};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        std::string text(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
        ssize_t n = ::readlink(path.c_str(), text.data(), text.size());
        if (n < 0) return std::unexpected(OsError::system(errno));
        text.resize(static_cast<std::size_t>(n));
        std::filesystem::path next(text);
        path = next.is_absolute() ? next : path.parent_path() / next;
    }
    return std::unexpected(OsError::system(ELOOP));
}

std::filesystem::path partial_name(const std::filesystem::path& destination) {
    static std::atomic<unsigned> counter{0};
    std::filesystem::path dir = destination.parent_path();
    if (dir.empty()) dir = ".";
    return dir / fmt::format(".{}.qs-tmp-{}-{}{}", destination.stem().string(), ::getpid(), counter.fetch_add(1),
                             destination.extension().string());
}

}  // namespace

OsResult<void> write_whole_file(const std::filesystem::path& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(OsError::system(errno));
    return write_and_close(fd, bytes);
}

OsResult<FileReplacement> FileReplacement::begin(const std::filesystem::path& target) {
    auto destination = follow_links(target);
    if (!destination) return std::unexpected(destination.error());
    FileReplacement r;
    r.destination_ = std::move(*destination);
    struct stat st{};
    bool exists = ::stat(r.destination_.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) return r;
    if (exists) {
        r.keep_mode_ = st.st_mode & 07777;
        if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) r.keep_owner_.emplace(st.st_uid, st.st_gid);
    }
    for (int attempt = 0;; ++attempt) {
        std::filesystem::path partial = partial_name(r.destination_);
        // O_EXCL: never reuse a name that exists; the mode goes through the umask.
        auto held = interrupts::hold_off_clean_up();
        int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::close(fd);
            r.partial_ = partial;
            r.registration_ = interrupts::TemporaryPath(std::move(partial));
            return r;
        }
        if (errno == EEXIST && attempt < 100) continue;
        // The directory takes no new file, but the file itself may be writable.
        if (exists) return r;
        return std::unexpected(OsError::system(errno));
    }
}

FileReplacement::FileReplacement(FileReplacement&& other) noexcept
    : destination_(std::move(other.destination_)),
      partial_(std::exchange(other.partial_, {})),
      registration_(std::move(other.registration_)),
      keep_mode_(other.keep_mode_),
      keep_owner_(other.keep_owner_) {}

FileReplacement& FileReplacement::operator=(FileReplacement&& other) noexcept {
    if (this != &other) {
        abandon();
        destination_ = std::move(other.destination_);
        partial_ = std::exchange(other.partial_, {});
        registration_ = std::move(other.registration_);
        keep_mode_ = other.keep_mode_;
        keep_owner_ = other.keep_owner_;
    }
    return *this;
}

FileReplacement::~FileReplacement() { abandon(); }

void FileReplacement::abandon() {
    if (partial_.empty()) return;
    ::unlink(partial_.c_str());
    partial_.clear();
    registration_.release();
}

OsResult<void> FileReplacement::commit() {
    if (in_place()) return {};
    // The owner first: a change of owner clears set-id bits that the mode then restores.
    if (keep_owner_ && ::chown(partial_.c_str(), keep_owner_->first, keep_owner_->second) != 0) {
        // Not allowed to give it away: the file becomes ours, as with any new file.
    }
    if (keep_mode_ && ::chmod(partial_.c_str(), *keep_mode_) != 0) {
        int err = errno;
        abandon();
        return std::unexpected(OsError::system(err));
    }
    if (::rename(partial_.c_str(), destination_.c_str()) != 0) {
        int err = errno;
        abandon();
        return std::unexpected(OsError::system(err));
    }
    partial_.clear();
    registration_.release();
    return {};
}

OsResult<void> replace_file(const std::filesystem::path& target, std::string_view bytes) {
    auto replacement = FileReplacement::begin(target);
    if (!replacement) return std::unexpected(replacement.error());
    int flags = replacement->in_place() ? O_WRONLY | O_TRUNC | O_CLOEXEC : O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(replacement->write_path().c_str(), flags);
    if (fd < 0) return std::unexpected(OsError::system(errno));
    auto written = write_and_close(fd, bytes);
    if (!written) return written;
    return replacement->commit();
}

}  // namespace support

#include "support/file_write.hpp"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <functional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace support {
namespace {

using FileFill = std::function<StepResult<void>(int fd)>;

// Writes all of `bytes` to `fd`.
StepResult<void> write_all(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(StepError::system(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// Writes everything to `fd` and closes it.
StepResult<void> write_and_close(int fd, std::string_view bytes) {
    if (auto written = write_all(fd, bytes); !written) {
        ::close(fd);
        return written;
    }
    if (::close(fd) != 0) return std::unexpected(StepError::system(errno));
    return {};
}

// The file a chain of symbolic links ends at (which need not exist).
StepResult<std::filesystem::path> follow_links(std::filesystem::path path) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st{};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        std::string text(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
        ssize_t n = ::readlink(path.c_str(), text.data(), text.size());
        if (n < 0) return std::unexpected(StepError::system(errno));
        text.resize(static_cast<std::size_t>(n));
        std::filesystem::path next(text);
        path = next.is_absolute() ? next : path.parent_path() / next;
    }
    return std::unexpected(StepError::system(ELOOP));
}

// The first `bytes` bytes of `text` or fewer, never cutting a UTF-8 sequence.
std::string_view cut_to(std::string_view text, std::size_t bytes) {
    if (text.size() <= bytes) return text;
    std::size_t end = bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

// ".{stem}{tag}{extension}", the stem (then the extension) cut so that the
// name takes at most `longest` bytes; empty when not even "." and the tag fit.
std::string partial_leaf(const std::filesystem::path& destination, const std::string& tag, std::size_t longest) {
    if (longest < tag.size() + 1) return {};
    const std::size_t room = longest - tag.size() - 1;
    const std::string stem = destination.stem().string();
    const std::string extension = destination.extension().string();
    const std::string_view kept_extension = cut_to(extension, room);
    const std::string_view kept_stem = cut_to(stem, room - kept_extension.size());
    return fmt::format(".{}{}{}", kept_stem, tag, kept_extension);
}

// The room for a name after `prefix` and a separator, in a path the system
// takes whole (PATH_MAX counts the terminating NUL).
std::size_t room_after(const std::string& prefix, std::size_t name_max) {
    const std::size_t used = prefix.size() + 1;
    return std::min(name_max, used < PATH_MAX - 1 ? PATH_MAX - 1 - used : std::size_t{0});
}

// Where the partial file of `destination` goes: ".{stem}.qs-tmp-{pid}-{n}
// {extension}" beside it, cut to fit the directory's longest name and the
// longest path. When the directory's own path leaves no room for that, the
// directory is reached through a descriptor of it (/proc/{pid}/fd/{fd}),
// which this process and its children (an encoder) can both name.
struct PartialPath {
    std::filesystem::path path;
    OwnedFd dir;
};
StepResult<PartialPath> partial_path(const std::filesystem::path& destination) {
    static std::atomic<unsigned> counter{0};
    std::filesystem::path dir = destination.parent_path();
    if (dir.empty()) dir = ".";
    const long name_max = ::pathconf(dir.c_str(), _PC_NAME_MAX);
    const std::size_t longest = name_max > 0 ? static_cast<std::size_t>(name_max) : std::size_t{NAME_MAX};
    const std::string tag = fmt::format(".qs-tmp-{}-{}", ::getpid(), counter.fetch_add(1));
    if (std::string leaf = partial_leaf(destination, tag, room_after(dir.native(), longest)); !leaf.empty())
        return PartialPath{dir / leaf, {}};
    OwnedFd held(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!held.valid()) return std::unexpected(StepError::system(errno));
    const std::string through = fmt::format("/proc/{}/fd/{}", ::getpid(), held.get());
    std::string leaf = partial_leaf(destination, tag, room_after(through, longest));
    if (leaf.empty()) return std::unexpected(StepError::system(ENAMETOOLONG));
    return PartialPath{std::filesystem::path(through) / leaf, std::move(held)};
}

// Makes sure that `size` bytes written over `file` from its start cannot be
// cut short by a full disk, a quota or the file-size limit: the blocks are
// reserved (the file's size and bytes unchanged), or where the file system
// reserves none, its free space must hold them all.
StepResult<void> reserve_in_place(const std::filesystem::path& file, std::uint64_t size) {
    struct rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && size > limit.rlim_cur)
        return std::unexpected(StepError::system(EFBIG));
    if (size == 0) return {};
    int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(StepError::system(errno));
    int err = 0;
    if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) != 0) {
        err = errno;
        if (err == EOPNOTSUPP || err == ENOSYS) {
            struct statvfs vfs{};
            if (::fstatvfs(fd, &vfs) != 0) err = errno;
            else err = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize < size ? ENOSPC : 0;
        }
    }
    ::close(fd);
    if (err != 0) return std::unexpected(StepError::system(err));
    return {};
}

// Writes what `fill` writes (from the file's start) over the file, then cuts
// it to `size`; a file that is not regular (a pipe, a device) is written as is.
StepResult<void> write_in_place(const std::filesystem::path& file, std::uint64_t size, const FileFill& fill) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(StepError::system(errno));
    struct stat st{};
    auto done = [&]() -> StepResult<void> {
        if (::fstat(fd, &st) != 0) return std::unexpected(StepError::system(errno));
        if (auto filled = fill(fd); !filled) return filled;
        if (S_ISREG(st.st_mode) && ::ftruncate(fd, static_cast<off_t>(size)) != 0)
            return std::unexpected(StepError::system(errno));
        return {};
    }();
    if (!done) {
        ::close(fd);
        return done;
    }
    if (::close(fd) != 0) return std::unexpected(StepError::system(errno));
    return {};
}

// Copies `from` (from its current offset to its end) to `to`.
StepResult<void> copy_all(int from, int to) {
    char buffer[1 << 16];
    for (;;) {
        ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(StepError::system(errno));
        }
        if (n == 0) return {};
        if (auto written = write_all(to, std::string_view(buffer, static_cast<std::size_t>(n))); !written) return written;
    }
}

// Replaces the file with what `fill` writes, `size` bytes.
StepResult<void> replace_with(const std::filesystem::path& target, std::uint64_t size, const FileFill& fill) {
    auto replacement = FileReplacement::begin(target, size);
    if (!replacement) return std::unexpected(replacement.error());
    if (replacement->in_place()) return write_in_place(replacement->write_path(), size, fill);
    int fd = ::open(replacement->write_path().c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(StepError::system(errno));
    if (auto filled = fill(fd); !filled) {
        ::close(fd);
        return filled;
    }
    if (::close(fd) != 0) return std::unexpected(StepError::system(errno));
    return replacement->commit();
}

}  // namespace

StepResult<void> write_whole_file(const std::filesystem::path& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(StepError::system(errno));
    return write_and_close(fd, bytes);
}

StepResult<FileReplacement> FileReplacement::begin(const std::filesystem::path& target,
                                                 std::optional<std::uint64_t> size) {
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
        auto made = partial_path(r.destination_);
        if (!made) return std::unexpected(made.error());
        std::filesystem::path partial = std::move(made->path);
        // O_EXCL: never reuse a name that exists; the mode goes through the umask.
        auto held = interrupts::hold_off_clean_up();
        int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::close(fd);
            r.dir_ = std::move(made->dir);
            r.partial_ = partial;
            r.registration_ = interrupts::TemporaryPath(std::move(partial));
            return r;
        }
        const int err = errno;
        if (err == EEXIST && attempt < 100) continue;
        // The directory takes no new file, but the file itself may be
        // writable: only when the new content is sure to fit whole.
        if (exists && (err == EACCES || err == EPERM) && size) {
            auto reserved = reserve_in_place(r.destination_, *size);
            if (!reserved) return std::unexpected(reserved.error());
            return r;
        }
        // Out of space or inodes and all else: the file stays as it was.
        return std::unexpected(StepError::system(err));
    }
}

FileReplacement::FileReplacement(FileReplacement&& other) noexcept
    : destination_(std::move(other.destination_)),
      partial_(std::exchange(other.partial_, {})),
      registration_(std::move(other.registration_)),
      keep_mode_(other.keep_mode_),
      keep_owner_(other.keep_owner_),
      dir_(std::move(other.dir_)) {}

FileReplacement& FileReplacement::operator=(FileReplacement&& other) noexcept {
    if (this != &other) {
        abandon();
        destination_ = std::move(other.destination_);
        partial_ = std::exchange(other.partial_, {});
        registration_ = std::move(other.registration_);
        keep_mode_ = other.keep_mode_;
        keep_owner_ = other.keep_owner_;
        dir_ = std::move(other.dir_);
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

StepResult<void> FileReplacement::commit() {
    if (in_place()) return {};
    // The owner first: a change of owner clears set-id bits that the mode then restores.
    if (keep_owner_ && ::chown(partial_.c_str(), keep_owner_->first, keep_owner_->second) != 0) {
        // Not allowed to give it away: the file becomes ours, as with any new file.
    }
    if (keep_mode_ && ::chmod(partial_.c_str(), *keep_mode_) != 0) {
        int err = errno;
        abandon();
        return std::unexpected(StepError::system(err));
    }
    if (::rename(partial_.c_str(), destination_.c_str()) != 0) {
        int err = errno;
        abandon();
        return std::unexpected(StepError::system(err));
    }
    partial_.clear();
    registration_.release();
    return {};
}

StepResult<void> replace_file(const std::filesystem::path& target, std::string_view bytes) {
    return replace_with(target, bytes.size(), [bytes](int fd) { return write_all(fd, bytes); });
}

StepResult<void> replace_file_from(const std::filesystem::path& target, const std::filesystem::path& source) {
    int from = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (from < 0) return std::unexpected(StepError::system(errno));
    struct stat st{};
    const int err = ::fstat(from, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
    if (err != 0) {
        ::close(from);
        return std::unexpected(StepError::system(err));
    }
    auto replaced = replace_with(target, static_cast<std::uint64_t>(st.st_size), [from](int to) { return copy_all(from, to); });
    ::close(from);
    return replaced;
}

}  // namespace support

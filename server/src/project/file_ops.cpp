#include "server/file_ops.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/file_write.hpp"
#include "support/utf8.hpp"

namespace server {
namespace {

std::string os_error(int code) { return support::os_error_text(code, support::OsErrorForm::MessageAndCode); }

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Anything already there, followed through links, or the link itself.
bool entry_exists(const std::filesystem::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 || ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::expected<std::string, ReadFailure> read_project_file(const std::filesystem::path& path) {
    // O_NONBLOCK: opening a named pipe must not wait for a writer.
    Fd file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    if (file.fd < 0) return std::unexpected(errno == ENOENT ? ReadFailure::NotFound : ReadFailure::Unreadable);
    struct stat st{};
    if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(ReadFailure::Unreadable);
    std::string text;
    text.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    while (true) {
        ssize_t n = ::read(file.fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(ReadFailure::Unreadable);
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    if (!support::is_valid_utf8(text)) return std::unexpected(ReadFailure::Unreadable);
    return text;
}

support::Result<void> write_project_file(const std::filesystem::path& path, std::string_view text) {
    // A pipe, socket or device would be written in place, and a pipe
    // without a reader would hold the job for good.
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
        return std::unexpected(std::string("not a regular file"));
    return support::replace_file(path, text, support::OsErrorForm::MessageAndCode);
}

std::expected<void, CreateError> create_empty_file(const std::filesystem::path& path) {
    if (entry_exists(path)) return std::unexpected(CreateError{CreateFailure::Exists, {}});
    Fd file{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666)};
    if (file.fd < 0) {
        const int err = errno;
        return std::unexpected(CreateError{err == EEXIST ? CreateFailure::Exists : CreateFailure::Failed, os_error(err)});
    }
    if (::close(std::exchange(file.fd, -1)) != 0) return std::unexpected(CreateError{CreateFailure::Failed, os_error(errno)});
    return {};
}

std::expected<void, CreateError> create_directory(const std::filesystem::path& path) {
    if (entry_exists(path)) return std::unexpected(CreateError{CreateFailure::Exists, {}});
    if (::mkdir(path.c_str(), 0777) != 0) {
        const int err = errno;
        return std::unexpected(CreateError{err == EEXIST ? CreateFailure::Exists : CreateFailure::Failed, os_error(err)});
    }
    return {};
}

}  // namespace server

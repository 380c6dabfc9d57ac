#include "server/file_ops.hpp"

#include <cerrno>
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

}  // namespace

std::expected<std::string, ReadFailure> read_project_file(const std::filesystem::path& path) {
    auto text = support::read_utf8_file(path, support::kNoReadLimit);
    if (!text) return std::unexpected(text.error().code == ENOENT ? ReadFailure::NotFound : ReadFailure::Unreadable);
    return std::move(*text);
}

support::StepResult<void> write_project_file(const std::filesystem::path& path, std::string_view text) {
    // A pipe, socket or device would be written in place, and a pipe
    // without a reader would hold the job for good.
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
        return std::unexpected(support::StepError::refused("not a regular file"));
    return support::replace_file(path, text);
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

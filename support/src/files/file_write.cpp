#include "support/file_write.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

namespace support {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

// Writes everything to `fd` and closes it; the error is the system's text.
Result<void> write_and_close(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return std::unexpected(errno_text(err));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return std::unexpected(errno_text(errno));
    return {};
}

}  // namespace

Result<void> write_whole_file(const std::filesystem::path& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(errno_text(errno));
    return write_and_close(fd, bytes);
}

Result<void> replace_file(const std::filesystem::path& target, std::string_view bytes) {
    static std::atomic<unsigned> counter{0};
    std::filesystem::path dir = target.parent_path();
    if (dir.empty()) dir = ".";
    int fd = -1;
    std::filesystem::path partial;
    for (int attempt = 0; fd < 0; ++attempt) {
        partial = dir / fmt::format(".{}.qs-tmp-{}-{}", target.filename().string(), ::getpid(), counter.fetch_add(1));
        // O_EXCL: never reuse a name that exists; the mode goes through the umask.
        fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && (errno != EEXIST || attempt > 100)) return std::unexpected(errno_text(errno));
    }
    auto written = write_and_close(fd, bytes);
    if (written && ::rename(partial.c_str(), target.c_str()) != 0) written = std::unexpected(errno_text(errno));
    if (!written) ::unlink(partial.c_str());
    return written;
}

}  // namespace support

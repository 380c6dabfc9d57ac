#include "file_read.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cache.hpp"
#include "limits.hpp"

namespace renderer_core::image_detail {

namespace {

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::optional<FileIdentity> file_identity(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                        static_cast<std::uint64_t>(st.st_size),
                        std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

std::optional<std::vector<std::uint8_t>> read_regular_file(const std::string& path, const ReadChecks& checks) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
    if (f.fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) return std::nullopt;
    const auto file_size = static_cast<std::uint64_t>(st.st_size);

    std::vector<std::uint8_t> bytes;
    std::size_t filled = 0;
    bool head_checked = false;
    bool text = false;
    auto read_some = [&](std::size_t want) -> std::optional<std::size_t> {
        for (;;) {
            ssize_t n = ::read(f.fd, bytes.data() + filled, want);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::nullopt;
            return static_cast<std::size_t>(n);
        }
    };
    // The head first, so that a refusal costs one small read; then the rest
    // in blocks, so that a text file full of NULs stops at its first block.
    bytes.resize(std::min<std::uint64_t>(kHeadBytes, std::max<std::uint64_t>(file_size, 1)));
    for (;;) {
        if (filled == bytes.size()) {
            if (!head_checked) {
                head_checked = true;
                if (checks.head && !checks.head(bytes, file_size)) return std::nullopt;
                text = checks.is_text && checks.is_text(bytes);
                if (text && std::memchr(bytes.data(), 0, filled) != nullptr) return std::nullopt;
                bytes.reserve(file_size);  // address space only; pages fill as blocks arrive
            }
            // The file may have grown since fstat: keep reading up to the cap.
            if (bytes.size() >= kMaxFileBytes) {
                std::uint8_t probe;
                ssize_t n = ::read(f.fd, &probe, 1);
                if (n == 0) break;
                if (n < 0 && errno == EINTR) continue;
                return std::nullopt;
            }
            const std::uint64_t next = std::max<std::uint64_t>(file_size, bytes.size() + 65536);
            bytes.resize(std::min<std::uint64_t>(kMaxFileBytes, std::min<std::uint64_t>(next, bytes.size() + (8u << 20))));
        }
        auto n = read_some(bytes.size() - filled);
        if (!n) return std::nullopt;
        if (*n == 0) break;
        if (text && std::memchr(bytes.data() + filled, 0, *n) != nullptr) return std::nullopt;
        filled += *n;
    }
    bytes.resize(filled);
    if (!head_checked) {
        if (checks.head && !checks.head(bytes, file_size)) return std::nullopt;
        if (checks.is_text && checks.is_text(bytes) && std::memchr(bytes.data(), 0, filled) != nullptr)
            return std::nullopt;
    }
    return bytes;
}

}  // namespace renderer_core::image_detail

/*
 * Reads whole regular files into memory under a byte cap, with optional content checks.
 * open_regular opens without blocking and lets only regular files through. read_guarded then grows
 * its buffer block by block up to the cap, runs the head check once enough bytes have arrived, and
 * runs the block check on every later chunk. The public readers wrap it for text or for bytes, and
 * read_utf8_file adds a UTF-8 check on top.
 */
#include "support/file_read.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include <fmt/format.h>

#include "support/owned_fd.hpp"
#include "support/utf8.hpp"

namespace support {
namespace {

// Growth past the size the file had when opened (a file still being written).
constexpr std::uint64_t kGrowStep = std::uint64_t{64} << 10;
// The buffer grows by at most this much per read, inside the space reserved
// for the whole file: pages are touched only as bytes arrive, and a block
// check stops a refused file early.
constexpr std::uint64_t kReadBlock = std::uint64_t{8} << 20;

// Lets the checks see a std::string and a byte vector through the same byte span.
std::span<const std::uint8_t> as_bytes(const char* data, std::size_t n) {
    return {reinterpret_cast<const std::uint8_t*>(data), n};
}
std::span<const std::uint8_t> as_bytes(const std::uint8_t* data, std::size_t n) { return {data, n}; }

// The descriptor of a regular file and the size it had when opened.
StepResult<std::pair<OwnedFd, std::uint64_t>> open_regular(const std::filesystem::path& path) {
    // O_NONBLOCK: opening a named pipe must not wait for a writer; it is refused below.
    OwnedFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!f.valid()) return std::unexpected(StepError::system(errno));
    struct stat st{};
    if (::fstat(f.get(), &st) != 0) return std::unexpected(StepError::system(errno));
    // A directory gets the system error EISDIR; every other kind that is not regular is a refusal
    // instead.
    if (S_ISDIR(st.st_mode)) return std::unexpected(StepError::system(EISDIR));
    if (!S_ISREG(st.st_mode)) return std::unexpected(StepError::refused("not a regular file"));
    // A negative st_size is clamped to 0.
    const auto size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
    return std::pair(std::move(f), size);
}

template <class Buffer>
StepResult<Buffer> read_guarded(const std::filesystem::path& path, const ReadLimit& limit, const ReadChecks& checks) {
    auto opened = open_regular(path);
    if (!opened) return std::unexpected(std::move(opened.error()));
    const OwnedFd f = std::move(opened->first);
    const auto file_size = opened->second;
    // The size at open is checked first, so an oversized file is refused before any byte is read.
    if (file_size > limit.max_bytes) return std::unexpected(StepError::refused(over_limit_text(limit)));
    // One byte past the cap tells a file that grew beyond it.
    const std::uint64_t hard = limit.max_bytes == std::numeric_limits<std::uint64_t>::max() ? limit.max_bytes
                                                                                            : limit.max_bytes + 1;
    const auto refused_content = [] { return std::unexpected(StepError::refused("refused by its content")); };

    Buffer bytes;
    std::size_t filled = 0;
    bool head_pending = checks.head || checks.block;
    // The head never reaches past the cap.
    const std::size_t head_size = static_cast<std::size_t>(std::min<std::uint64_t>(kReadHeadBytes, hard));
    const auto pass_head = [&] {
        head_pending = false;
        const auto head = as_bytes(bytes.data(), filled);
        return (!checks.head || checks.head(head, file_size)) && (!checks.block || checks.block(head));
    };
    // Address space only: pages fill as the blocks arrive.
    if (!head_pending) bytes.reserve(static_cast<std::size_t>(std::min(file_size + kGrowStep, hard)));
    // Worked case with no checks, a 10 MiB cap and a 9 MiB file: blocks of 8 MiB and 1 MiB, then
    // one 64 KiB growth where read returns 0, and the buffer is cut back to 9 MiB.
    for (;;) {
        if (filled == bytes.size()) {
            // Until the head check runs, the buffer is only head_size long, so nothing is reserved
            // for a file that its head may refuse.
            if (head_pending && filled >= head_size) {
                if (!pass_head()) return refused_content();
                bytes.reserve(static_cast<std::size_t>(std::min(file_size + kGrowStep, hard)));
            }
            // Reaching max_bytes + 1 means the file holds more than the cap; a file of exactly
            // max_bytes instead stops at a read of 0 into that extra byte.
            if (filled >= hard) return std::unexpected(StepError::refused(over_limit_text(limit)));
            const std::uint64_t next = head_pending       ? head_size
                                       : filled < file_size ? std::min<std::uint64_t>(file_size, filled + kReadBlock)
                                                            : filled + kGrowStep;
            bytes.resize(static_cast<std::size_t>(std::min(next, hard)));
        }
        // A short read leaves filled below the size, and the loop reads into the rest without
        // resizing.
        const ssize_t n = ::read(f.get(), bytes.data() + filled, bytes.size() - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(StepError::system(errno));
        }
        if (n == 0) break;
        // Chunks read before the head check are not checked one by one; pass_head hands the whole
        // head to the block check instead.
        if (!head_pending && checks.block && !checks.block(as_bytes(bytes.data() + filled, static_cast<std::size_t>(n))))
            return refused_content();
        filled += static_cast<std::size_t>(n);
    }
    bytes.resize(filled);
    // A file shorter than the head still gets both checks, on all its bytes.
    if (head_pending && !pass_head()) return refused_content();
    return bytes;
}

}  // namespace

StepResult<OwnedFd> open_regular_file(const std::filesystem::path& path) {
    auto opened = open_regular(path);
    if (!opened) return std::unexpected(std::move(opened.error()));
    return std::move(opened->first);
}

std::string byte_size_text(std::uint64_t bytes) {
    constexpr std::uint64_t mib = std::uint64_t{1} << 20, gib = std::uint64_t{1} << 30;
    // Picks the largest unit that divides evenly: 3 << 20 gives "3 MiB", 1500 gives "1500 bytes".
    return bytes % gib == 0   ? fmt::format("{} GiB", bytes / gib)
           : bytes % mib == 0 ? fmt::format("{} MiB", bytes / mib)
                              : fmt::format("{} bytes", bytes);
}

std::string over_limit_text(const ReadLimit& limit) {
    return fmt::format("file is larger than the {} limit for {}", byte_size_text(limit.max_bytes), limit.what);
}

StepResult<std::string> read_whole_file(const std::filesystem::path& path, const ReadLimit& limit,
                                        const ReadChecks& checks) {
    return read_guarded<std::string>(path, limit, checks);
}

StepResult<std::vector<std::uint8_t>> read_whole_file_bytes(const std::filesystem::path& path, const ReadLimit& limit,
                                                            const ReadChecks& checks) {
    return read_guarded<std::vector<std::uint8_t>>(path, limit, checks);
}

StepResult<std::string> read_utf8_file(const std::filesystem::path& path, const ReadLimit& limit) {
    auto bytes = read_whole_file(path, limit);
    if (!bytes) return bytes;
    // Invalid UTF-8 becomes a refusal carrying the checker's text; valid bytes are returned
    // unchanged.
    if (auto text = check_utf8_text(*bytes); !text) return std::unexpected(StepError::refused(std::move(text.error())));
    return bytes;
}

}  // namespace support

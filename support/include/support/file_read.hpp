#pragma once
// Reading input files whole: the one reader of every file named from outside
// (a request, a document, a script's output, a package's inputs).
//
// The file is opened without blocking, so a named pipe never waits for a
// writer; it must be a regular file (a directory fails as the system's
// EISDIR, a pipe, socket or device is refused as "not a regular file"); and
// it may hold at most the cap of its kind: a larger file is refused before it
// is read, and a file that grows while it is read is refused once it passes
// the cap, so "/dev/zero" or a sparse file of any size costs nothing.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/step_error.hpp"
#include "support/owned_fd.hpp"

namespace support {

struct ReadLimit {
    std::uint64_t max_bytes;
    std::string_view what;  // the kind of file, as a refusal names it
};

// The caps of the system's whole-file reads, by kind of file.
inline constexpr ReadLimit kSequenceFileLimit{std::uint64_t{16} << 20, "sequence files"};
inline constexpr ReadLimit kProjectConfigLimit{std::uint64_t{16} << 20, "project configuration files"};
inline constexpr ReadLimit kAnimationDocumentLimit{std::uint64_t{1} << 30, "animation documents"};
inline constexpr ReadLimit kImageFileLimit{std::uint64_t{256} << 20, "image files"};
inline constexpr ReadLimit kFontFileLimit{std::uint64_t{256} << 20, "font files"};
// The project files that the browser opens for editing are read at any size.
inline constexpr ReadLimit kNoReadLimit{std::numeric_limits<std::uint64_t>::max(), "files"};

// Bytes handed to a head check: enough for any format's signature and
// declared dimensions.
inline constexpr std::size_t kReadHeadBytes = 4096;

// Checks of the content as it comes, so that a refusal costs one small read.
// `head` sees the first kReadHeadBytes (or the whole of a shorter file) and
// the size the file had when opened, before anything else is read; `block`
// sees those first bytes, then each later block. False from either refuses
// the file.
struct ReadChecks {
    std::function<bool(std::span<const std::uint8_t> head, std::uint64_t file_size)> head;
    std::function<bool(std::span<const std::uint8_t> block)> block;
};

StepResult<std::string> read_whole_file(const std::filesystem::path& path, const ReadLimit& limit,
                                        const ReadChecks& checks = {});
StepResult<std::vector<std::uint8_t>> read_whole_file_bytes(const std::filesystem::path& path, const ReadLimit& limit,
                                                            const ReadChecks& checks = {});

// Opens a file named from outside for reading as the whole-file reads do
// (without waiting on a named pipe; a directory fails as EISDIR, anything
// but a regular file is refused) and hands over its descriptor, for readers
// that seek in it themselves.
StepResult<OwnedFd> open_regular_file(const std::filesystem::path& path);

// The file's bytes, which must be UTF-8 ("stream did not contain valid UTF-8").
StepResult<std::string> read_utf8_file(const std::filesystem::path& path, const ReadLimit& limit);

// "file is larger than the 16 MiB limit for sequence files"
std::string over_limit_text(const ReadLimit& limit);
// A size as the messages name it: "1 GiB", "16 MiB" or "1000 bytes".
std::string byte_size_text(std::uint64_t bytes);

}  // namespace support

#pragma once
// Reading zip archives with libarchive's seekable zip reader, which takes
// entry types and modes from the central directory, decompresses deflate and
// zstd, and checks each entry's CRC-32 when its content has been read to the end.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "support/result.hpp"

struct archive;
struct archive_entry;

namespace player {

// One entry during a pass; valid only inside the pass's callback.
class ZipEntry {
public:
    std::string_view name() const { return name_; }
    bool is_regular_file() const;
    bool is_encrypted() const;
    // The next chunk of decompressed content into `buffer`; 0 at the end.
    // Errors are the reader's messages ("Invalid checksum" for a CRC mismatch).
    support::Result<std::size_t> read(std::span<char> buffer);
    // The whole content; refused when it would pass `limit` bytes.
    support::Result<std::string> read_all(std::uint64_t limit);
    // Proves the entry can be decompressed by reading its first chunk.
    support::Result<void> open_check();

private:
    friend class ZipReader;
    ZipEntry(struct archive* a, struct archive_entry* e, std::string name) : archive_(a), entry_(e), name_(std::move(name)) {}
    struct archive* archive_;
    struct archive_entry* entry_;
    std::string name_;
};

class ZipReader {
public:
    // Reads the archive in the open file `fd` (borrowed: it must stay open
    // while the reader is used). Each pass starts from the first entry.
    explicit ZipReader(int fd) : fd_(fd) {}

    // Calls `visit` for every entry in archive order until it returns false
    // or fails; fails with the reader's message on a damaged archive.
    template <class Visit>
    support::Result<void> for_each_entry(Visit&& visit) {
        return run_pass(&visit, [](void* v, ZipEntry& e) -> support::Result<bool> { return (*static_cast<Visit*>(v))(e); });
    }

private:
    using VisitFn = support::Result<bool> (*)(void*, ZipEntry&);
    support::Result<void> run_pass(void* visit, VisitFn fn);
    int fd_;
};

}  // namespace player

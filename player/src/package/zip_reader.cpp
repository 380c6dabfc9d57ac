/*
 * Reads zip packages through libarchive's seekable zip reader. Each run_pass rewinds the
 * descriptor and opens a fresh reader, so the manifest pass and the unpacking pass can run on the
 * same file one after the other. Each entry is wrapped in a ZipEntry and handed to the visitor:
 * true goes on, false stops the pass with success, and an error aborts it. A ZipEntry points into
 * the reader, which is freed when run_pass returns, so it is usable only during its visit.
 */
#include "player/zip_reader.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include "support/message_text.hpp"

namespace player {
namespace {

// Any message mentioning a bad CRC is replaced with one fixed text. Any other library message is
// passed through library_message, and a reader with no message gets a generic one.
std::string reader_message(struct archive* a) {
    const char* text = archive_error_string(a);
    std::string message = text ? std::string(support::library_message(text)) : "cannot read the zip archive";
    // libarchive words a CRC mismatch as "ZIP bad CRC: 0x... should be 0x...".
    if (message.find("bad CRC") != std::string::npos) return "Invalid checksum";
    return message;
}

struct ArchiveCloser {
    void operator()(struct archive* a) const { archive_read_free(a); }
};

}  // namespace

bool ZipEntry::is_regular_file() const { return archive_entry_filetype(entry_) == AE_IFREG; }

bool ZipEntry::is_encrypted() const { return archive_entry_is_encrypted(entry_) != 0; }

// A result of 0 means the entry's data is used up. read_all and the unpacking loops depend on this
// to stop.
support::Result<std::size_t> ZipEntry::read(std::span<char> buffer) {
    const la_ssize_t n = archive_read_data(archive_, buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(reader_message(archive_));
    return static_cast<std::size_t>(n);
}

support::Result<std::string> ZipEntry::read_all(std::uint64_t limit) {
    std::string out;
    char chunk[64 * 1024];
    while (true) {
        auto n = read(chunk);
        if (!n) return std::unexpected(std::move(n.error()));
        if (*n == 0) return out;
        // Checked before appending, so the text never passes limit. With a limit of 100, reading
        // 60 bytes then 50 fails, while an entry of exactly 100 bytes is accepted.
        if (out.size() + *n > limit)
            return std::unexpected("entry " + name_ + " is larger than " + std::to_string(limit) + " bytes");
        out.append(chunk, *n);
    }
}

// Reads one chunk of at most 256 bytes, so only faults in the first bytes are seen. The rest of
// the entry is not read.
support::Result<void> ZipEntry::open_check() {
    if (is_encrypted()) return std::unexpected("entry " + name_ + " is encrypted");
    char chunk[256];
    auto n = read(chunk);
    if (!n) return std::unexpected(std::move(n.error()));
    return {};
}

support::Result<void> ZipReader::run_pass(void* visit, VisitFn fn) {
    std::unique_ptr<struct archive, ArchiveCloser> a(archive_read_new());
    if (!a) return std::unexpected(std::string("out of memory"));
    archive_read_support_format_zip_seekable(a.get());
    // Rewinding is what lets a second pass start from the archive's beginning after an earlier
    // pass stopped partway.
    if (::lseek(fd_, 0, SEEK_SET) < 0) return std::unexpected(std::string("cannot seek in the package file"));
    if (archive_read_open_fd(a.get(), fd_, 64 * 1024) != ARCHIVE_OK) return std::unexpected(reader_message(a.get()));
    while (true) {
        struct archive_entry* e = nullptr;
        const int status = archive_read_next_header(a.get(), &e);
        if (status == ARCHIVE_EOF) return {};
        // Warnings are let through. Only statuses below ARCHIVE_WARN, the failed and fatal ones,
        // end the pass.
        if (status < ARCHIVE_WARN) return std::unexpected(reader_message(a.get()));
        // The UTF-8 name where the archive gives one; the raw bytes otherwise.
        const char* name = archive_entry_pathname_utf8(e);
        if (name == nullptr) name = archive_entry_pathname(e);
        // An entry with no name at all is visited under the empty name.
        ZipEntry entry(a.get(), e, name ? name : "");
        auto more = fn(visit, entry);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return {};
    }
}

}  // namespace player

/*
 * Builds a zip archive wholly in memory with classic 32-bit fields and no zip64. Sizes and offsets
 * must therefore stay below 2^32, and entries must number at most 65,535. add computes the CRC,
 * deflates the content and passes the record to add_record, which appends the local header and
 * data to bytes_ and keeps a CentralEntry. finish appends the central directory and the end
 * record, returns the bytes, and empties the writer so it can be used again.
 */
#include "player/zip_writer.hpp"

#include <algorithm>
#include <limits>
#include <new>

#include <zlib.h>

namespace player {
namespace {

constexpr std::uint64_t max_field = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t max_entries = std::numeric_limits<std::uint16_t>::max();
// 20 is zip version 2.0, the level that deflate needs.
constexpr std::uint16_t version_needed = 20;
// Made on Unix (3), so readers take the high attribute bits as a file mode.
constexpr std::uint16_t version_made_by = (3 << 8) | 20;
// The zip language-encoding flag, which marks a name as UTF-8. add_record sets it only for names
// that are not plain ASCII.
constexpr std::uint16_t utf8_name_flag = 1 << 11;

// Zip stores integers little-endian, low byte first.
void put16(std::string& out, std::uint16_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
}

void put32(std::string& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
    put16(out, static_cast<std::uint16_t>(v >> 16));
}

bool is_ascii(std::string_view text) {
    for (unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}

}  // namespace

// Packs hour, minute and halved second into time, and year offset from 1980, month and day into
// date. At 13:45:31, time is 13<<11 | 45<<5 | 15 = 28079, because odd seconds round down. Years
// outside 1980 to 2107, which the 7-bit year field cannot hold, and failed conversions give the
// default-constructed value.
DosTime DosTime::from_utc(std::time_t t) {
    std::tm tm{};
    if (::gmtime_r(&t, &tm) == nullptr) return {};
    const int year = tm.tm_year + 1900;
    if (year < 1980 || year > 2107) return {};
    DosTime d;
    d.time = static_cast<std::uint16_t>(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2);
    d.date = static_cast<std::uint16_t>((year - 1980) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday);
    return d;
}

// Compresses in a single call into a buffer of deflateBound's size, which is large enough for the
// whole output. Both a failed setup and a stream that does not finish are reported as
// std::bad_alloc.
std::string deflate_raw(std::string_view content, int level) {
    z_stream z{};
    // A negative window size asks for raw deflate, as zip entries hold it.
    if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::bad_alloc();
    std::string out(deflateBound(&z, static_cast<uLong>(content.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
    z.avail_in = static_cast<uInt>(content.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int status = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    if (status != Z_STREAM_END) throw std::bad_alloc();
    return out;
}

std::uint32_t crc32_of(std::string_view content) {
    uLong crc = crc32(0L, Z_NULL, 0);
    // zlib takes at most 4 GiB per call.
    while (!content.empty()) {
        // Feeds 1 GiB at a time, so 2.5 GiB of content takes calls of 1, 1 and 0.5 GiB.
        const auto n = static_cast<uInt>(std::min<std::size_t>(content.size(), 1u << 30));
        crc = crc32(crc, reinterpret_cast<const Bytef*>(content.data()), n);
        content.remove_prefix(n);
    }
    return static_cast<std::uint32_t>(crc);
}

support::Result<void> ZipWriter::add(std::string_view name, std::string_view content, DosTime modified) {
    // Too-large content is rejected before any CRC or compression work is spent on it.
    if (content.size() > max_field) return std::unexpected(std::string("entry too large for a zip archive"));
    ZipEntryRecord record;
    record.name = std::string(name);
    record.modified = modified;
    record.crc32 = crc32_of(content);
    record.uncompressed_size = content.size();
    record.data = deflate_raw(content, 6);
    return add_record(record);
}

// The fields that the local header and the central directory share, from
// "version needed" to the extra field's length.
void ZipWriter::put_shared_fields(std::string& out, const CentralEntry& entry) {
    const ZipEntryRecord& h = entry.header;
    put16(out, version_needed);
    put16(out, h.flags);
    put16(out, h.method);
    put16(out, h.modified.time);
    put16(out, h.modified.date);
    put32(out, h.crc32);
    // The compressed size comes from the central entry, because the header record keeps only the
    // uncompressed size.
    put32(out, static_cast<std::uint32_t>(entry.compressed_size));
    put32(out, static_cast<std::uint32_t>(h.uncompressed_size));
    put16(out, static_cast<std::uint16_t>(h.name.size()));
    put16(out, 0);  // extra field
}

support::Result<void> ZipWriter::add_record(const ZipEntryRecord& record) {
    // The count is checked before appending, so at most 65,535 entries exist and the 16-bit counts
    // in finish never truncate.
    if (entries_.size() >= max_entries) return std::unexpected(std::string("too many entries for a zip archive"));
    if (record.name.size() > std::numeric_limits<std::uint16_t>::max())
        return std::unexpected(std::string("entry name too long for a zip archive"));
    // The 30 is the local header size, a 4-byte signature plus the 26 bytes of shared fields.
    // Header, name and data must all end below 2^32, or the offsets that finish writes would not
    // fit.
    if (record.data.size() > max_field || record.uncompressed_size > max_field ||
        bytes_.size() + record.data.size() + record.name.size() + 30 > max_field)
        return std::unexpected(std::string("package too large for a zip archive"));
    CentralEntry entry;
    entry.header.name = record.name;
    entry.header.method = record.method;
    entry.header.flags = static_cast<std::uint16_t>(record.flags | (is_ascii(record.name) ? 0 : utf8_name_flag));
    entry.header.modified = record.modified;
    entry.header.crc32 = record.crc32;
    entry.header.uncompressed_size = record.uncompressed_size;
    entry.header.unix_mode = record.unix_mode;
    entry.compressed_size = record.data.size();
    // The offset is taken before the local header is written, so the central directory entry
    // points at that header's signature.
    entry.offset = bytes_.size();
    const ZipEntryRecord& h = entry.header;
    put32(bytes_, 0x04034b50);
    put_shared_fields(bytes_, entry);
    bytes_ += h.name;
    bytes_ += record.data;
    entries_.push_back(std::move(entry));
    return {};
}

support::Result<std::string> ZipWriter::finish() {
    const std::uint64_t directory_offset = bytes_.size();
    for (const CentralEntry& entry : entries_) {
        const ZipEntryRecord& h = entry.header;
        put32(bytes_, 0x02014b50);
        put16(bytes_, version_made_by);
        put_shared_fields(bytes_, entry);
        put16(bytes_, 0);  // comment
        put16(bytes_, 0);  // disk
        put16(bytes_, 0);  // internal attributes
        // The Unix mode goes in the high 16 bits of the external attributes, where readers look
        // for it because version_made_by names Unix.
        put32(bytes_, h.unix_mode << 16);
        put32(bytes_, static_cast<std::uint32_t>(entry.offset));
        bytes_ += h.name;
    }
    const std::uint64_t directory_size = bytes_.size() - directory_offset;
    // Only the end record's 22 bytes are added here. Every earlier byte was already kept within
    // range by add_record's checks or by this one.
    if (bytes_.size() + 22 > max_field) return std::unexpected(std::string("package too large for a zip archive"));
    put32(bytes_, 0x06054b50);
    // The disk numbers are zero because the archive is a single file.
    put16(bytes_, 0);
    put16(bytes_, 0);
    put16(bytes_, static_cast<std::uint16_t>(entries_.size()));
    put16(bytes_, static_cast<std::uint16_t>(entries_.size()));
    put32(bytes_, static_cast<std::uint32_t>(directory_size));
    put32(bytes_, static_cast<std::uint32_t>(directory_offset));
    put16(bytes_, 0);  // comment
    // The writer is cleared after the move, so a later add starts a new archive at offset 0.
    std::string out = std::move(bytes_);
    bytes_.clear();
    entries_.clear();
    return out;
}

}  // namespace player

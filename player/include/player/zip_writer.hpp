#pragma once
// A zip archive built in memory: local headers with sizes and CRC-32 in
// place (no data descriptors), then the central directory and the end
// record. No zip64: an archive past the classic limits is refused.

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace player {

// A modification time in the zip date and time fields (2-second resolution).
struct DosTime {
    std::uint16_t time = 0;
    std::uint16_t date = (1 << 5) | 1;  // 1980-01-01 00:00:00

    // A UTC time; outside 1980..2107 it is 1980-01-01 00:00:00.
    static DosTime from_utc(std::time_t t);
};

inline constexpr std::uint16_t zip_method_stored = 0;
inline constexpr std::uint16_t zip_method_deflate = 8;
inline constexpr std::uint16_t zip_method_zstd = 93;
inline constexpr std::uint32_t zip_regular_file_mode = 0100644;

// One entry as it goes into the archive, its data already compressed.
struct ZipEntryRecord {
    std::string name;
    std::uint16_t method = zip_method_deflate;
    std::uint16_t flags = 0;  // general-purpose bits (bit 0: encrypted)
    DosTime modified;
    std::uint32_t crc32 = 0;
    std::uint64_t uncompressed_size = 0;
    std::string data;
    std::uint32_t unix_mode = zip_regular_file_mode;  // high 16 bits of the external attributes
};

// Deflate (raw, no zlib wrapper) at `level`.
std::string deflate_raw(std::string_view content, int level);
std::uint32_t crc32_of(std::string_view content);

class ZipWriter {
public:
    // Adds `content` deflated at level 6 as a regular file rw-r--r--.
    support::Result<void> add(std::string_view name, std::string_view content, DosTime modified);
    // Adds an entry exactly as given.
    support::Result<void> add_record(const ZipEntryRecord& record);
    // The finished archive; the writer is empty afterwards.
    support::Result<std::string> finish();

private:
    struct CentralEntry {
        ZipEntryRecord header;  // its data left out
        std::uint64_t compressed_size = 0;
        std::uint64_t offset = 0;
    };
    static void put_shared_fields(std::string& out, const CentralEntry& entry);
    std::string bytes_;
    std::vector<CentralEntry> entries_;
};

}  // namespace player

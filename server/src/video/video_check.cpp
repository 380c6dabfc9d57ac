#include "video_check.hpp"

#include <array>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace server {
namespace {

// ffmpeg's own wording for a failed write of its output (fftools).
constexpr std::array<std::string_view, 4> kWriteErrors = {
    "Error writing trailer of ", "Error closing file ", "av_interleaved_write_frame(): ", "Error muxing a packet"};

class Reader {
public:
    // Never waits on a named pipe: only a regular file is read.
    explicit Reader(const std::filesystem::path& file) : fd_(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {
        struct stat st{};
        if (fd_ >= 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) size_ = static_cast<std::uint64_t>(st.st_size);
    }
    ~Reader() {
        if (fd_ >= 0) ::close(fd_);
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    std::uint64_t size() const { return size_; }
    // `n` bytes at `at`, or false when the file has fewer.
    bool read(std::uint64_t at, unsigned char* out, std::size_t n) const {
        if (fd_ < 0 || at > size_ || n > size_ - at) return false;
        std::size_t done = 0;
        while (done < n) {
            ssize_t got = ::pread(fd_, out + done, n - done, static_cast<off_t>(at + done));
            if (got <= 0) return false;
            done += static_cast<std::size_t>(got);
        }
        return true;
    }

private:
    int fd_;
    std::uint64_t size_ = 0;
};

std::uint64_t big_endian(const unsigned char* p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = v << 8 | p[i];
    return v;
}

// The top-level boxes of an ISO media file, walked to the file's end.
bool iso_media_complete(const Reader& in) {
    bool index = false;
    std::uint64_t at = 0;
    while (at < in.size()) {
        unsigned char head[16];
        if (!in.read(at, head, 8)) return false;
        std::uint64_t size = big_endian(head, 4);
        std::uint64_t header = 8;
        if (size == 1) {
            if (!in.read(at + 8, head + 8, 8)) return false;
            size = big_endian(head + 8, 8);
            header = 16;
        } else if (size == 0) {
            size = in.size() - at;  // the last box runs to the end
        }
        if (size < header || size > in.size() - at) return false;
        if (std::string_view(reinterpret_cast<const char*>(head + 4), 4) == "moov") index = true;
        at += size;
    }
    return index;
}

// An EBML variable-length number at `at`: its value and its length; an
// all-ones value (an unknown size) is reported as `unknown`.
bool read_vint(const Reader& in, std::uint64_t at, bool strip_marker, std::uint64_t& value, std::size_t& length,
               bool& unknown) {
    unsigned char bytes[8];
    if (!in.read(at, bytes, 1) || bytes[0] == 0) return false;
    length = 1;
    while (!(bytes[0] & (0x80 >> (length - 1)))) ++length;
    if (!in.read(at, bytes, length)) return false;
    value = big_endian(bytes, length);
    const std::uint64_t marker = std::uint64_t{1} << (7 * length);
    unknown = strip_marker && (value & (marker - 1)) == marker - 1;
    if (strip_marker) value &= marker - 1;
    return true;
}

// A Matroska file: the EBML header, then a segment whose size was written
// when the file was finished.
bool matroska_complete(const Reader& in) {
    std::uint64_t at = 0;
    for (int element = 0; element < 2; ++element) {
        std::uint64_t id = 0, size = 0;
        std::size_t id_length = 0, size_length = 0;
        bool unknown = false;
        if (!read_vint(in, at, false, id, id_length, unknown)) return false;
        if (!read_vint(in, at + id_length, true, size, size_length, unknown) || unknown) return false;
        const std::uint64_t body = at + id_length + size_length;
        if (body > in.size() || size > in.size() - body) return false;
        if (element == 1) return id == 0x18538067;
        at = body + size;
    }
    return false;
}

}  // namespace

std::string output_write_errors(std::string_view stderr_bytes) {
    // ffmpeg's progress line ends in a carriage return, so a report may
    // follow it on the same line.
    std::string found;
    std::size_t start = 0;
    while (start < stderr_bytes.size()) {
        std::size_t end = stderr_bytes.find_first_of("\r\n", start);
        if (end == std::string_view::npos) end = stderr_bytes.size();
        const std::string_view line = stderr_bytes.substr(start, end - start);
        for (std::string_view report : kWriteErrors) {
            if (std::size_t at = line.find(report); at != std::string_view::npos) {
                found += found.empty() ? "" : "\n";
                found += line.substr(at);
                break;
            }
        }
        start = end + 1;
    }
    return found;
}

bool container_complete(const std::filesystem::path& file) {
    Reader in(file);
    unsigned char head[8];
    if (!in.read(0, head, 8)) return true;
    if (std::string_view(reinterpret_cast<const char*>(head + 4), 4) == "ftyp") return iso_media_complete(in);
    if (big_endian(head, 4) == 0x1A45DFA3) return matroska_complete(in);
    return true;
}

}  // namespace server

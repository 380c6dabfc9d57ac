#include "video_check.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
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
        regular_ = fd_ >= 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
        if (regular_) size_ = static_cast<std::uint64_t>(st.st_size);
    }
    ~Reader() {
        if (fd_ >= 0) ::close(fd_);
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    bool regular() const { return regular_; }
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
    bool regular_ = false;
    std::uint64_t size_ = 0;
};

std::uint64_t big_endian(const unsigned char* p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = v << 8 | p[i];
    return v;
}

struct Box {
    std::uint64_t body = 0, end = 0;  // where its content begins, and where the box ends
    std::string_view type;
    char type_bytes[4]{};
};

// The box at `at` within [at, limit); `to_end` allows a size of 0, which
// runs to `limit` (the last box of the file only).
bool read_box(const Reader& in, std::uint64_t at, std::uint64_t limit, bool to_end, Box& box) {
    unsigned char head[16];
    if (limit - at < 8 || !in.read(at, head, 8)) return false;
    std::uint64_t size = big_endian(head, 4);
    std::uint64_t header = 8;
    if (size == 1) {
        if (limit - at < 16 || !in.read(at + 8, head + 8, 8)) return false;
        size = big_endian(head + 8, 8);
        header = 16;
    } else if (size == 0) {
        if (!to_end) return false;
        size = limit - at;
    }
    if (size < header || size > limit - at) return false;
    std::copy(head + 4, head + 8, box.type_bytes);
    box.type = std::string_view(box.type_bytes, 4);
    box.body = at + header;
    box.end = at + size;
    return true;
}

// The boxes that fill [from, to) exactly, each given to `each` (false stops
// the walk as a failure).
template <class Each>
bool walk_boxes(const Reader& in, std::uint64_t from, std::uint64_t to, bool last_to_end, Each&& each) {
    for (std::uint64_t at = from; at < to;) {
        Box box;
        if (!read_box(in, at, to, last_to_end, box) || !each(box)) return false;
        at = box.end;
    }
    return true;
}

// The first box of `type` among those filling `parent`'s content.
std::optional<Box> child_box(const Reader& in, const Box& parent, std::string_view type) {
    std::optional<Box> found;
    const bool whole = walk_boxes(in, parent.body, parent.end, false, [&](const Box& box) {
        if (!found && box.type == type) found = box;
        return true;
    });
    return whole ? found : std::nullopt;
}

// A track a player can read: its sample table, with the descriptions,
// times, chunks, sizes and offsets of its samples.
bool track_readable(const Reader& in, const Box& trak) {
    auto mdia = child_box(in, trak, "mdia");
    auto minf = mdia ? child_box(in, *mdia, "minf") : std::nullopt;
    auto stbl = minf ? child_box(in, *minf, "stbl") : std::nullopt;
    if (!stbl) return false;
    bool stsd = false, stts = false, stsc = false, sizes = false, offsets = false;
    const bool whole = walk_boxes(in, stbl->body, stbl->end, false, [&](const Box& box) {
        stsd |= box.type == "stsd";
        stts |= box.type == "stts";
        stsc |= box.type == "stsc";
        sizes |= box.type == "stsz" || box.type == "stz2";
        offsets |= box.type == "stco" || box.type == "co64";
        return true;
    });
    return whole && stsd && stts && stsc && sizes && offsets;
}

// The index: its header and at least one readable track, every box of it whole.
bool index_readable(const Reader& in, const Box& moov) {
    bool header = false, track = false;
    const bool whole = walk_boxes(in, moov.body, moov.end, false, [&](const Box& box) {
        header |= box.type == "mvhd";
        if (box.type == "trak" && !track) track = track_readable(in, box);
        return true;
    });
    return whole && header && track;
}

// An ISO media file (MP4, MOV): it begins with its file type, its top-level
// boxes run exactly to the file's end (a box of size 0 only as the last one),
// and it holds its media data and an index a player can read.
bool iso_media_complete(const Reader& in) {
    bool first = true, media = false, index = false;
    const bool whole = walk_boxes(in, 0, in.size(), true, [&](const Box& box) {
        if (first && box.type != "ftyp") return false;
        first = false;
        media |= box.type == "mdat";
        if (box.type == "moov") {
            if (index || !index_readable(in, box)) return false;
            index = true;
        }
        return true;
    });
    return whole && media && index;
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

constexpr std::uint64_t kEbmlHeader = 0x1A45DFA3, kSegment = 0x18538067, kTracks = 0x1654AE6B, kCluster = 0x1F43B675;

struct Element {
    std::uint64_t id = 0, body = 0, end = 0;
};

// The element at `at` within [at, limit), its size written.
bool read_element(const Reader& in, std::uint64_t at, std::uint64_t limit, Element& element) {
    std::uint64_t size = 0;
    std::size_t id_length = 0, size_length = 0;
    bool unknown = false;
    if (!read_vint(in, at, false, element.id, id_length, unknown)) return false;
    if (!read_vint(in, at + id_length, true, size, size_length, unknown) || unknown) return false;
    element.body = at + id_length + size_length;
    if (element.body > limit || size > limit - element.body) return false;
    element.end = element.body + size;
    return true;
}

// A Matroska or WebM file: the EBML header, then a segment whose size was
// written when the file was finished, filled exactly by elements whose sizes
// were written too, among them the tracks and at least one cluster.
bool matroska_complete(const Reader& in) {
    Element header, segment;
    if (!read_element(in, 0, in.size(), header) || header.id != kEbmlHeader) return false;
    if (!read_element(in, header.end, in.size(), segment) || segment.id != kSegment) return false;
    bool tracks = false, cluster = false;
    for (std::uint64_t at = segment.body; at < segment.end;) {
        Element child;
        if (!read_element(in, at, segment.end, child)) return false;
        tracks |= child.id == kTracks;
        cluster |= child.id == kCluster;
        at = child.end;
    }
    return tracks && cluster;
}

// The container ffmpeg writes for an output, chosen by its extension.
enum class Container { IsoMedia, Matroska, Other };

Container container_of(const std::filesystem::path& output) {
    std::string extension = output.extension().string();
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (std::string_view iso : {".mp4", ".m4v", ".m4a", ".mov", ".3gp", ".3g2", ".f4v"})
        if (extension == iso) return Container::IsoMedia;
    for (std::string_view mkv : {".mkv", ".webm", ".mka"})
        if (extension == mkv) return Container::Matroska;
    return Container::Other;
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

bool container_complete(const std::filesystem::path& file, const std::filesystem::path& output) {
    Reader in(file);
    if (!in.regular()) return true;  // a pipe or a device: nothing to read back
    Container asked = container_of(output);
    if (asked == Container::Other) {
        // Judged by what it begins as: ffmpeg may have chosen by the content.
        unsigned char head[8];
        if (!in.read(0, head, 8)) return true;
        if (std::string_view(reinterpret_cast<const char*>(head + 4), 4) == "ftyp") asked = Container::IsoMedia;
        else if (big_endian(head, 4) == kEbmlHeader) asked = Container::Matroska;
        else return true;
    }
    return asked == Container::IsoMedia ? iso_media_complete(in) : matroska_complete(in);
}

}  // namespace server

#pragma once
// Videos built box by box, as a stand-in ffmpeg leaves them: the least an
// MP4 or a WebM holds to be whole, and the pieces to cut or break one.

#include <cstdint>
#include <string>

namespace video_boxes {

// An ISO media box: its 32-bit size, its type, its content.
inline std::string box(const std::string& type, const std::string& body) {
    const std::uint32_t size = static_cast<std::uint32_t>(body.size() + 8);
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(size >> shift));
    return out + type + body;
}

// The index of one track, with its header and sample table.
inline std::string whole_index() {
    const std::string full_box(4, '\0');  // version and flags
    const std::string stbl = box("stbl", box("stsd", full_box + std::string(4, '\0')) + box("stts", full_box + std::string(4, '\0')) +
                                             box("stsc", full_box + std::string(4, '\0')) +
                                             box("stsz", full_box + std::string(8, '\0')) + box("stco", full_box + std::string(4, '\0')));
    const std::string trak = box("trak", box("tkhd", full_box + std::string(80, '\0')) +
                                             box("mdia", box("mdhd", full_box + std::string(20, '\0')) +
                                                             box("hdlr", full_box + std::string(21, '\0')) +
                                                             box("minf", box("vmhd", full_box + std::string(8, '\0')) + stbl)));
    return box("moov", box("mvhd", full_box + std::string(96, '\0')) + trak);
}

// An MP4 whose media data are `media` bytes.
inline std::string whole_mp4(std::size_t media = 300) {
    return box("ftyp", std::string("isom\0\0\2\0", 8)) + box("free", "") + box("mdat", std::string(media, 'm')) + whole_index();
}

// A Matroska element of fewer than 127 bytes.
inline std::string element(const std::string& id, const std::string& body) {
    return id + static_cast<char>(0x80 | body.size()) + body;
}
inline const std::string kEbmlHeader = element("\x1A\x45\xDF\xA3", "webm");
inline const std::string kSegmentId = "\x18\x53\x80\x67";

// A segment whose size is written as `size_bytes`.
inline std::string segment(const std::string& size_bytes, const std::string& body) {
    return kEbmlHeader + kSegmentId + size_bytes + body;
}

// A WebM with its tracks and one cluster.
inline std::string whole_webm() {
    const std::string body = element("\x16\x54\xAE\x6B", "track") + element("\x1F\x43\xB6\x75", "frames");
    return segment(std::string(1, static_cast<char>(0x80 | body.size())), body);
}

}  // namespace video_boxes

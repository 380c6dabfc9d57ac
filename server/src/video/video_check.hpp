#pragma once
// Whether a video that ffmpeg says it wrote is whole. ffmpeg ends with 0 even
// when writing its trailer or closing the file failed (a full disk, a quota,
// the file-size limit), leaving a file that no player opens.

#include <filesystem>
#include <string>
#include <string_view>

namespace server {

// ffmpeg's lines that report a failed write of its output, in the order it
// wrote them ("Error writing trailer of ...", "Error closing file ...", a
// packet that could not be written); none for a clean run.
std::string output_write_errors(std::string_view stderr_bytes);

// False when `file` starts as an MP4/MOV (ISO media boxes) or a Matroska/WebM
// file but is cut: for MP4 the top-level boxes must run exactly to the end of
// the file and include the index ("moov"); for Matroska the segment's size
// must have been written and fit the file. Other content is not judged.
bool container_complete(const std::filesystem::path& file);

}  // namespace server

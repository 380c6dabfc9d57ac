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

// Whether `file`, written for `output`, is a video a player could read. For
// the containers ffmpeg chooses by the extensions of MP4/MOV (ISO media
// boxes) and of Matroska/WebM, or a file that begins as one of them: it
// must begin as that container and be whole (see video_check.cpp). Other
// content, and what is no regular file (a pipe), is not judged.
bool container_complete(const std::filesystem::path& file, const std::filesystem::path& output);

}  // namespace server

#pragma once
// The one ffmpeg encoding command of the system: numbered PNG frames
// (frame0.png, frame1.png, ...) of a directory into one video file.

#include <utility>  // before Asio: its headers use std::exchange
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "server/runtime.hpp"
#include "support/step_error.hpp"
#include "support/result.hpp"

namespace server {

// The encoder and its arguments for a codec text: "h265" and "vp9" exactly,
// anything else is h264.
std::vector<std::string> encoder_arguments(std::string_view codec, std::uint32_t crf);

// The ffmpeg arguments (without the program) that encode `frames_dir` into
// `output`, both given as their own bytes.
std::vector<std::string> ffmpeg_arguments(const std::filesystem::path& frames_dir, const std::filesystem::path& output,
                                          std::uint32_t fps, std::string_view codec, std::uint32_t crf);

// Runs ffmpeg, awaited on the caller's strand without holding a thread; the
// file steps around it run on the runtime's blocking pool. The video replaces
// `output` through a support::FileReplacement: written under a hidden name
// beside it (keeping its extension, which picks the container) and renamed
// over it only when ffmpeg succeeded, so a failure never destroys an existing
// file; a named pipe is written in place, and for a file in a directory that
// takes no new file the video is made in `frames_dir` and copied over it once
// complete (support::replace_file_from). What ffmpeg left running in its process group ends with
// it. Errors: "failed to run ffmpeg: {}", "ffmpeg failed: {}" (ffmpeg's last
// lines, which name `output`, never the hidden name; after an exit with 0,
// its lines on a failed write of the video), "ffmpeg wrote no output to {}"
// (it exited with 0 but left an empty file), "ffmpeg wrote a cut video to {}"
// (an MP4 or Matroska file that ends early: see video_check.hpp),
// "failed to replace {}: {}".
// A system error keeps its code for the boundary to word. The batch command
// runs it on its runtime with Runtime::run_until_done.
boost::asio::awaitable<support::StepResult<void>> encode_video(Runtime& runtime, std::filesystem::path frames_dir,
                                                           std::filesystem::path output, std::uint32_t fps,
                                                           std::string codec, std::uint32_t crf);

// True when "ffmpeg -version" can be run and exits with 0; awaited the same way.
boost::asio::awaitable<bool> ffmpeg_available();

// The last four lines of ffmpeg's error output, joined with " | ".
std::string last_stderr_lines(std::string_view bytes);

// Text form of a path, each invalid UTF-8 sequence replaced by U+FFFD.
std::string path_text(const std::filesystem::path& p);

}  // namespace server

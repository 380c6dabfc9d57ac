#include "server/encode_video.hpp"

#include <cerrno>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <sys/stat.h>

#include "support/child_run.hpp"

#include "support/file_write.hpp"
#include "support/utf8.hpp"
#include "video_check.hpp"

namespace server {
namespace {


// ffmpeg reads "%" in an image pattern as a format character.
std::string escape_percent(std::string_view s) {
    std::string out;
    for (char c : s) {
        out.push_back(c);
        if (c == '%') out.push_back('%');
    }
    return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    if (from.empty()) return;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

bool empty_regular_file(const std::filesystem::path& p) {
    std::error_code ec;
    auto status = std::filesystem::status(p, ec);
    if (ec || !std::filesystem::exists(status)) return true;
    return std::filesystem::is_regular_file(status) && std::filesystem::file_size(p, ec) == 0 && !ec;
}

}  // namespace

// g++ 12's false warning on coroutine frames (see the guide).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

std::string path_text(const std::filesystem::path& p) { return support::to_valid_utf8(p.native()); }

std::vector<std::string> encoder_arguments(std::string_view codec, std::uint32_t crf) {
    std::vector<std::string> args;
    if (codec == "h265") {
        args = {"libx265", "-pix_fmt", "yuv420p"};
    } else if (codec == "vp9") {
        args = {"libvpx-vp9", "-b:v", "0"};
    } else {
        args = {"libx264", "-pix_fmt", "yuv420p"};
    }
    args.push_back("-crf");
    args.push_back(std::to_string(crf));
    return args;
}

std::vector<std::string> ffmpeg_arguments(const std::filesystem::path& frames_dir, const std::filesystem::path& output,
                                          std::uint32_t fps, std::string_view codec, std::uint32_t crf) {
    // The paths' own bytes: a name that is not UTF-8 would name another file as text.
    std::vector<std::string> args = {"-y", "-framerate", std::to_string(fps), "-i",
                                     escape_percent((frames_dir / "frame").native()) + "%d.png", "-c:v"};
    for (auto& a : encoder_arguments(codec, crf)) args.push_back(std::move(a));
    // An output name that starts with "-" would be read as an option.
    const std::string& bytes = output.native();
    args.push_back(bytes.starts_with("-") ? "./" + bytes : bytes);
    return args;
}

std::string last_stderr_lines(std::string_view bytes) {
    std::string text = support::to_valid_utf8(bytes);
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        if (nl == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        std::string line = text.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        start = nl + 1;
    }
    std::size_t from = lines.size() > 4 ? lines.size() - 4 : 0;
    std::string joined;
    for (std::size_t i = from; i < lines.size(); ++i) {
        if (i > from) joined += " | ";
        joined += lines[i];
    }
    return joined;
}

boost::asio::awaitable<bool> ffmpeg_available() {
    auto program = support::process::find_in_path("ffmpeg");
    if (!program) co_return false;
    support::process::SpawnOptions o;
    o.program = *program;
    o.args = {"-version"};
    auto r = co_await support::process::async_run(o);
    co_return r && r->status.success();
}

boost::asio::awaitable<support::StepResult<void>> encode_video(Runtime& runtime, std::filesystem::path frames_dir,
                                                           std::filesystem::path output, std::uint32_t fps,
                                                           std::string codec, std::uint32_t crf) {
    auto program = support::process::find_in_path("ffmpeg");
    if (!program) co_return std::unexpected(support::StepError::refused("failed to run ffmpeg: program not found"));
    // Where the video goes first: a partial file beside OUTPUT, renamed over
    // it; OUTPUT itself (a named pipe or device, or a new file when no
    // partial file can be made: ffmpeg then says why it cannot either); or,
    // for an existing file whose directory takes no new file, a file among
    // the frames, copied over OUTPUT once complete and its room reserved. An
    // existing file on a full disk (or out of inodes) stays as it was.
    enum class Route { Partial, Direct, Staged };
    auto begin = [&output]() -> std::pair<support::StepResult<support::FileReplacement>, bool> {
        auto made = support::FileReplacement::begin(output);
        struct stat st{};
        return {std::move(made), !made && ::stat(output.c_str(), &st) == 0 && S_ISREG(st.st_mode)};
    };
    auto begun = co_await runtime.file_step(std::move(begin));
    const std::string output_text = path_text(output);
    std::optional<support::FileReplacement> replacement;
    Route route = Route::Direct;
    if (begun.index() == 0) {
        auto& [made, existing] = std::get<0>(begun);
        if (made) {
            replacement.emplace(std::move(*made));
            if (!replacement->in_place()) route = Route::Partial;
        } else if (existing && (made.error().code == EACCES || made.error().code == EPERM)) {
            route = Route::Staged;
        } else if (existing) {
            co_return std::unexpected(std::move(made.error()).within(fmt::format("failed to replace {}: ", output_text)));
        }
    }
    const std::filesystem::path written = route == Route::Partial  ? replacement->write_path()
                                          : route == Route::Staged ? frames_dir / ("video" + output.extension().string())
                                                                   : output;
    support::process::SpawnOptions o;
    o.program = *program;
    o.args = ffmpeg_arguments(frames_dir, written, fps, codec, crf);
    o.pipe_stderr = true;
    const std::string written_text = o.args.back();
    auto r = co_await support::process::async_run(o);
    // The partial file is checked, renamed or removed on the blocking pool.
    auto finish = [&]() -> support::StepResult<void> {
        auto done = [&]() -> support::StepResult<void> {
            if (!r) return std::unexpected(std::move(r.error()).within("failed to run ffmpeg: "));
            // The user never sees the hidden name: lines about it name OUTPUT_FILE.
            std::string err = std::move(r->err);
            if (route != Route::Direct) replace_all(err, written_text, output.native());
            if (!r->status.success())
                return std::unexpected(support::StepError::refused("ffmpeg failed: " + last_stderr_lines(err)));
            // ffmpeg ends with 0 when only its trailer or the file's close
            // failed, the video then cut; it must not take the old one's place.
            if (std::string lost = output_write_errors(err); !lost.empty())
                return std::unexpected(support::StepError::refused("ffmpeg failed: " + last_stderr_lines(lost)));
            if (empty_regular_file(written))
                return std::unexpected(support::StepError::refused(fmt::format("ffmpeg wrote no output to {}", output_text)));
            if (!container_complete(written, output))
                return std::unexpected(support::StepError::refused(fmt::format("ffmpeg wrote a cut video to {}", output_text)));
            support::StepResult<void> placed;
            if (route == Route::Partial) placed = replacement->commit();
            if (route == Route::Staged) placed = support::replace_file_from(output, written);
            if (!placed) return std::unexpected(std::move(placed.error()).within(fmt::format("failed to replace {}: ", output_text)));
            return {};
        }();
        replacement.reset();
        if (route == Route::Staged) ::unlink(written.c_str());
        return done;
    };
    auto finished = co_await runtime.file_step(std::move(finish));
    if (const JobPanic* panic = std::get_if<JobPanic>(&finished))
        co_return std::unexpected(support::StepError::refused("failed to run ffmpeg: " + panic->describe()));
    co_return std::move(std::get<0>(finished));
}

}  // namespace server

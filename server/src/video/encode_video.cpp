#include "server/encode_video.hpp"

#include <atomic>
#include <fmt/format.h>
#include <unistd.h>

#include "support/process.hpp"
#include "support/utf8.hpp"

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

// A name beside `output` that keeps its extension: dir/.name.qs-tmp-PID-N.ext
std::filesystem::path temporary_output(const std::filesystem::path& output) {
    static std::atomic<unsigned> counter{0};
    std::filesystem::path dir = output.parent_path();
    std::string name = fmt::format(".{}.qs-tmp-{}-{}{}", output.stem().string(), ::getpid(), counter.fetch_add(1),
                                   output.extension().string());
    return dir.empty() ? std::filesystem::path(".") / name : dir / name;
}

}  // namespace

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

std::vector<std::string> ffmpeg_arguments(const std::filesystem::path& frames_dir, const std::string& output_text,
                                          std::uint32_t fps, std::string_view codec, std::uint32_t crf) {
    std::vector<std::string> args = {"-y", "-framerate", std::to_string(fps), "-i",
                                     escape_percent(path_text(frames_dir / "frame")) + "%d.png", "-c:v"};
    for (auto& a : encoder_arguments(codec, crf)) args.push_back(std::move(a));
    // An output name that starts with "-" would be read as an option.
    args.push_back(output_text.starts_with("-") ? "./" + output_text : output_text);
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

bool ffmpeg_available() {
    auto program = support::process::find_in_path("ffmpeg");
    if (!program) return false;
    support::process::SpawnOptions o;
    o.program = *program;
    o.args = {"-version"};
    auto r = support::process::run(o);
    return r && r->status.success();
}

support::Result<void> encode_video(const std::filesystem::path& frames_dir, const std::filesystem::path& output,
                                   std::uint32_t fps, std::string_view codec, std::uint32_t crf) {
    auto program = support::process::find_in_path("ffmpeg");
    if (!program) return std::unexpected(std::string("failed to run ffmpeg: program not found"));
    std::filesystem::path partial = temporary_output(output);
    support::process::SpawnOptions o;
    o.program = *program;
    o.args = ffmpeg_arguments(frames_dir, path_text(partial), fps, codec, crf);
    o.pipe_stderr = true;
    auto r = support::process::run(o);
    std::error_code ec;
    if (!r) {
        std::filesystem::remove(partial, ec);
        return std::unexpected("failed to run ffmpeg: " + r.error());
    }
    if (!r->status.success()) {
        std::filesystem::remove(partial, ec);
        return std::unexpected("ffmpeg failed: " + last_stderr_lines(r->err));
    }
    std::filesystem::rename(partial, output, ec);
    if (ec) {
        std::filesystem::remove(partial, ec);
        return std::unexpected("failed to run ffmpeg: " + ec.message());
    }
    return {};
}

}  // namespace server

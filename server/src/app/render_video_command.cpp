/*
 * Runs the render-video command. It renders every frame as PNGs into a fresh temporary directory
 * using the render-png steps, then creates the output file's parent directory when needed. ffmpeg
 * then encodes the frames into the output file. Once the temporary directory exists, every path
 * out removes it, whether the run succeeded or failed.
 */
#include <cstdio>
#include <fmt/format.h>

#include "server/batch.hpp"
#include "server/encode_video.hpp"
#include "support/message_text.hpp"
#include "support/temp_dir.hpp"

namespace server {
int run_render_video(Runtime& rt, const command::RenderVideo& cmd) {
    auto animation = load_animation(rt, cmd.json_path);
    if (!animation) return 1;
    load_fonts_step(cmd.font_dirs);
    // Checked before any frame is rendered, so a missing ffmpeg costs no rendering.
    if (!rt.run_until_done(ffmpeg_available())) {
        print_error_line("ffmpeg is not installed or not in PATH");
        return 1;
    }
    // Created exclusively, so two runs in the same millisecond never share frames.
    auto made = std::get<0>(rt.run_batch_step([] { return support::create_temp_dir("quillspar-video-"); }));
    if (!made) {
        print_error_line("failed to create output directory {}", made.error().text());
        return 1;
    }
    const std::filesystem::path frames_dir = *made;
    // The removal result is discarded, so a failed cleanup never changes the exit status.
    auto remove_frames = [&] { rt.run_batch_step([&] { support::remove_tree_quietly(frames_dir); return 0; }); };

    // All frames and no scene trees: the frame list is nullopt and write_tree is false.
    RenderOptions options{std::move(*animation), frames_dir, cmd.threads, std::nullopt, cmd.target_resolution, false};
    if (!render_frames(rt, std::move(options))) {
        remove_frames();
        return 1;
    }
    std::filesystem::path parent = cmd.output_file.parent_path();
    // Only a parent that names something besides the root is created. "out.mp4" has no parent and
    // "/out.mp4" has only the root, so both skip this step.
    if (cmd.output_file.has_parent_path() && !parent.empty() && parent != cmd.output_file.root_path()) {
        auto created = std::get<0>(rt.run_batch_step([&]() -> support::Result<void> {
            std::error_code ec;
            std::filesystem::create_directories(parent, ec);
            if (ec) return std::unexpected(ec.message());
            return {};
        }));
        if (!created) {
            print_error_line("failed to create output directory: {}", created.error());
            remove_frames();
            return 1;
        }
    }
    // The encoder that the video exports await, run here to its end.
    auto encoded = rt.run_until_done(encode_video(rt, frames_dir, cmd.output_file, cmd.fps, cmd.codec, cmd.crf));
    if (!encoded) {
        print_error_line("{}", encoded.error().text());
        remove_frames();
        return 1;
    }
    std::fputs(support::format_message("video written to {}\n", cmd.output_file.string()).shown().c_str(), stdout);
    std::fflush(stdout);
    remove_frames();
    return 0;
}

}  // namespace server

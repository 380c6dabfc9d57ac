#pragma once
// The batch commands: render-png, render-video, render-pdf. Each prints its
// own success or error lines and returns the process exit status. Each runs
// its steps through Runtime::run_batch_step, which says what they run on.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "engine/animdef.hpp"
#include "server/args.hpp"
#include "server/error_line.hpp"
#include "server/runtime.hpp"

namespace server {

struct RenderOptions {
    engine::AnimationDef animation;
    std::filesystem::path output_dir;
    std::optional<std::size_t> threads;
    std::optional<std::vector<std::uint32_t>> frames;
    std::optional<Resolution> target_resolution;
    bool write_tree = false;
};

// Reads and parses the animation file; prints the error line and returns none on failure.
std::optional<engine::AnimationDef> load_animation(Runtime& rt, const std::filesystem::path& json_path);

// Registers the fonts of extra directories when any are given.
void load_fonts_step(const std::vector<std::filesystem::path>& font_dirs);

// Renders the frames to frame{n}.png (and frame{n}.json) and prints the result line.
bool render_frames(Runtime& rt, RenderOptions options);

// The global frames to render: the given list unchanged, or 0 .. frame_count-1
// held as a range (a document may declare billions of frames).
class FrameList {
public:
    explicit FrameList(std::vector<std::uint32_t> listed) : listed_(std::move(listed)), size_(listed_.size()) {}
    static FrameList first(std::uint64_t count) {
        FrameList all({});
        all.size_ = static_cast<std::size_t>(count);
        all.range_ = true;
        return all;
    }
    std::size_t size() const { return size_; }
    std::uint32_t operator[](std::size_t i) const { return range_ ? static_cast<std::uint32_t>(i) : listed_[i]; }

private:
    std::vector<std::uint32_t> listed_;
    std::size_t size_ = 0;
    bool range_ = false;
};

FrameList frame_list(const engine::AnimationDef& animation, const std::optional<std::vector<std::uint32_t>>& frames);

int run_render_png(Runtime& rt, const command::RenderPng& cmd);
int run_render_video(Runtime& rt, const command::RenderVideo& cmd);
int run_render_pdf(Runtime& rt, const command::RenderPdf& cmd);

}  // namespace server

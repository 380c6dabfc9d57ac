#pragma once
// The render jobs of the two video exports: frames evaluated, rendered and
// written as "frame{k}.png" (k from 0 without gaps, the encoder's input) on
// the process-wide frame pool, one "progress" event per file written.
// Both run as render jobs (Runtime::render_job); a renderer failure (a frame
// beyond the renderer's limits) escapes as an exception, which the caller
// reports as a panicked job. A failure is returned as it is, for the caller
// to word: the system's error of a frame file not written or a scene file
// not read, or a refusal (a frame that does not evaluate or encode, a
// document that does not parse), the earliest frame's in file order.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "engine/animdef.hpp"
#include "server/args.hpp"
#include "server/export_events.hpp"
#include "support/step_error.hpp"

namespace server {

// The frames first, first + 1, ..., first + count - 1.
struct FrameRange {
    std::uint32_t first = 0;
    std::uint32_t count = 0;
};

// The frames of one animation; file k holds frame range.first + k. Empties
// the image cache first; the caller prunes the glyph cache.
support::StepResult<void> render_video_frames(const engine::AnimationDef& animation, engine::SceneSelector selector,
                                            FrameRange range, std::optional<Resolution> target,
                                            const std::filesystem::path& frames_dir, const ExportSender& sender);

// Every frame of every scene file, numbered on as one video. All files are
// read and parsed before the first frame renders; a file that fails ends
// the job with its error, nothing rendered. Prunes the glyph cache
// when every file rendered.
support::StepResult<void> render_sequence_frames(std::span<const std::filesystem::path> scene_files,
                                               const std::filesystem::path& frames_dir,
                                               std::optional<Resolution> target, const ExportSender& sender);

}  // namespace server

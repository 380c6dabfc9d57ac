/*
 * Renders animation frames into numbered PNG files for video export, one item per frame in the
 * shared pool. FrameJob holds what the workers share: output directory, letterbox target, progress
 * sender, an atomic count of written files and the earliest failure. Each item builds the scene,
 * renders it, writes frame{N}.png and sends a progress event. render_video_frames covers one range
 * of one animation. render_sequence_frames parses every scene file first, so the total is known,
 * then renders them in order, with file numbers continuing from one file to the next.
 */
#include "server/export_frames.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "engine/eval.hpp"
#include "renderer_raster/png.hpp"
#include "renderer_raster/render.hpp"
#include "server/render_job.hpp"
#include "support/parallel.hpp"
#include "support/file_read.hpp"
#include "support/file_write.hpp"

namespace server {
namespace {

// What the workers of one job share.
struct FrameJob {
    // References: the caller's path and sender must outlive the job.
    const std::filesystem::path& frames_dir;
    std::optional<Resolution> target;
    const ExportSender& sender;
    // Workers increment it concurrently; only the count itself is read, so relaxed ordering is
    // enough.
    std::atomic<std::uint64_t> written{0};
    std::uint64_t total = 0;
    // The pool's items fail with a text; the error itself is kept here, the
    // earliest file's, as the pool's contract picks the earliest item.
    std::mutex failure_mutex;
    std::optional<std::pair<std::uint64_t, support::StepError>> failure;

    void keep_failure(std::uint64_t file, support::StepError error) {
        std::lock_guard lock(failure_mutex);
        // Keeps the lowest file number whatever the finishing order: if files 7 and then 3 fail,
        // file 3's error is kept.
        if (!failure || file < failure->first) failure.emplace(file, std::move(error));
    }
};

support::StepResult<void> render_frame_file(FrameJob& job, const engine::AnimationDef& animation,
                                          engine::SceneSelector selector, std::uint32_t frame, std::uint64_t file) {
    auto scene = engine::build_scene(animation, frame, selector);
    if (!scene) return std::unexpected(support::StepError::refused(std::move(scene.error())));
    renderer_raster::FrameTarget target;
    // With a target, the frame is letterboxed into that width and height.
    if (job.target) target.letterbox = {{job.target->width, job.target->height}};
    auto png = renderer_raster::render_frame_png(*scene, target, support::run_parts_in_shared_pool);
    // Files are named by file number, not frame number: a range starting at frame 40 still writes
    // frame0.png first.
    auto wrote = support::write_whole_file(job.frames_dir / fmt::format("frame{}.png", file),
                                           std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
    if (!wrote) return std::unexpected(std::move(wrote.error()));
    // Progress counts completions in any order; done reaches total only if every frame succeeds.
    const std::uint64_t done = job.written.fetch_add(1, std::memory_order_relaxed) + 1;
    job.sender.send(progress_event(done, job.total));
    return {};
}

support::StepResult<void> render_range(FrameJob& job, const engine::AnimationDef& animation,
                                     engine::SceneSelector selector, FrameRange range, std::uint64_t first_file) {
    // An item's failure text is empty; the real error goes to the job.
    auto ran = support::run_items_in_shared_pool(range.count, [&](std::size_t i) -> support::Result<void> {
        auto done = render_frame_file(job, animation, selector, range.first + static_cast<std::uint32_t>(i), first_file + i);
        if (done) return {};
        job.keep_failure(first_file + i, std::move(done.error()));
        return std::unexpected(std::string());
    });
    if (ran) return {};
    // The pool failed with no item failure recorded, so its own text is reported.
    if (!job.failure) return std::unexpected(support::StepError::refused(std::move(ran.error())));
    return std::unexpected(std::move(job.failure->second));
}

}  // namespace

support::StepResult<void> render_video_frames(const engine::AnimationDef& animation, engine::SceneSelector selector,
                                            FrameRange range, std::optional<Resolution> target,
                                            const std::filesystem::path& frames_dir, const ExportSender& sender) {
    // Pruned whatever the outcome.
    RenderJob render(RenderJob::Prune::Always);
    FrameJob job{frames_dir, target, sender};
    // For a single range, the total is the range's frame count.
    job.total = range.count;
    return render_range(job, animation, selector, range, 0);
}

support::StepResult<void> render_sequence_frames(std::span<const std::filesystem::path> scene_files,
                                               const std::filesystem::path& frames_dir,
                                               std::optional<Resolution> target, const ExportSender& sender) {
    std::vector<engine::AnimationDef> animations;
    animations.reserve(scene_files.size());
    FrameJob job{frames_dir, target, sender};
    for (const auto& file : scene_files) {
        auto text = support::read_utf8_file(file, support::kAnimationDocumentLimit);
        // A read or parse failure returns before any frame is rendered.
        if (!text) return std::unexpected(std::move(text.error()));
        auto animation = engine::parse_animation(*text);
        if (!animation) return std::unexpected(support::StepError::refused(std::move(animation.error())));
        // Summed over every file, so progress spans the whole sequence.
        job.total += animation->frame_count(engine::SceneSelector::Global());
        animations.push_back(std::move(*animation));
    }
    // Each scene file reads its images anew; pruned only once every file rendered.
    RenderJob render(RenderJob::Prune::WhenComplete);
    std::uint64_t offset = 0;
    for (const auto& animation : animations) {
        const std::uint32_t count = animation.frame_count(engine::SceneSelector::Global());
        // offset continues the numbering: files of 10 and 5 frames write frame0 to frame9, then
        // frame10 to frame14.
        auto rendered = render_range(job, animation, engine::SceneSelector::Global(), FrameRange{0, count}, offset);
        // A failure returns before complete() is called.
        if (!rendered) return rendered;
        render.restart();
        offset += count;
    }
    render.complete();
    return {};
}

}  // namespace server

/*
 * Renders animation frames for the preview. It produces a single frame as PNG bytes, and a list
 * job that renders frames in batches on the shared pool and writes each frame as a JSON object
 * with its number and base64 PNG. Every render is wrapped in a RenderJob. list_render_job keeps
 * one RenderJob across the parts of a list, ends it on the last part or on an error, and abandons
 * it if the list is dropped early. frame_list_job sizes each batch from the caller's byte budget
 * and the largest item seen so far.
 */
#include "server/frame_jobs.hpp"

#include <algorithm>
#include <memory>

#include "server/base64.hpp"
#include "server/render_job.hpp"
#include "engine/eval.hpp"
#include "renderer_raster/png.hpp"
#include "renderer_raster/render.hpp"
#include "support/parallel.hpp"
#include "support/json_writer.hpp"

namespace server {

// Clamps to [0.01, 256]; for example, 0 gives 0.01 and 1000 gives 256.
float clamp_scale(float scale) {
    float s = 0.01f > scale ? 0.01f : scale;
    return 256.0f < s ? 256.0f : s;
}

support::Result<void> check_frame_range(std::uint32_t from, std::uint32_t to) {
    if (to < from) return std::unexpected(std::string("invalid range"));
    // The count is taken in 64 bits, so from 0 to UINT32_MAX gives 2^32 instead of wrapping to 0.
    if (std::uint64_t(to) - from + 1 > kMaxFrameRange) return std::unexpected(std::string("range too large"));
    return {};
}

engine::SceneSelector make_selector(std::optional<std::uint32_t> scene) {
    return scene ? engine::SceneSelector::Scene(*scene) : engine::SceneSelector::Global();
}

support::Result<std::vector<std::uint8_t>> render_frame_job(const engine::AnimationDef& animation, std::uint32_t frame,
                                                            engine::SceneSelector selector, float scale,
                                                            const std::atomic<bool>& stop) {
    const auto stopped = [] { return std::unexpected(std::string("stopped: the client has gone")); };
    if (stop.load(std::memory_order_relaxed)) return stopped();
    // A frame that does not evaluate, or is refused, leaves the glyph cache alone.
    RenderJob job(RenderJob::Prune::WhenComplete);
    auto scene = engine::build_scene(animation, frame, selector);
    if (!scene) return std::unexpected(std::move(scene.error()));
    // Checked again after the build, so a client that left during evaluation costs no rasterising.
    if (stop.load(std::memory_order_relaxed)) return stopped();
    auto png = renderer_raster::render_frame_png(*scene, {.scale = scale}, support::run_parts_in_shared_pool);
    // Marked complete only once the PNG exists. The destructor's end then prunes the glyph cache.
    job.complete();
    return png;
}

bool render_frames_item(std::string& out, const engine::AnimationDef& animation, std::uint32_t frame,
                        engine::SceneSelector selector, float scale) {
    auto scene = engine::build_scene(animation, frame, selector);
    // A frame whose scene does not build writes nothing, and the caller drops it.
    if (!scene) return false;
    auto png = renderer_raster::render_frame_png(*scene, {.scale = scale}, support::run_parts_in_shared_pool);
    // The frame's text held once, at its size: no base64 copy beside it.
    out.reserve(out.size() + 32 + (png.size() + 2) / 3 * 4);
    out += '{';
    support::json::write_n_field(out, frame);
    support::json::write_key(out, "png");
    out += '"';
    base64_append(out, png);
    out += "\"}";
    return true;
}

ListParts list_render_job(ListParts parts) {
    // Abandoned when the list goes before its end: its reader has gone.
    struct Scope {
        std::optional<RenderJob> job;
        ~Scope() {
            if (job) job->abandon();
        }
    };
    auto scope = std::make_shared<Scope>();
    // Opens a RenderJob on the first part, or when the previous one has ended, so a list that runs
    // again after its end gets a fresh job.
    return [parts = std::move(parts), scope](const ListStopping& stopping, std::size_t bytes) {
        if (!scope->job || scope->job->ended()) scope->job.emplace(RenderJob::Prune::Always);
        ListPart part;
        try {
            part = parts(stopping, bytes);
        } catch (...) {
            // The job is ended before the exception leaves, so its count of running jobs stays
            // right.
            scope->job->end();
            throw;
        }
        if (part.last || part.error) scope->job->end();
        return part;
    };
}

ListJob frame_list_job(std::shared_ptr<const engine::AnimationDef> animation, std::uint32_t from, std::uint32_t to,
                       engine::SceneSelector selector, float scale) {
    struct Walk {
        FrameCursor cursor;
        std::size_t largest = 0;  // the largest item so far
    };
    auto walk = std::make_shared<Walk>(Walk{FrameCursor(from, to)});
    auto parts = [animation = std::move(animation), walk, selector, scale](const ListStopping& stopping, std::size_t bytes) {
        // Drawn at once: one frame until a frame's size is known.
        const std::size_t count =
            walk->largest == 0 ? 1 : std::clamp<std::size_t>(bytes / walk->largest, 1, support::shared_pool_size());
        std::vector<std::uint32_t> frames;
        for (std::uint32_t f = 0; frames.size() < count && walk->cursor.next(f);) frames.push_back(f);
        std::vector<std::string> slots(frames.size());
        std::atomic<bool> stopped{false};
        auto done = support::run_items_in_shared_pool(frames.size(), [&](std::size_t i) -> std::expected<void, std::string> {
            // A failed item ends the run: no further frame is begun.
            if (stopping()) {
                stopped.store(true, std::memory_order_relaxed);
                return std::unexpected(std::string("stopped"));
            }
            std::string item = " ";
            // A frame that does not build leaves its slot empty and is skipped below.
            if (render_frames_item(item, *animation, frames[i], selector, scale)) slots[i] = std::move(item);
            return {};
        });
        (void)done;  // only a stop fails an item; a raised error has left already
        ListPart part;
        // The list ends when the cursor is spent or a stop failed an item.
        part.last = walk->cursor.done() || stopped.load(std::memory_order_relaxed);
        part.items.reserve(frames.size());
        for (std::size_t i = 0; i < slots.size(); ++i) {
            if (slots[i].empty()) continue;
            // Only frames that were written feed the size estimate for the next batch.
            walk->largest = std::max(walk->largest, slots[i].size());
            part.items.push_back(std::move(slots[i]));
            part.frames.push_back(frames[i]);
        }
        return part;
    };
    // No whole-list check is given. Rewinding moves the shared cursor so the next part starts at
    // that frame.
    return {list_render_job(std::move(parts)), nullptr, [walk](std::uint32_t frame) { walk->cursor.rewind(frame); }};
}

void write_frames_item(std::string& out, const FramePng& item) {
    out += '{';
    support::json::write_n_field(out, item.n);
    support::json::write_str_field(out, "png", item.png);
    out += '}';
}

}  // namespace server

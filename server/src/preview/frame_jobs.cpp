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

float clamp_scale(float scale) {
    float s = 0.01f > scale ? 0.01f : scale;
    return 256.0f < s ? 256.0f : s;
}

support::Result<void> check_frame_range(std::uint32_t from, std::uint32_t to) {
    if (to < from) return std::unexpected(std::string("invalid range"));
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
    if (stop.load(std::memory_order_relaxed)) return stopped();
    auto png = renderer_raster::render_frame_png(*scene, {.scale = scale}, support::run_parts_in_shared_pool);
    job.complete();
    return png;
}

std::optional<FramePng> render_frame_base64(const engine::AnimationDef& animation, std::uint32_t frame,
                                            engine::SceneSelector selector, float scale) {
    auto scene = engine::build_scene(animation, frame, selector);
    if (!scene) return std::nullopt;
    auto png = renderer_raster::render_frame_png(*scene, {.scale = scale}, support::run_parts_in_shared_pool);
    return FramePng{frame, base64_encode(png)};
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
    return [parts = std::move(parts), scope](const ListStopping& stopping) {
        if (!scope->job) scope->job.emplace(RenderJob::Prune::Always);
        ListPart part;
        try {
            part = parts(stopping);
        } catch (...) {
            scope->job->end();
            throw;
        }
        if (part.last || part.error) scope->job->end();
        return part;
    };
}

ListJob frame_list_job(std::shared_ptr<const engine::AnimationDef> animation, std::uint32_t from, std::uint32_t to,
                       engine::SceneSelector selector, float scale) {
    auto cursor = std::make_shared<FrameCursor>(from, to);
    auto item_bytes = std::make_shared<std::size_t>(0);  // the largest item made yet
    return {list_render_job([animation = std::move(animation), cursor, item_bytes, selector,
                             scale](const ListStopping& stopping) {
        // As many frames as the pool has threads, drawn at once, unless that
        // holds more than kListPartBytes: then as many as fit (the first part
        // one, whose size tells). Parts of pool-many large frames would make
        // what every list holds grow with the processors.
        const std::size_t most = *item_bytes == 0 ? 1
                                                  : std::clamp<std::size_t>(kListPartBytes / *item_bytes, 1,
                                                                            support::shared_pool_size());
        std::vector<std::uint32_t> frames;
        for (std::uint32_t f = 0; frames.size() < most && cursor->next(f);) frames.push_back(f);
        std::vector<std::string> slots(frames.size());
        std::atomic<bool> stopped{false};
        auto done = support::run_items_in_shared_pool(frames.size(), [&](std::size_t i) -> std::expected<void, std::string> {
            // A failed item ends the run: no further frame is begun.
            if (stopping()) {
                stopped.store(true, std::memory_order_relaxed);
                return std::unexpected(std::string("stopped"));
            }
            auto frame = render_frame_base64(*animation, frames[i], selector, scale);
            if (!frame) return {};
            slots[i] = ' ';
            write_frames_item(slots[i], *frame);
            return {};
        });
        (void)done;  // only a stop fails an item; a raised error has left already
        ListPart part;
        part.last = cursor->done() || stopped.load(std::memory_order_relaxed);
        part.items.reserve(frames.size());
        for (auto& slot : slots) {
            *item_bytes = std::max(*item_bytes, slot.size());
            if (!slot.empty()) part.items.push_back(std::move(slot));
        }
        return part;
    }), nullptr};
}

void write_frames_item(std::string& out, const FramePng& item) {
    out += '{';
    support::json::write_n_field(out, item.n);
    support::json::write_str_field(out, "png", item.png);
    out += '}';
}

}  // namespace server

#include "server/frame_jobs.hpp"

#include <algorithm>
#include <memory>

#include "server/base64.hpp"
#include "engine/eval.hpp"
#include "renderer_core/glyph_cache.hpp"
#include "renderer_core/image_cache.hpp"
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
    renderer_core::clear_image_cache();
    auto scene = engine::build_scene(animation, frame, selector);
    if (!scene) return std::unexpected(std::move(scene.error()));
    if (stop.load(std::memory_order_relaxed)) return stopped();
    auto png = renderer_raster::render_frame_png(*scene, {.scale = scale}, support::run_parts_in_shared_pool);
    renderer_core::prune_glyph_cache();
    return png;
}

std::optional<FramePng> render_frame_base64(const engine::AnimationDef& animation, std::uint32_t frame,
                                            engine::SceneSelector selector, float scale) {
    auto scene = engine::build_scene(animation, frame, selector);
    if (!scene) return std::nullopt;
    auto png = renderer_raster::render_frame_png(*scene, {.scale = scale}, support::run_parts_in_shared_pool);
    if (!png) return std::nullopt;
    return FramePng{frame, base64_encode(*png)};
}

ListJob frame_list_job(std::shared_ptr<const engine::AnimationDef> animation, std::uint32_t from, std::uint32_t to,
                       engine::SceneSelector selector, float scale) {
    struct Cursor {
        std::uint64_t next = 0;   // index of the next frame from `from`
        std::uint64_t count = 0;  // from..=to, counted in 64 bits: to = 4294967295 is never stepped past
    };
    auto cursor = std::make_shared<Cursor>(Cursor{0, std::uint64_t(to) - from + 1});
    return [animation = std::move(animation), cursor, from, selector, scale](const ListStopping& stopping) {
        if (cursor->next == 0) renderer_core::clear_image_cache();
        const std::size_t n = std::size_t(std::min<std::uint64_t>(support::shared_pool_size(), cursor->count - cursor->next));
        const std::uint64_t first = from + cursor->next;
        std::vector<std::string> slots(n);
        std::atomic<bool> stopped{false};
        auto done = support::run_items_in_shared_pool(n, [&](std::size_t i) -> std::expected<void, std::string> {
            // A failed item ends the run: no further frame is begun.
            if (stopping()) {
                stopped.store(true, std::memory_order_relaxed);
                return std::unexpected(std::string("stopped"));
            }
            auto frame = render_frame_base64(*animation, static_cast<std::uint32_t>(first + i), selector, scale);
            if (!frame) return {};
            slots[i] = ' ';
            write_frames_item(slots[i], *frame);
            return {};
        });
        (void)done;  // only a stop fails an item; a raised error has left already
        renderer_core::prune_glyph_cache();
        cursor->next += n;
        ListPart part;
        part.last = cursor->next == cursor->count || stopped.load(std::memory_order_relaxed);
        part.items.reserve(n);
        for (auto& slot : slots)
            if (!slot.empty()) part.items.push_back(std::move(slot));
        return part;
    };
}

void write_frames_item(std::string& out, const FramePng& item) {
    out += '{';
    support::json::write_n_field(out, item.n);
    support::json::write_str_field(out, "png", item.png);
    out += '}';
}

}  // namespace server

#include "server/frame_jobs.hpp"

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

std::vector<FramePng> render_frames_job(const engine::AnimationDef& animation, std::uint32_t from, std::uint32_t to,
                                        engine::SceneSelector selector, float scale, const std::atomic<bool>& stop) {
    renderer_core::clear_image_cache();
    // Computed in 64 bits: to = 4294967295 is included and never stepped past.
    const std::size_t count = std::size_t(std::uint64_t(to) - from + 1);
    std::vector<std::optional<FramePng>> slots(count);
    auto done = support::run_items_in_shared_pool(count, [&](std::size_t i) -> std::expected<void, std::string> {
        // A failed item ends the run: no further frame is begun.
        if (stop.load(std::memory_order_relaxed)) return std::unexpected(std::string("stopped"));
        slots[i] = render_frame_base64(animation, static_cast<std::uint32_t>(from + i), selector, scale);
        return {};
    });
    (void)done;  // only a stop fails an item, and then nobody reads the list; a raised error has left already
    std::vector<FramePng> items;
    items.reserve(count);
    for (auto& slot : slots)
        if (slot) items.push_back(std::move(*slot));
    return items;
}

void write_frames_item(std::string& out, const FramePng& item) {
    out += '{';
    support::json::write_n_field(out, item.n);
    support::json::write_str_field(out, "png", item.png);
    out += '}';
}

}  // namespace server

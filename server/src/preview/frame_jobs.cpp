#include "server/frame_jobs.hpp"

#include <algorithm>
#include <cmath>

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

namespace {

// The preview frame in bands on the shared pool while some of its workers
// are idle, whole on this thread otherwise: the same pixels either way.
renderer_raster::FramePixmap draw_preview(const renderer_core::Scene& scene, float scale) {
    constexpr auto order = renderer_raster::PixelOrder::Bgra;  // only the encoder reads them
    const std::size_t bands = support::shared_pool_bands(std::round(double(float(scene.height) * scale)));
    if (bands < 2) return renderer_raster::render_scene(scene, scale, order);
    return renderer_raster::render_scene_in_bands(scene, scale, bands, support::run_parts_in_shared_pool, order);
}

}  // namespace

std::size_t preview_png_parts(std::uint32_t rows) { return std::clamp<std::size_t>(rows / 64, 1, 16); }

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
    renderer_raster::FramePixmap pixmap = draw_preview(*scene, scale);
    renderer_core::prune_glyph_cache();
    // Encoded across the pool too; the parts are the frame's own, so the
    // file is the same whether idle workers take them or this thread does.
    const std::size_t parts = preview_png_parts(pixmap.height);
    auto png = parts < 2 ? renderer_raster::encode_frame_png(pixmap)
                         : renderer_raster::encode_frame_png_in_parts(pixmap, parts, support::run_parts_in_shared_pool);
    renderer_raster::recycle_frame(std::move(pixmap));
    return png;
}

std::optional<FramePng> render_frame_base64(const engine::AnimationDef& animation, std::uint32_t frame,
                                            engine::SceneSelector selector, float scale) {
    auto scene = engine::build_scene(animation, frame, selector);
    if (!scene) return std::nullopt;
    renderer_raster::FramePixmap pixmap = renderer_raster::render_scene(*scene, scale, renderer_raster::PixelOrder::Bgra);
    auto png = renderer_raster::encode_frame_png(pixmap);
    renderer_raster::recycle_frame(std::move(pixmap));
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

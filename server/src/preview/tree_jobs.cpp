#include "server/tree_jobs.hpp"

#include "server/frame_jobs.hpp"

#include "engine/bounds.hpp"
#include "engine/eval.hpp"
#include "renderer_core/glyph_cache.hpp"
#include "renderer_core/image_cache.hpp"
#include "renderer_core/tree_json.hpp"
#include "support/json_writer.hpp"

namespace server {

support::Result<std::string> tree_json_job(const engine::AnimationDef& animation, std::uint32_t frame,
                                           engine::SceneSelector selector) {
    renderer_core::clear_image_cache();
    auto scene = engine::build_scene(animation, frame, selector);
    renderer_core::prune_glyph_cache();
    if (!scene) return std::unexpected(std::move(scene.error()));
    std::string out;
    renderer_core::write_scene_json(out, *scene);
    return out;
}

support::Result<std::string> build_trees_job(const engine::AnimationDef& animation, std::uint32_t from,
                                             std::uint32_t to, engine::SceneSelector selector,
                                             const std::atomic<bool>& stop) {
    renderer_core::clear_image_cache();
    std::vector<FrameTree> items;
    FrameCursor cursor(from, to);
    for (std::uint32_t f = 0; cursor.next(f);) {
        if (stop.load(std::memory_order_relaxed)) return std::unexpected(std::string("stopped: the client has gone"));
        auto scene = engine::build_scene(animation, f, selector);
        if (!scene) return std::unexpected(std::move(scene.error()));
        items.push_back(FrameTree{f, std::move(*scene)});
    }
    return json_list(items, write_trees_item);
}

void write_trees_item(std::string& out, const FrameTree& item) {
    out += '{';
    support::json::write_n_field(out, item.n);
    support::json::write_key(out, "scene");
    renderer_core::write_scene_json(out, item.scene);
    out += '}';
}

std::string node_bounds_json(const engine::AnimationDef& animation, std::uint32_t frame,
                             engine::SceneSelector selector) {
    std::string out = "{";
    // The walk has no failure of its own: values that do not evaluate count as 0.
    if (auto bounds = engine::all_node_bounds(animation, frame, selector)) {
        for (const auto& [id, box] : *bounds) {
            support::json::write_key(out, std::to_string(id.value));
            renderer_core::write_node_bounds(out, box);
        }
    }
    out += '}';
    return out;
}

}  // namespace server

/*
 * Builds scene trees as JSON for the preview: one frame's tree, a list job that streams trees part
 * by part, and the bounds of every node. tree_list_job pairs a check, which builds every frame of
 * the range on its own cursor and returns the first error, with parts that build frames until a
 * count or byte cap is reached. A shared cursor, moved by the rewind function, records where the
 * parts have got to.
 */
#include "server/tree_jobs.hpp"

#include <algorithm>

#include "server/frame_jobs.hpp"
#include "server/render_job.hpp"

#include "engine/bounds.hpp"
#include "engine/eval.hpp"
#include "renderer_core/tree_json.hpp"
#include "support/json_writer.hpp"

namespace server {

support::Result<std::string> tree_json_job(const engine::AnimationDef& animation, std::uint32_t frame,
                                           engine::SceneSelector selector) {
    RenderJob job(RenderJob::Prune::Always);
    auto scene = engine::build_scene(animation, frame, selector);
    // Ended right after the build, so the glyph cache is pruned even when the build fails.
    job.end();
    if (!scene) return std::unexpected(std::move(scene.error()));
    std::string out;
    renderer_core::write_scene_json(out, *scene);
    return out;
}

ListJob tree_list_job(std::shared_ptr<const engine::AnimationDef> animation, std::uint32_t from, std::uint32_t to,
                      engine::SceneSelector selector) {
    ListCheck check = [animation, from, to, selector](const ListStopping& stopping) -> std::optional<std::string> {
        FrameCursor all(from, to);
        for (std::uint32_t f = 0; !stopping() && all.next(f);)
            if (auto scene = engine::build_scene(*animation, f, selector); !scene) return std::move(scene.error());
        return std::nullopt;
    };
    auto cursor = std::make_shared<FrameCursor>(from, to);
    ListParts parts = list_render_job([animation = std::move(animation), cursor, selector](const ListStopping& stopping,
                                                                                           std::size_t wanted) {
        ListPart part;
        std::size_t bytes = 0;
        std::uint32_t f = 0;
        // Bytes are counted after each item, so a part can pass the cap by its last item. The
        // caller's wanted size lowers the cap further.
        while (part.items.size() < kTreesPerPart && bytes < std::min(kTreePartBytes, wanted)) {
            // A stop or the end of the range marks the part as the last one.
            if (stopping() || !cursor->next(f)) {
                part.last = true;
                break;
            }
            auto scene = engine::build_scene(*animation, f, selector);
            if (!scene) {
                // The error goes onto the part, and trees built earlier in it are kept.
                part.error = std::move(scene.error());
                break;
            }
            std::string item = " ";
            write_trees_item(item, FrameTree{f, std::move(*scene)});
            bytes += item.size();
            part.items.push_back(std::move(item));
            part.frames.push_back(f);
        }
        return part;
    });
    return {std::move(parts), std::move(check), [cursor](std::uint32_t frame) { cursor->rewind(frame); }};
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

#pragma once
// The evaluations behind GET /tree/{n}, GET /trees and GET /node-bounds, each
// ending in its JSON reply text so that the request task only sends it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/animdef.hpp"
#include "renderer_core/scene.hpp"
#include "server/frame_jobs.hpp"
#include "support/result.hpp"

namespace server {

// Empties the image cache, evaluates, prunes the glyph cache whatever the
// evaluation gave; the tree JSON of the scene, or the engine's error.
support::Result<std::string> tree_json_job(const engine::AnimationDef& animation, std::uint32_t frame,
                                           engine::SceneSelector selector);

struct FrameTree {
    std::uint32_t n = 0;
    renderer_core::Scene scene;
};

// Evaluates from..=to one after another as one render job, in
// parts of up to kTreesPerPart frames or kTreePartBytes of JSON, whichever
// comes first: the items of a JSON list of {"n","scene"}. The first error
// ends it (the part's error), and so does stopping (a last part). Its check
// evaluates every frame for that first error.
inline constexpr std::size_t kTreesPerPart = 64;
inline constexpr std::size_t kTreePartBytes = 1 << 20;
ListJob tree_list_job(std::shared_ptr<const engine::AnimationDef> animation, std::uint32_t from, std::uint32_t to,
                      engine::SceneSelector selector);

// {"n":N,"scene":{...}}
void write_trees_item(std::string& out, const FrameTree& item);

// {"id":{"x","y","width","height"},...} of every node reachable from the
// scene's roots at the frame, visible or not. Touches neither cache.
std::string node_bounds_json(const engine::AnimationDef& animation, std::uint32_t frame,
                             engine::SceneSelector selector);

}  // namespace server

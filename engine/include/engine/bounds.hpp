#pragma once
// Node bounds: the axis-aligned box in scene coordinates of every node
// reachable from a scene's roots at one frame, whatever its visibility.

#include <cstdint>
#include <unordered_map>

#include "engine/animdef.hpp"
#include "engine/eval.hpp"
#include "engine/ids.hpp"
#include "renderer_core/scene.hpp"
#include "support/result.hpp"

namespace engine {

using NodeBoundsMap = std::unordered_map<NodeId, renderer_core::NodeBounds>;

// An affine map (a, b, c, d, e, f): (x, y) -> (a·x + c·y + e, b·x + d·y + f), in f32.
struct BoundsTransform {
    float a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
};

// The box of every node reachable from the roots. Evaluation failures count
// as 0 (a group's scale as 1), so the error case never arises. Descent stops
// at the evaluation depth limit and after the node budget.
support::Result<NodeBoundsMap> all_node_bounds(const AnimationDef& animation, std::uint32_t frame,
                                               SceneSelector selector);
support::Result<NodeBoundsMap> all_node_bounds(const AnimationDef& animation, std::uint32_t frame,
                                               SceneSelector selector, EvalLimits limits);

// Records the box of the node `id` under `parent` and of everything below it.
void collect_node_bounds(const AnimationScene& nodes, NodeId id, EvalContext& ctx, const BoundsTransform& parent,
                         NodeBoundsMap& out);

}  // namespace engine

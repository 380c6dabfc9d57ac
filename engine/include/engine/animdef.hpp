#pragma once
// The checked, immutable animation definition: scenes played one after
// another, each with its nodes in a map by id and with parent links.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/document.hpp"
#include "engine/expr.hpp"
#include "engine/ids.hpp"
#include "engine/nodes.hpp"
#include "renderer_core/shared.hpp"
#include "support/result.hpp"

namespace engine {

// How a frame number is read: over all scenes played one after another, or
// local to one scene (an index past the last scene means the last scene).
struct SceneSelector {
    std::optional<std::size_t> scene;  // none: global

    static SceneSelector Global() { return {}; }
    static SceneSelector Scene(std::size_t index) { return SceneSelector{index}; }
    bool is_global() const { return !scene.has_value(); }
    friend bool operator==(const SceneSelector&, const SceneSelector&) = default;
};

struct SceneSummary {
    renderer_core::SharedString name;
    std::vector<std::uint32_t> key_frames;
    std::vector<std::uint32_t> cue_frames;
    std::uint32_t frame_count = 0;
    JsonText info;
    friend bool operator==(const SceneSummary&, const SceneSummary&) = default;
};

class AnimationScene {
public:
    renderer_core::SharedString name;
    std::uint32_t frames = 0;
    FloatExpr width;
    FloatExpr height;
    ColorExpr fill_color;
    NodeIdList children;        // the roots, duplicates kept
    std::vector<FrameId> cues;  // as written
    JsonText info;

    // The node with this id, or null. A hash lookup.
    const Node* find_node(NodeId id) const {
        auto it = index_.find(id);
        return it == index_.end() ? nullptr : &nodes_[it->second];
    }
    // Every node, one per distinct id, in no particular order. Elements
    // never move, so pointers to nodes stay valid while the scene lives.
    const std::deque<Node>& nodes() const { return nodes_; }

    // 0, every node's start and every end, ascending without repeats.
    std::vector<std::uint32_t> key_frames() const;

private:
    friend support::Result<AnimationScene> build_animation_scene(RawAnimationDef doc, std::size_t position);
    std::deque<Node> nodes_;
    std::unordered_map<NodeId, std::uint32_t> index_;
};

struct SceneAtFrame {
    const AnimationScene& scene;
    std::size_t index;    // the scene's position
    std::uint32_t frame;  // scene-local
};

// Made by parse_animation, which guarantees at least one scene. A
// default-constructed definition (a placeholder) has none: its frame count is
// 0 and scene_at_frame must not be called on it.
class AnimationDef {
public:
    std::span<const AnimationScene> scenes() const { return scenes_; }
    // The global frame at which each scene begins.
    std::span<const std::uint32_t> starts() const { return starts_; }

    SceneAtFrame scene_at_frame(std::uint32_t frame, SceneSelector selector) const;
    std::uint32_t frame_count(SceneSelector selector) const;
    // Every scene's key frames shifted by its start, ascending without repeats.
    std::vector<std::uint32_t> key_frames() const;
    std::vector<SceneSummary> scene_summaries() const;

private:
    friend support::Result<AnimationDef> parse_animation(std::string_view text);
    std::vector<AnimationScene> scenes_;
    std::vector<std::uint32_t> starts_;
};

// Reads and checks an animation document. Errors: the document reader's
// messages, "scene {}: {}" for a scene that fails its checks, or
// "animation has more than 4294967295 frames".
support::Result<AnimationDef> parse_animation(std::string_view text);

// Builds one scene from its document: links parents, checks that every
// listed id names a node and that no node contains itself.
support::Result<AnimationScene> build_animation_scene(RawAnimationDef doc, std::size_t position);

}  // namespace engine

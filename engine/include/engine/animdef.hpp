#pragma once
// The checked, immutable animation definition: scenes played one after
// another, each with its nodes in a map by id and with parent links.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string_view>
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

namespace detail {

// Node id to position in a scene's node storage: open addressing with linear
// probing over a power-of-two table at most half full. Built once, then only read.
class NodeIndex {
public:
    static constexpr std::uint32_t npos = static_cast<std::uint32_t>(-1);

    void reserve(std::size_t count) {
        std::size_t capacity = 16;
        while (capacity < count * 2) capacity *= 2;
        slots_.assign(capacity, Slot{});
        shift_ = 64 - static_cast<unsigned>(std::countr_zero(capacity));
        size_ = 0;
    }
    // The position stored for `id`, or npos.
    std::uint32_t find(NodeId id) const {
        if (slots_.empty()) return npos;
        for (std::size_t i = home(id);; i = (i + 1) & (slots_.size() - 1)) {
            const Slot& s = slots_[i];
            if (s.position_plus_one == 0) return npos;
            if (s.id == id.value) return s.position_plus_one - 1;
        }
    }
    // Stores `position` for a new id (true), or leaves the map alone and
    // returns false with the stored position in `existing`.
    bool insert(NodeId id, std::uint32_t position, std::uint32_t& existing) {
        if ((size_ + 1) * 2 > slots_.size()) grow();
        for (std::size_t i = home(id);; i = (i + 1) & (slots_.size() - 1)) {
            Slot& s = slots_[i];
            if (s.position_plus_one == 0) {
                s = Slot{id.value, position + 1};
                ++size_;
                return true;
            }
            if (s.id == id.value) {
                existing = s.position_plus_one - 1;
                return false;
            }
        }
    }
    // Changes the position of an id that is present.
    void set(NodeId id, std::uint32_t position) {
        for (std::size_t i = home(id);; i = (i + 1) & (slots_.size() - 1)) {
            if (slots_[i].id == id.value && slots_[i].position_plus_one != 0) {
                slots_[i].position_plus_one = position + 1;
                return;
            }
        }
    }
    std::size_t size() const { return size_; }

private:
    struct Slot {
        std::uint32_t id = 0;
        std::uint32_t position_plus_one = 0;  // 0: empty
    };
    std::size_t home(NodeId id) const {
        return static_cast<std::size_t>((std::uint64_t{id.value} * 0x9E3779B97F4A7C15ull) >> shift_);
    }
    void grow() {
        std::vector<Slot> old = std::move(slots_);
        reserve(std::max<std::size_t>(size_ + 1, old.size()));
        for (const Slot& s : old) {
            if (s.position_plus_one == 0) continue;
            std::uint32_t unused;
            insert(NodeId{s.id}, s.position_plus_one - 1, unused);
        }
    }
    std::vector<Slot> slots_;
    unsigned shift_ = 64;
    std::size_t size_ = 0;
};

}  // namespace detail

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
        std::uint32_t i = index_.find(id);
        return i == detail::NodeIndex::npos ? nullptr : &nodes_[i];
    }
    // Every node, one per distinct id, in no particular order. Elements
    // never move, so pointers to nodes stay valid while the scene lives.
    const std::deque<Node>& nodes() const { return nodes_; }

    // 0, every node's start and every end, ascending without repeats.
    std::vector<std::uint32_t> key_frames() const;

private:
    friend support::Result<AnimationScene> build_animation_scene(RawAnimationDef doc, std::size_t position);
    std::deque<Node> nodes_;
    detail::NodeIndex index_;
};

struct SceneAtFrame {
    const AnimationScene& scene;
    std::size_t index;    // the scene's position
    std::uint32_t frame;  // scene-local
};

// Made by parse_animation, which guarantees at least one scene. A
// default-constructed definition (a placeholder) has none: its frame count is
// 1 with either selector, and scene_at_frame must not be called on it.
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

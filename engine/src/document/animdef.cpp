#include "engine/animdef.hpp"

#include <algorithm>
#include <cassert>
#include <limits>
#include <string>
#include <utility>

#include "engine/diagnostics.hpp"

namespace engine {
namespace {

std::string node_not_found(NodeId id) {
    std::string msg = "node ";
    append_diagnostic(msg, id);
    msg += " not found";
    return msg;
}

std::string scene_error(std::size_t position, const std::string& inner) {
    std::string msg = "scene ";
    msg += std::to_string(position);
    msg += ": ";
    msg += inner;
    return msg;
}

// Depth-first walk from the roots that fails on a node reached again while it
// is on the current path, or on an id that names no node. The walk keeps its
// own stack, so a chain of any depth is fine, and a node whose subtree has
// been walked once without error is not walked again: a finished node cannot
// lead back to the path (that would be a cycle inside its own subtree, found
// while it was walked), so shared subtrees cost linear time.
class CycleCheck {
public:
    CycleCheck(const std::deque<Node>& nodes, const detail::NodeIndex& index)
        : nodes_(nodes), index_(index), state_(nodes.size(), State::Unvisited) {}

    support::Result<void> run(std::span<const NodeId> roots) {
        for (NodeId root : roots) {
            if (auto r = walk(root); !r) return r;
        }
        return {};
    }

private:
    enum class State : std::uint8_t { Unvisited, OnPath, Finished };
    struct Frame {
        std::uint32_t node;
        std::size_t next_child;
    };

    // Pushes `id` unless it is finished; fails on a repeat along the path or a missing id.
    support::Result<void> enter(NodeId id) {
        std::uint32_t n = index_.find(id);
        if (n == detail::NodeIndex::npos) return std::unexpected(node_not_found(id));
        if (state_[n] == State::OnPath) {
            std::string msg = "cycle detected; path: ";
            append_diagnostic(msg, std::span<const NodeId>(path_));
            return std::unexpected(std::move(msg));
        }
        if (state_[n] == State::Finished) return {};
        state_[n] = State::OnPath;
        stack_.push_back({n, 0});
        path_.push_back(id);
        return {};
    }

    support::Result<void> walk(NodeId root) {
        if (auto r = enter(root); !r) return r;
        while (!stack_.empty()) {
            Frame& top = stack_.back();
            std::span<const NodeId> children = nodes_[top.node].kind.children();
            if (top.next_child < children.size()) {
                NodeId child = children[top.next_child++];
                if (auto r = enter(child); !r) return r;  // may invalidate `top`
                continue;
            }
            state_[top.node] = State::Finished;
            stack_.pop_back();
            path_.pop_back();
        }
        return {};
    }

    const std::deque<Node>& nodes_;
    const detail::NodeIndex& index_;
    std::vector<State> state_;
    std::vector<Frame> stack_;
    NodeIdList path_;
};

constexpr std::uint64_t kMaxFrames = std::numeric_limits<std::uint32_t>::max();

}  // namespace

std::vector<std::uint32_t> AnimationScene::key_frames() const {
    std::vector<std::uint32_t> result;
    result.reserve(nodes_.size() * 2 + 1);
    result.push_back(0);
    for (const Node& n : nodes_) {
        result.push_back(n.start.value);
        if (n.end) result.push_back(n.end->value);
    }
    std::sort(result.begin(), result.end());
    result.erase(std::unique(result.begin(), result.end()), result.end());
    return result;
}

support::Result<AnimationScene> build_animation_scene(RawAnimationDef doc, std::size_t position) {
    // One pass over the records: parent pairs (child, parent) from every
    // record, replaced ones included, and the index. A later record with a
    // repeated id replaces the earlier one in its place.
    std::vector<std::pair<NodeId, NodeId>> pairs;
    AnimationScene scene;
    scene.index_.reserve(doc.nodes.size());
    std::vector<std::size_t> replaced;  // slots whose record moved to an earlier place
    for (std::size_t i = 0; i < doc.nodes.size(); ++i) {
        Node& n = doc.nodes[i];
        for (NodeId child : n.kind.children()) pairs.emplace_back(child, n.id);
        std::uint32_t earlier;
        if (!scene.index_.insert(n.id, static_cast<std::uint32_t>(i), earlier)) {
            doc.nodes[earlier] = std::move(n);
            replaced.push_back(i);
        }
    }
    if (replaced.empty()) {
        scene.nodes_ = std::move(doc.nodes);
    } else {
        std::vector<bool> dead(doc.nodes.size(), false);
        for (std::size_t i : replaced) dead[i] = true;
        for (std::size_t i = 0; i < doc.nodes.size(); ++i) {
            if (dead[i]) continue;
            scene.index_.set(doc.nodes[i].id, static_cast<std::uint32_t>(scene.nodes_.size()));
            scene.nodes_.push_back(std::move(doc.nodes[i]));
        }
        doc.nodes.clear();
    }

    if (auto r = CycleCheck(scene.nodes_, scene.index_).run(doc.scene.children); !r)
        return std::unexpected(scene_error(position, r.error()));

    for (const auto& [child, parent] : pairs) {
        std::uint32_t i = scene.index_.find(child);
        if (i == detail::NodeIndex::npos) return std::unexpected(scene_error(position, node_not_found(child)));
        scene.nodes_[i].parent = parent;
    }

    scene.name = doc.scene.name ? std::move(*doc.scene.name) : renderer_core::SharedString("Scene");
    scene.frames = doc.scene.frames;
    scene.width = std::move(doc.scene.size.width);
    scene.height = std::move(doc.scene.size.height);
    scene.fill_color = std::move(doc.scene.fill_color);
    scene.children = std::move(doc.scene.children);
    scene.cues = std::move(doc.scene.cues);
    scene.info = std::move(doc.info);
    return scene;
}

support::Result<AnimationDef> parse_animation(std::string_view text) {
    auto docs = read_animation_document(text);
    if (!docs) return std::unexpected(std::move(docs.error()));

    AnimationDef def;
    def.scenes_.reserve(docs->size());
    for (std::size_t i = 0; i < docs->size(); ++i) {
        auto scene = build_animation_scene(std::move((*docs)[i]), i);
        if (!scene) return std::unexpected(std::move(scene.error()));
        def.scenes_.push_back(std::move(*scene));
    }

    // Summed in 64 bits: a total past the u32 frame range is refused rather than wrapped.
    std::uint64_t total = 0;
    def.starts_.reserve(def.scenes_.size());
    for (const AnimationScene& s : def.scenes_) {
        def.starts_.push_back(static_cast<std::uint32_t>(std::min(total, kMaxFrames)));
        total += s.frames;
    }
    if (total > kMaxFrames) return std::unexpected("animation has more than " + std::to_string(kMaxFrames) + " frames");
    return def;
}

SceneAtFrame AnimationDef::scene_at_frame(std::uint32_t frame, SceneSelector selector) const {
    assert(!scenes_.empty());
    std::size_t last = scenes_.size() - 1;
    if (selector.scene) {
        std::size_t i = std::min(*selector.scene, last);
        return {scenes_[i], i, frame};
    }
    auto it = std::upper_bound(starts_.begin(), starts_.end(), frame);
    std::size_t i = std::min(static_cast<std::size_t>(it - starts_.begin()) - 1, last);
    return {scenes_[i], i, frame - starts_[i]};
}

std::uint32_t AnimationDef::frame_count(SceneSelector selector) const {
    if (scenes_.empty()) return 1;
    std::size_t last = scenes_.size() - 1;
    if (selector.scene) return scenes_[std::min(*selector.scene, last)].frames;
    return starts_[last] + scenes_[last].frames;  // fits: checked by parse_animation
}

std::vector<std::uint32_t> AnimationDef::key_frames() const {
    std::vector<std::uint32_t> frames;
    for (std::size_t i = 0; i < scenes_.size(); ++i) {
        for (std::uint32_t f : scenes_[i].key_frames()) {
            // A node may end far past its scene; a frame beyond the u32 range names no frame.
            std::uint64_t global = std::uint64_t{starts_[i]} + f;
            if (global <= kMaxFrames) frames.push_back(static_cast<std::uint32_t>(global));
        }
    }
    std::sort(frames.begin(), frames.end());
    frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
    return frames;
}

std::vector<SceneSummary> AnimationDef::scene_summaries() const {
    std::vector<SceneSummary> out;
    out.reserve(scenes_.size());
    for (const AnimationScene& s : scenes_) {
        SceneSummary sum;
        sum.name = s.name;
        sum.key_frames = s.key_frames();
        sum.cue_frames.reserve(s.cues.size());
        for (FrameId c : s.cues) sum.cue_frames.push_back(c.value);
        sum.frame_count = s.frames;
        sum.info = s.info;
        out.push_back(std::move(sum));
    }
    return out;
}

}  // namespace engine

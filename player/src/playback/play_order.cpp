/*
 * Lays the package's animations end to end into one frame sequence. PlayList keeps one range per
 * animation (global start, animation index, frame count) in rising start order, and at maps a
 * global frame index back to an animation and a local frame by binary search. CueStops holds the
 * global cue frames sorted without duplicates and answers membership and nearest-stop queries.
 * build_play_order fills both from the animations in order.
 */
#include <algorithm>
#include <limits>
#include <string>

#include "player/playback.hpp"

namespace player {

void PlayList::append(std::uint64_t animation, std::uint32_t frame_count) {
    // Skipping empty animations keeps every range non-empty and the starts strictly rising, which
    // the search in at relies on.
    if (frame_count == 0) return;
    ranges_.push_back(Range{size_, animation, frame_count});
    size_ += frame_count;
}

// index must be below size(). upper_bound finds the first range that starts after index, and the
// range before it holds the frame. With ranges starting at 0 (5 frames) and 5 (3 frames), index 6
// gives the second range at local frame 1.
FrameRef PlayList::at(std::uint64_t index) const {
    auto it = std::upper_bound(ranges_.begin(), ranges_.end(), index,
                               [](std::uint64_t i, const Range& r) { return i < r.start; });
    const Range& r = *(it - 1);
    return FrameRef{r.animation, static_cast<std::uint32_t>(index - r.start)};
}

// Sorting and removing duplicates lets a stop that several scenes give be stored once, and lets
// the binary searches below work.
CueStops::CueStops(std::vector<std::uint32_t> stops) : stops_(std::move(stops)) {
    std::sort(stops_.begin(), stops_.end());
    stops_.erase(std::unique(stops_.begin(), stops_.end()), stops_.end());
}

bool CueStops::contains(std::uint32_t index) const { return std::binary_search(stops_.begin(), stops_.end(), index); }

// Only stops strictly below index count, so a stop at the current frame is passed over.
std::optional<std::uint32_t> CueStops::before(std::uint32_t index) const {
    auto it = std::lower_bound(stops_.begin(), stops_.end(), index);
    if (it == stops_.begin()) return std::nullopt;
    return *(it - 1);
}

// Only stops strictly above index and below limit count. With no such stop, the result is nullopt.
std::optional<std::uint32_t> CueStops::after(std::uint32_t index, std::uint32_t limit) const {
    auto it = std::upper_bound(stops_.begin(), stops_.end(), index);
    if (it == stops_.end() || *it >= limit) return std::nullopt;
    return *it;
}

support::Result<PlayOrder> build_play_order(std::span<const engine::AnimationDef> animations) {
    PlayOrder order;
    std::vector<std::uint32_t> stops;
    for (std::size_t a = 0; a < animations.size(); ++a) {
        // Cue arithmetic wraps in u32, as the package format defines it.
        const auto base = static_cast<std::uint32_t>(order.frames.size());
        std::uint32_t offset = 0;
        for (const engine::AnimationScene& scene : animations[a].scenes()) {
            // A stop is the animation's global start, plus the frames of its earlier scenes, plus
            // the cue. If the first animation has 10 frames and the second has scenes of 4 and 6
            // frames, cue 2 in the second scene gives stop 10 + 4 + 2 = 16.
            for (engine::FrameId cue : scene.cues) stops.push_back(base + offset + cue.value);
            offset += scene.frames;
        }
        order.frames.append(a, animations[a].frame_count(engine::SceneSelector::Global()));
        // Checked after each append, so the total fails as soon as one animation takes it past the
        // u32 range.
        if (order.frames.size() > std::numeric_limits<std::uint32_t>::max())
            return std::unexpected("package has more than " + std::to_string(std::numeric_limits<std::uint32_t>::max()) +
                                   " frames");
    }
    order.cue_frames = CueStops(std::move(stops));
    return order;
}

}  // namespace player

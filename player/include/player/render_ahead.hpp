#pragma once
// Frames drawn before their step: while playback runs, the ring's worker
// thread has the frames it will show next, in the playing direction, drawn
// into a small ring of buffers through the part runner (the shared pool):
// the nearest one at a time in bands across the spare threads, those further
// ahead whole, one per spare thread. A step then only copies a finished frame
// into the window. What is shown, and when, stays the playback's own
// business: a frame the ring does not hold is simply drawn at its step, as
// without the ring.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "player/playback.hpp"
#include "support/parallel.hpp"

namespace player {

class RenderAhead {
public:
    // Draws play-list entry `index` at width x height into `pixels` (exactly
    // width x height words), its bands through `run_parts` (empty: on the
    // calling thread alone); false when the frame fails to evaluate or draw.
    using Render = std::function<bool(std::uint32_t index, std::uint32_t width, std::uint32_t height,
                                      std::span<std::uint32_t> pixels, const support::PartRunner& run_parts)>;
    // How many threads could draw frames through the part runner now (the
    // ring's own among them): as many frames are drawn at once.
    using Spare = std::function<std::size_t()>;

    static constexpr std::size_t kMaxBytes = std::size_t(512) << 20;

    // At most `max_frames` frames are held at once, and no more than fit
    // twice (slot and drawing memory) into kMaxBytes.
    RenderAhead(Render render, support::PartRunner run_parts, Spare spare, std::size_t max_frames);
    RenderAhead(const RenderAhead&) = delete;
    RenderAhead& operator=(const RenderAhead&) = delete;
    // Waits for a frame being drawn, then lets go of every buffer.
    ~RenderAhead();

    // What the playback will show next, at the window's size: called after
    // each change. Paused (or without a size) it holds nothing.
    void follow(const Playback& playback, std::uint32_t width, std::uint32_t height);

    // Frame `index` at width x height, copied into `out` when the ring holds
    // it or is drawing it (then waited for): the frame's Render result.
    // Nothing when the ring has no such frame; the caller draws it then.
    std::optional<bool> take(std::uint32_t index, std::uint32_t width, std::uint32_t height,
                             std::span<std::uint32_t> out);

    // The bytes of pixels held now.
    std::size_t held_bytes() const;
    // Frames finished and not yet taken.
    std::size_t ready_frames() const;

private:
    enum class SlotState : std::uint8_t { Free, Drawing, Ready };
    struct Slot {
        SlotState state = SlotState::Free;
        std::uint32_t index = 0;
        std::uint32_t width = 0, height = 0;
        bool drawn = false;  // the Render result, once Ready
        // Left uninitialised when made: the frame's drawing writes every word.
        std::unique_ptr<std::uint32_t[]> pixels;
        std::size_t capacity = 0;  // words
    };

    struct Batch;

    void work();
    void draw_batch(std::unique_lock<std::mutex>& lock, Batch& batch);
    void finish(Batch& batch, std::size_t i, std::optional<bool> drawn);
    void abandon(Batch& batch);
    std::vector<std::size_t> missing_targets();
    bool wanted(const Slot& slot) const;
    void release_unwanted();
    Slot* find(std::uint32_t index, std::uint32_t width, std::uint32_t height, SlotState state);
    Slot* free_slot();

    const Render render_;
    const support::PartRunner run_parts_;
    const Spare spare_;
    const std::size_t max_frames_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::vector<std::uint32_t> targets_;  // the next frames to show, nearest first
    std::uint64_t generation_ = 0;        // counts the changes of targets_ and size
    std::uint32_t width_ = 0, height_ = 0;
    std::vector<std::unique_ptr<Slot>> slots_;  // a slot stays put while drawn into
    std::thread worker_;
};

}  // namespace player

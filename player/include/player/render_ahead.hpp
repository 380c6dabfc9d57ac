#pragma once
// Frames drawn before their step: while playback runs, the ring has the
// frames it will show next, in the playing direction, drawn into a small
// ring of buffers by drawer threads of its own. Each free drawer takes the
// nearest frame not yet drawn and draws it whole on its thread (its serial
// part then holds up no other drawer), so the ring catches up whenever the
// machine can; a drawer with no frame of its own to take helps with the
// bands of a frame that would otherwise be late. A step copies its
// finished frame into the window; when it is still being drawn the step
// helps with its bands; a frame the ring is not to draw is drawn at its
// step, as without the ring. Each frame is drawn once: what is drawn or
// being drawn is kept as long as playback is still to show it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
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
    // width x height words), its bands through `run_parts`; false when the
    // frame fails to evaluate or draw.
    using Render = std::function<bool(std::uint32_t index, std::uint32_t width, std::uint32_t height,
                                      std::span<std::uint32_t> pixels, const support::PartRunner& run_parts)>;
    // How many threads may draw at once while playing: the ring's drawers.
    using Spare = std::function<std::size_t()>;
    // Starts a thread running `body`; raises (std::system_error) when no
    // thread can be had.
    using StartThread = std::function<std::thread(std::function<void()> body)>;

    static constexpr std::size_t kMaxBytes = std::size_t(512) << 20;

    // At most `max_frames` frames are held at once, and no more than fit
    // into kMaxBytes. One drawer starts here; the others when playback
    // first runs, through `start_thread` (std::thread when empty); without
    // them the one draws alone.
    RenderAhead(Render render, Spare spare, std::size_t max_frames, StartThread start_thread = {});
    RenderAhead(const RenderAhead&) = delete;
    RenderAhead& operator=(const RenderAhead&) = delete;
    // Waits for the frames being drawn, then lets go of every buffer.
    ~RenderAhead();

    // What the playback will show next, at the window's size: called after
    // each change, from one thread. Paused (or without a size) it holds
    // nothing, and the drawers stop once their frames are drawn.
    void follow(const Playback& playback, std::uint32_t width, std::uint32_t height);

    // Frame `index` at width x height, copied into `out` when the ring holds
    // it, or when it is being drawn or is the ring's to draw (then waited
    // for, helping with its bands): the frame's Render result. Nothing when
    // the ring will not have the frame; the caller draws it then.
    std::optional<bool> take(std::uint32_t index, std::uint32_t width, std::uint32_t height,
                             std::span<std::uint32_t> out);

    // The bytes of pixels held now.
    std::size_t held_bytes() const;
    // Frames finished and not yet taken.
    std::size_t ready_frames() const;
    // Frames the ring has drawn since it was made, those dropped unshown
    // among them (a frame that raised is not counted).
    std::uint64_t frames_drawn() const;
    // The threads drawing for the ring.
    std::size_t drawers() const;

private:
    enum class SlotState : std::uint8_t { Free, Drawing, Ready, Showing };
    struct Bands;
    struct Slot {
        SlotState state = SlotState::Free;
        std::uint32_t index = 0;
        std::uint32_t width = 0, height = 0;
        bool drawn = false;  // the Render result, once Ready
        // Left uninitialised when made: the frame's drawing writes every word.
        std::unique_ptr<std::uint32_t[], void (*)(std::uint32_t*)> pixels{nullptr, release_pixels};
        std::size_t capacity = 0;      // words
        Bands* bands = nullptr;        // while its drawing hands out bands
        std::chrono::steady_clock::time_point started{};  // of its drawing
    };

    // A frame's pixels, on huge pages where the system gives them, so that
    // filling a new slot costs a few page faults instead of thousands; null
    // when out of memory.
    static std::uint32_t* allocate_pixels(std::size_t words);
    static void release_pixels(std::uint32_t* pixels);

    void drawer_thread();
    void start_drawers();
    void draw(std::unique_lock<std::mutex>& lock, Slot& slot);
    void run_bands(Slot& slot, std::size_t count, const std::function<void(std::size_t)>& part);
    void help(std::unique_lock<std::mutex>& lock, Bands& bands);
    Bands* bands_to_help(std::chrono::steady_clock::time_point now,
                         std::optional<std::chrono::steady_clock::time_point>& recheck) const;
    Slot* frame_to_draw();
    bool will_draw(std::uint32_t index, std::uint32_t width, std::uint32_t height) const;
    bool wanted(const Slot& slot) const;
    void release_unwanted();
    Slot* find(std::uint32_t index, std::uint32_t width, std::uint32_t height, SlotState state) const;

    const Render render_;
    const Spare spare_;
    const std::size_t max_frames_;
    const StartThread start_thread_;

    mutable std::mutex mutex_;
    std::condition_variable work_;   // the drawers wait here for frames and bands
    std::condition_variable shown_;  // take waits here for its frame or its bands
    bool stopping_ = false;
    std::vector<std::uint32_t> targets_;  // the next frames to show, nearest first
    std::vector<std::uint32_t> refused_;  // targets that raised: left to their steps
    std::uint32_t width_ = 0, height_ = 0;
    std::size_t limit_ = 0;               // frames that may be held at this size
    std::uint64_t generation_ = 0;        // counts the changes of targets_ and size
    std::uint64_t out_of_memory_ = ~std::uint64_t{0};  // the generation a buffer could not be had in
    std::uint64_t drawn_ = 0;
    std::chrono::nanoseconds period_{0};  // between steps; zero when not known
    // When the last frame was taken: the next one is shown a period later.
    std::chrono::steady_clock::time_point last_taken_{};
    // How long a frame takes to draw, a running mean (zero until one is drawn).
    std::chrono::nanoseconds draw_time_{0};
    std::vector<std::unique_ptr<Slot>> slots_;  // a slot stays put while drawn into

    // Touched only by follow's thread and the destructor.
    bool started_all_ = false;  // since playback last went on
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> drawer_count_{0};
};

}  // namespace player

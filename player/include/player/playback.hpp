#pragma once
// What the player plays: the play list of every frame of the package's
// animations, the cue stops, and the playback state machine that keys and
// the timer drive. No window here; the time comes from the caller's clock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "engine/animdef.hpp"
#include "player/key.hpp"
#include "support/result.hpp"

namespace player {

// One play-list entry: a frame of one animation, in its global numbering.
struct FrameRef {
    std::uint64_t animation = 0;
    std::uint32_t frame = 0;
    friend bool operator==(const FrameRef&, const FrameRef&) = default;
};

// The play list, kept as one range per animation so that its size does not
// grow with the number of frames.
class PlayList {
public:
    void append(std::uint64_t animation, std::uint32_t frame_count);
    std::uint64_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // The entry at `index` (< size()).
    FrameRef at(std::uint64_t index) const;

private:
    struct Range {
        std::uint64_t start;  // play-list index of the range's first frame
        std::uint64_t animation;
        std::uint32_t count;
    };
    std::vector<Range> ranges_;
    std::uint64_t size_ = 0;
};

// Play-list indices where timed playback stops; may hold indices past the end.
class CueStops {
public:
    CueStops() = default;
    explicit CueStops(std::vector<std::uint32_t> stops);
    bool contains(std::uint32_t index) const;
    // The largest stop below `index`.
    std::optional<std::uint32_t> before(std::uint32_t index) const;
    // The smallest stop above `index` and below `limit`.
    std::optional<std::uint32_t> after(std::uint32_t index, std::uint32_t limit) const;
    std::span<const std::uint32_t> sorted() const { return stops_; }

private:
    std::vector<std::uint32_t> stops_;  // ascending, no repeats
};

struct PlayOrder {
    PlayList frames;
    CueStops cue_frames;
};

// Every frame of every animation in order, and each scene's cues as the
// play-list index of the cue's frame (scene-local cues are not checked
// against their scene's length, so they may fall into a later scene). Fails
// when the list would pass 4294967295 frames.
support::Result<PlayOrder> build_play_order(std::span<const engine::AnimationDef> animations);

using Clock = std::chrono::steady_clock;
// Where timed playback reads the time: the monotonic clock (Clock::now),
// or a stand-in.
using Now = std::function<Clock::time_point()>;

struct Playback {
    std::uint32_t frame_count = 0;  // play-list length
    CueStops cue_frames;
    std::uint32_t fps = 0;
    std::uint32_t current = 0;
    bool paused = true;
    bool reverse = false;
    // The run of timed steps since playback last went on, or since a step
    // more than an interval late: its n-th step is due at run_start + n
    // intervals, however late (by up to an interval) the steps before it were.
    Clock::time_point run_start{};
    std::uint64_t run_steps = 0;
};

// One frame in the direction of `reverse`; pauses on arriving at a cue stop
// or frame 0 (backwards), or when it cannot move forwards.
void step_frame(Playback& p);
// The nearest cue stop before `current` (else 0); paused, backwards.
void jump_to_previous_cue(Playback& p);
// The nearest cue stop after `current` (else the last frame); paused, forwards.
void jump_to_next_cue(Playback& p);

struct WindowState {
    bool exists = false;
    bool full_screen = false;
};

enum class KeyAction { None, Redraw, ExitLoop, LeaveFullScreen, EnterFullScreen };

// A key press (auto-repeats included) and what the window must do after it.
// A key that sets paused playback going starts a new run of timed steps at
// `now`: its first frame is the one the key steps to.
KeyAction press_key(Playback& p, Key key, WindowState window, const Now& now);

// 1 / max(fps, 1) seconds to the nearest nanosecond.
std::chrono::nanoseconds frame_interval(std::uint32_t fps);

struct Tick {
    std::optional<Clock::time_point> wake_at;  // none: wait for the next event
    bool redraw = false;
    std::optional<Clock::time_point> due;      // when a step was made: the time it was due
};

// Timed playback once per batch of events: at most one step, when the run's
// next step is due. A step late by up to an interval moves no other: the one
// after it is due one interval after its own time, so the playback keeps its
// rate over a run. A step later than that starts a new run at its tick, so
// the steps a stall missed are not made up.
Tick about_to_wait(Playback& p, const Now& now, bool window_exists);

}  // namespace player

/*
 * Holds the player's stepping and pacing rules on one Playback state. step_frame moves a single
 * frame in the current direction and pauses at either end and on cue frames. The jump functions
 * move to the nearest cue and pause. press_key turns keys into state changes and tells the caller
 * what the window should do. about_to_wait decides when the next automatic step is due, counting
 * steps from run_start.
 */
#include <cmath>

#include "player/playback.hpp"

namespace player {

// Going backward, playback stops on reaching frame 0 or a cue. Going forward, it stops on reaching
// a cue or before passing the last frame: with 10 frames at frame 9, it pauses without moving.
void step_frame(Playback& p) {
    if (p.reverse) {
        if (p.current == 0) {
            p.paused = true;
            return;
        }
        --p.current;
        if (p.current == 0 || p.cue_frames.contains(p.current)) p.paused = true;
        return;
    }
    if (p.frame_count == 0 || p.current + 1 >= p.frame_count) {
        p.paused = true;
        return;
    }
    ++p.current;
    if (p.cue_frames.contains(p.current)) p.paused = true;
}

void jump_to_previous_cue(Playback& p) {
    // With no cue before the current frame, it falls back to frame 0.
    p.current = p.cue_frames.before(p.current).value_or(0);
    p.paused = true;
    p.reverse = true;
}

void jump_to_next_cue(Playback& p) {
    // The last frame index, or 0 when there are no frames, so the fallback never underflows.
    const std::uint32_t last = p.frame_count == 0 ? 0 : p.frame_count - 1;
    p.current = p.cue_frames.after(p.current, p.frame_count).value_or(last);
    p.paused = true;
    p.reverse = false;
}

// When paused, an arrow resumes in its direction, resets the pacing run and steps one frame at
// once. While running, the arrow for the current direction jumps to the next cue that way and
// pauses. The other arrow only turns direction, without stepping.
KeyAction press_key(Playback& p, Key key, WindowState window, const Now& now) {
    switch (key) {
        case Key::ArrowLeft:
        case Key::ArrowRight: {
            const bool backwards = key == Key::ArrowLeft;
            if (p.paused) {
                p.paused = false;
                p.reverse = backwards;
                p.run_start = now();
                p.run_steps = 0;
                step_frame(p);
            } else if (p.reverse == backwards) {
                if (backwards) jump_to_previous_cue(p);
                else jump_to_next_cue(p);
            } else {
                p.reverse = backwards;
            }
            // Without a window nothing is drawn, so only the state change is made.
            return window.exists ? KeyAction::Redraw : KeyAction::None;
        }
        case Key::Escape:
            return window.exists && window.full_screen ? KeyAction::LeaveFullScreen : KeyAction::ExitLoop;
        case Key::F5: return window.exists ? KeyAction::EnterFullScreen : KeyAction::None;
        case Key::Other: return KeyAction::None;
    }
    return KeyAction::None;
}

std::chrono::nanoseconds frame_interval(std::uint32_t fps) {
    // An fps of 0 is treated as 1. At 30 fps the interval rounds to 33,333,333 ns.
    const double seconds = 1.0 / static_cast<double>(std::max<std::uint32_t>(fps, 1));
    return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(seconds * 1e9)));
}

Tick about_to_wait(Playback& p, const Now& now, bool window_exists) {
    if (p.paused || p.frame_count == 0) return Tick{};
    const auto interval = frame_interval(p.fps);
    // Each due time is measured from run_start rather than from the last step, so rounding and
    // late wakeups do not add up over a run.
    const auto due_of = [&](std::uint64_t step) {
        return p.run_start + std::chrono::nanoseconds(static_cast<std::int64_t>(step) * interval.count());
    };
    const Clock::time_point due = due_of(p.run_steps + 1);
    const Clock::time_point at = now();
    // Before the due time, nothing steps and the Tick carries only the time to wait for.
    if (at < due) return Tick{due, false, std::nullopt};
    ++p.run_steps;
    step_frame(p);
    // After a stall the steps it missed are not made up in a burst: the run
    // starts again from this step.
    if (at - due > interval) {
        p.run_start = at;
        p.run_steps = 0;
    }
    // After a step, the Tick gives the next due time, whether to draw, and the due time of the
    // step just made.
    return Tick{due_of(p.run_steps + 1), window_exists, due};
}

}  // namespace player

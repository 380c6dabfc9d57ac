#include <cmath>

#include "player/playback.hpp"

namespace player {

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
    p.current = p.cue_frames.before(p.current).value_or(0);
    p.paused = true;
    p.reverse = true;
}

void jump_to_next_cue(Playback& p) {
    const std::uint32_t last = p.frame_count == 0 ? 0 : p.frame_count - 1;
    p.current = p.cue_frames.after(p.current, p.frame_count).value_or(last);
    p.paused = true;
    p.reverse = false;
}

KeyAction press_key(Playback& p, Key key, WindowState window) {
    switch (key) {
        case Key::ArrowLeft:
        case Key::ArrowRight: {
            const bool backwards = key == Key::ArrowLeft;
            if (p.paused) {
                p.paused = false;
                p.reverse = backwards;
                step_frame(p);
            } else if (p.reverse == backwards) {
                if (backwards) jump_to_previous_cue(p);
                else jump_to_next_cue(p);
            } else {
                p.reverse = backwards;
            }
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
    const double seconds = 1.0 / static_cast<double>(std::max<std::uint32_t>(fps, 1));
    return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(seconds * 1e9)));
}

Tick about_to_wait(Playback& p, Clock::time_point now, bool window_exists) {
    if (p.paused || p.frame_count == 0) return Tick{};
    const auto interval = frame_interval(p.fps);
    const auto elapsed = now > p.last_step ? now - p.last_step : Clock::duration::zero();
    if (elapsed < interval) return Tick{p.last_step + interval, false};
    p.last_step = now;
    step_frame(p);
    return Tick{now + interval, window_exists};
}

}  // namespace player

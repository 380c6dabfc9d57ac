// The play order of a package, and playback on a fake clock.

#include <gtest/gtest.h>

#include "../player_fixtures.hpp"
#include "player/playback.hpp"

namespace {

using namespace player;
using namespace std::chrono_literals;

std::vector<std::uint32_t> stops(const CueStops& c) { return {c.sorted().begin(), c.sorted().end()}; }

PlayOrder order_of(const std::vector<std::string>& documents) {
    std::vector<engine::AnimationDef> animations;
    for (const auto& d : documents) animations.push_back(*engine::parse_animation(d));
    return *build_play_order(animations);
}

TEST(PlayOrder, FramesAndCueStopsOverAnimationsAndScenes) {
    using player_test::animation_of;
    using player_test::scene_doc;
    struct Case {
        const char* name;
        std::vector<std::string> documents;
        std::uint64_t frames;
        std::vector<std::uint32_t> cue_stops;
    };
    const Case cases[] = {
        {"TwoDocuments", {scene_doc(10, {3}), scene_doc(5, {0, 2})}, 15, {3, 10, 12}},
        {"TwoScenesInOneDocument", {animation_of({scene_doc(4, {1}), scene_doc(6, {5})})}, 10, {1, 9}},
        {"CuePastItsSceneFallsIntoTheNext", {animation_of({scene_doc(4, {7}), scene_doc(6)})}, 10, {7}},
        {"EmptyAnimationAddsNothing", {scene_doc(0, {2}), scene_doc(3, {1})}, 3, {1, 2}},
        {"CuePastTheEndIsKept", {scene_doc(3, {9})}, 3, {9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PlayOrder order = order_of(c.documents);
        EXPECT_EQ(order.frames.size(), c.frames);
        EXPECT_EQ(stops(order.cue_frames), c.cue_stops);
    }
    const PlayOrder two = order_of({scene_doc(10, {3}), scene_doc(5, {0, 2})});
    EXPECT_EQ(two.frames.at(0), (FrameRef{0, 0}));
    EXPECT_EQ(two.frames.at(9), (FrameRef{0, 9}));
    EXPECT_EQ(two.frames.at(10), (FrameRef{1, 0}));
    EXPECT_EQ(two.frames.at(14), (FrameRef{1, 4}));
}

TEST(PlayOrder, LongPackagesTakeOneRangePerAnimation) {
    PlayList list;
    for (std::uint64_t a = 0; a < 3; ++a) list.append(a, 1'000'000);
    EXPECT_EQ(list.size(), 3'000'000u);
    EXPECT_EQ(list.at(2'999'999), (FrameRef{2, 999'999}));
    EXPECT_EQ(list.at(1'000'000), (FrameRef{1, 0}));
    const std::string big = player_test::scene_doc(4'000'000'000u);
    std::vector<engine::AnimationDef> animations{*engine::parse_animation(big), *engine::parse_animation(big)};
    auto refused = build_play_order(animations);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "package has more than 4294967295 frames");
}

Playback playing(std::uint32_t frames, std::vector<std::uint32_t> cues, std::uint32_t current, bool paused,
                 bool reverse) {
    Playback p;
    p.frame_count = frames;
    p.cue_frames = CueStops(std::move(cues));
    p.current = current;
    p.paused = paused;
    p.reverse = reverse;
    return p;
}

struct State {
    std::uint32_t current;
    bool paused;
    bool reverse;
    friend bool operator==(const State&, const State&) = default;
};
State state(const Playback& p) { return {p.current, p.paused, p.reverse}; }

void PrintTo(const State& s, std::ostream* os) {
    *os << "{current " << s.current << (s.paused ? ", paused" : ", playing") << (s.reverse ? ", backwards}" : ", forwards}");
}

TEST(Playback, StepsAndJumps) {
    enum class Op { Step, Previous, Next };
    struct Case {
        const char* name;
        Playback from;
        Op op;
        State to;
    };
    const std::vector<std::uint32_t> cues{3, 6, 40};
    const Case cases[] = {
        {"ForwardsMoves", playing(10, cues, 1, false, false), Op::Step, {2, false, false}},
        {"ForwardsArrivesAtCue", playing(10, cues, 2, false, false), Op::Step, {3, true, false}},
        {"ForwardsLeavesACue", playing(10, cues, 3, false, false), Op::Step, {4, false, false}},
        {"ForwardsAtLastFramePauses", playing(10, cues, 9, false, false), Op::Step, {9, true, false}},
        {"ForwardsArrivesAtLastFrameAndPlaysOn", playing(10, {}, 8, false, false), Op::Step, {9, false, false}},
        {"BackwardsArrivesAtCue", playing(10, cues, 7, false, true), Op::Step, {6, true, true}},
        {"BackwardsArrivesAtZero", playing(10, {}, 1, false, true), Op::Step, {0, true, true}},
        {"BackwardsAtZeroPauses", playing(10, {}, 0, false, true), Op::Step, {0, true, true}},
        {"PreviousCue", playing(10, cues, 6, false, false), Op::Previous, {3, true, true}},
        {"PreviousCueNoneGoesToZero", playing(10, cues, 3, false, false), Op::Previous, {0, true, true}},
        {"NextCue", playing(10, cues, 3, false, true), Op::Next, {6, true, false}},
        {"NextCueOnlyPastTheEndGoesToLast", playing(10, cues, 6, false, true), Op::Next, {9, true, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Playback p = c.from;
        if (c.op == Op::Step) step_frame(p);
        if (c.op == Op::Previous) jump_to_previous_cue(p);
        if (c.op == Op::Next) jump_to_next_cue(p);
        EXPECT_EQ(state(p), c.to);
    }
}

TEST(Playback, KeysByState) {
    struct Case {
        const char* name;
        Playback from;
        Key key;
        State to;
    };
    const std::vector<std::uint32_t> cues{3, 6};
    const Case cases[] = {
        {"RightWhilePausedPlaysForwardsAfterOneStep", playing(10, cues, 0, true, true), Key::ArrowRight, {1, false, false}},
        {"LeftWhilePausedPlaysBackwardsAfterOneStep", playing(10, cues, 5, true, false), Key::ArrowLeft, {4, false, true}},
        {"RightWhilePlayingForwardsJumpsToNextCue", playing(10, cues, 4, false, false), Key::ArrowRight, {6, true, false}},
        {"RightWhilePlayingForwardsNoCueGoesToLast", playing(10, cues, 7, false, false), Key::ArrowRight, {9, true, false}},
        {"LeftWhilePlayingForwardsTurnsAround", playing(10, cues, 4, false, false), Key::ArrowLeft, {4, false, true}},
        {"LeftWhilePlayingBackwardsJumpsToPreviousCue", playing(10, cues, 5, false, true), Key::ArrowLeft, {3, true, true}},
        {"LeftWhilePlayingBackwardsNoCueGoesToZero", playing(10, cues, 2, false, true), Key::ArrowLeft, {0, true, true}},
        {"RightWhilePlayingBackwardsTurnsAround", playing(10, cues, 5, false, true), Key::ArrowRight, {5, false, false}},
        {"OneFrameRight", playing(1, {}, 0, true, false), Key::ArrowRight, {0, true, false}},
        {"OneFrameLeft", playing(1, {}, 0, true, false), Key::ArrowLeft, {0, true, true}},
        {"LeftPausedAtZero", playing(10, cues, 0, true, false), Key::ArrowLeft, {0, true, true}},
        {"OtherKeyDoesNothing", playing(10, cues, 5, false, true), Key::Other, {5, false, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Playback p = c.from;
        EXPECT_EQ(press_key(p, c.key, {true, false}, Clock::now), c.key == Key::Other ? KeyAction::None : KeyAction::Redraw);
        EXPECT_EQ(state(p), c.to);
    }
}

TEST(Playback, HoldingRightJumpsCueByCue) {
    Playback p = playing(20, {3, 6, 9}, 0, false, false);
    std::vector<State> seen;
    for (int i = 0; i < 5; ++i) {
        press_key(p, Key::ArrowRight, {true, false}, Clock::now);
        seen.push_back(state(p));
    }
    EXPECT_EQ(seen, (std::vector<State>{{3, true, false}, {4, false, false}, {6, true, false}, {7, false, false}, {9, true, false}}));
}

TEST(Playback, WindowKeys) {
    struct Case {
        Key key;
        WindowState window;
        KeyAction action;
    };
    const Case cases[] = {
        {Key::Escape, {true, true}, KeyAction::LeaveFullScreen},
        {Key::Escape, {true, false}, KeyAction::ExitLoop},
        {Key::Escape, {false, false}, KeyAction::ExitLoop},
        {Key::F5, {true, false}, KeyAction::EnterFullScreen},
        {Key::F5, {true, true}, KeyAction::EnterFullScreen},
        {Key::F5, {false, false}, KeyAction::None},
        {Key::ArrowRight, {false, false}, KeyAction::None},
    };
    for (const Case& c : cases) {
        Playback p = playing(10, {}, 4, false, false);
        const State before = state(p);
        EXPECT_EQ(press_key(p, c.key, c.window, Clock::now), c.action);
        if (c.key != Key::ArrowRight) {
            EXPECT_EQ(state(p), before) << "window keys leave playback alone";
        }
    }
}

TEST(Playback, FrameInterval) {
    EXPECT_EQ(frame_interval(0), 1s);
    EXPECT_EQ(frame_interval(1), 1s);
    EXPECT_EQ(frame_interval(24), 41'666'667ns);
    EXPECT_EQ(frame_interval(30), 33'333'333ns);
}

// A stand-in for the monotonic clock, set by the test.
struct FakeClock {
    Clock::time_point at{};
    Now now() {
        return [this] { return at; };
    }
};

// A long run without cues, set going by the right arrow at t0.
Playback played_at(FakeClock& clock, Clock::time_point t0, std::uint32_t fps) {
    Playback p = playing(1000, {}, 0, true, false);
    p.fps = fps;
    clock.at = t0;
    press_key(p, Key::ArrowRight, {true, false}, clock.now());
    return p;
}

TEST(Playback, TimedStepsOnAFakeClock) {
    FakeClock clock;
    const Clock::time_point t0{};
    Playback p = playing(10, {5}, 3, false, false);
    p.fps = 10;
    p.run_start = t0;

    clock.at = t0 + 40ms;
    Tick early = about_to_wait(p, clock.now(), true);
    EXPECT_EQ(early.wake_at, t0 + 100ms);
    EXPECT_FALSE(early.redraw);
    EXPECT_EQ(early.due, std::nullopt);
    EXPECT_EQ(p.current, 3u);

    // A tick late by less than an interval steps once; the next step stays
    // due at its own time.
    clock.at = t0 + 190ms;
    Tick late = about_to_wait(p, clock.now(), true);
    EXPECT_EQ(p.current, 4u);
    EXPECT_TRUE(late.redraw);
    EXPECT_EQ(late.due, t0 + 100ms);
    EXPECT_EQ(late.wake_at, t0 + 200ms);

    // Arriving at the cue pauses; the timed wait stays, the next tick waits for events.
    clock.at = t0 + 250ms;
    Tick cue = about_to_wait(p, clock.now(), false);
    EXPECT_EQ(state(p), (State{5, true, false}));
    EXPECT_FALSE(cue.redraw) << "no window, no redraw";
    EXPECT_EQ(cue.due, t0 + 200ms);
    EXPECT_EQ(cue.wake_at, t0 + 300ms);
    clock.at = t0 + 400ms;
    EXPECT_EQ(about_to_wait(p, clock.now(), true).wake_at, std::nullopt);

    // A clock that went back steps nothing before the step is due.
    p.paused = false;
    p.run_start = t0 + 10s;
    p.run_steps = 0;
    clock.at = t0 + 5s;
    Tick back = about_to_wait(p, clock.now(), true);
    EXPECT_EQ(p.current, 5u);
    EXPECT_EQ(back.wake_at, t0 + 10s + 100ms);
}

// Step n of a run is due at the run's start plus n intervals, whatever the
// steps before it took: late steps move no other, and each still shows the
// next frame.
TEST(Playback, AnAbsoluteScheduleKeepsTheRate) {
    struct Case {
        const char* name;
        std::uint32_t fps;
        std::vector<std::chrono::microseconds> delays;  // how long after its time each step is ticked
    };
    const Case cases[] = {
        {"OnTime60", 60, std::vector<std::chrono::microseconds>(600, 0us)},
        {"AMillisecondLateEach60", 60, std::vector<std::chrono::microseconds>(600, 1000us)},
        {"SometimesAlmostAPeriodLate30", 30, [] {
             std::vector<std::chrono::microseconds> d(600, 200us);
             for (std::size_t i = 7; i < d.size(); i += 50) d[i] = 33ms;
             return d;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        const Clock::time_point t0 = Clock::time_point{} + 1h;
        Playback p = played_at(clock, t0, c.fps);
        ASSERT_EQ(p.current, 1u);
        const auto interval = frame_interval(c.fps);
        Clock::time_point behind = t0;  // when the slowest step so far let the next one be ticked
        for (std::size_t n = 1; n <= c.delays.size(); ++n) {
            const Clock::time_point due = t0 + interval * static_cast<std::int64_t>(n);
            // The loop ticks once it is due, or as soon as the last late step has passed.
            clock.at = std::max(due, behind) + c.delays[n - 1];
            Tick tick = about_to_wait(p, clock.now(), true);
            ASSERT_TRUE(tick.redraw) << "step " << n;
            ASSERT_EQ(tick.due, due) << "step " << n;
            ASSERT_EQ(p.current, n + 1) << "each step shows the next frame";
            EXPECT_EQ(tick.wake_at, due + interval);
            behind = clock.at;
        }
        // The last step was due at the start plus 600 intervals: 10 s at 60 fps, 20 s at 30.
        const auto run = interval * static_cast<std::int64_t>(c.delays.size());
        EXPECT_LT(std::chrono::abs(run - std::chrono::seconds(c.delays.size() / c.fps)), 1ms);
    }
}

// A step more than an interval late (the machine stalled, the process was
// stopped) starts the schedule again from that step: the steps the stall
// missed come one interval apart after it, not in a burst.
TEST(Playback, AStallIsNotMadeUp) {
    struct Case {
        const char* name;
        std::uint32_t fps;
        std::chrono::nanoseconds stall;  // how late step 30 is ticked
        bool restarts;                   // else the steps after it keep their times
    };
    const Case cases[] = {
        {"ASecondAt60", 60, 1s, true},
        {"JustOverAPeriodAt60", 60, 16'700us, true},
        {"JustUnderAPeriodAt60", 60, 16'600us, false},
        {"TenSecondsAt30", 30, 10s, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        const Clock::time_point t0 = Clock::time_point{} + 1h;
        Playback p = played_at(clock, t0, c.fps);
        const auto interval = frame_interval(c.fps);
        std::vector<Clock::time_point> ticks;  // when each step was made
        int late = 0;
        std::optional<Clock::time_point> wake_at = t0 + interval;
        for (std::uint32_t n = 1; n <= 120; ++n) {
            // The loop wakes when asked, the 30th time after the stall.
            clock.at = *wake_at + (n == 30 ? c.stall : 0ns);
            Tick tick = about_to_wait(p, clock.now(), true);
            ASSERT_TRUE(tick.redraw) << "step " << n;
            ASSERT_EQ(p.current, n + 1) << "each step shows the next frame";
            if (clock.at > *tick.due) ++late;
            ticks.push_back(clock.at);
            wake_at = tick.wake_at;
            // Nothing is due before the loop is asked to wake.
            Tick early = about_to_wait(p, clock.now(), true);
            ASSERT_FALSE(early.redraw) << "step " << n;
        }
        EXPECT_EQ(late, 1) << "the stalled step alone is late";
        for (std::size_t i = 30; i < ticks.size(); ++i) {
            if (c.restarts) ASSERT_EQ(ticks[i] - ticks[i - 1], interval) << "after step " << i;
            else ASSERT_EQ(ticks[i], t0 + interval * static_cast<std::int64_t>(i + 1)) << "step " << i + 1;
        }
    }
}

// Going on after a pause starts a new run at the key: the key shows the next
// frame, the first timed step comes one interval later and is not late by
// the pause.
TEST(Playback, AResumeShowsTheNextFrameAndTimesTheRunFromTheKey) {
    struct Case {
        const char* name;
        Key key;
        std::uint32_t from, after_key, after_step;
    };
    const Case cases[] = {
        {"Forwards", Key::ArrowRight, 192, 193, 194},
        {"Backwards", Key::ArrowLeft, 192, 191, 190},
        {"FromTheStart", Key::ArrowRight, 0, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        const Clock::time_point t0 = Clock::time_point{} + 1h;
        Playback p = playing(1000, {}, c.from, true, false);
        p.fps = 60;
        p.run_start = t0 - 1h;  // a run long past
        p.run_steps = 3;
        clock.at = t0;
        EXPECT_EQ(press_key(p, c.key, {true, false}, clock.now()), KeyAction::Redraw);
        EXPECT_EQ(p.current, c.after_key);
        EXPECT_FALSE(p.paused);
        // The loop's tick right after the key steps nothing more.
        Tick now = about_to_wait(p, clock.now(), true);
        EXPECT_FALSE(now.redraw);
        EXPECT_EQ(p.current, c.after_key);
        EXPECT_EQ(now.wake_at, t0 + frame_interval(60));
        clock.at = t0 + frame_interval(60) + 300us;
        Tick first = about_to_wait(p, clock.now(), true);
        EXPECT_TRUE(first.redraw);
        EXPECT_EQ(p.current, c.after_step);
        ASSERT_TRUE(first.due);
        EXPECT_EQ(clock.at - *first.due, 300us) << "late by its own delay, not by the pause";
    }
}

// Keys that do not set paused playback going leave the run's times alone.
TEST(Playback, KeysWhilePlayingKeepTheRun) {
    FakeClock clock;
    const Clock::time_point t0 = Clock::time_point{} + 1h;
    Playback p = playing(100, {50}, 10, false, false);
    p.fps = 10;
    p.run_start = t0;
    p.run_steps = 4;
    clock.at = t0 + 30s;
    press_key(p, Key::ArrowLeft, {true, false}, clock.now());  // turns around
    EXPECT_EQ(p.run_start, t0);
    EXPECT_EQ(p.run_steps, 4u);
    press_key(p, Key::ArrowLeft, {true, false}, clock.now());  // to the cue before, paused
    EXPECT_EQ(p.run_start, t0);
    EXPECT_TRUE(p.paused);
}

TEST(Playback, FpsZeroPlaysOneFramePerSecond) {
    Playback p = playing(10, {}, 0, false, false);
    p.fps = 0;
    FakeClock clock;
    clock.at = Clock::time_point{} + 999ms;
    about_to_wait(p, clock.now(), true);
    EXPECT_EQ(p.current, 0u);
    clock.at = Clock::time_point{} + 1s;
    about_to_wait(p, clock.now(), true);
    EXPECT_EQ(p.current, 1u);
}

}  // namespace

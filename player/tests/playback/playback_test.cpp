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
        EXPECT_EQ(press_key(p, c.key, {true, false}), c.key == Key::Other ? KeyAction::None : KeyAction::Redraw);
        EXPECT_EQ(state(p), c.to);
    }
}

TEST(Playback, HoldingRightJumpsCueByCue) {
    Playback p = playing(20, {3, 6, 9}, 0, false, false);
    std::vector<State> seen;
    for (int i = 0; i < 5; ++i) {
        press_key(p, Key::ArrowRight, {true, false});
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
        EXPECT_EQ(press_key(p, c.key, c.window), c.action);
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

TEST(Playback, TimedStepsOnAFakeClock) {
    const Clock::time_point t0{};
    Playback p = playing(10, {5}, 3, false, false);
    p.fps = 10;
    p.last_step = t0;

    Tick early = about_to_wait(p, t0 + 40ms, true);
    EXPECT_EQ(early.wake_at, t0 + 100ms);
    EXPECT_FALSE(early.redraw);
    EXPECT_EQ(p.current, 3u);

    // A late tick steps once, and the next is due one interval after it.
    Tick late = about_to_wait(p, t0 + 350ms, true);
    EXPECT_EQ(p.current, 4u);
    EXPECT_TRUE(late.redraw);
    EXPECT_EQ(late.wake_at, t0 + 450ms);
    EXPECT_EQ(p.last_step, t0 + 350ms);

    // Arriving at the cue pauses; the timed wait stays, the next tick waits for events.
    Tick cue = about_to_wait(p, t0 + 450ms, false);
    EXPECT_EQ(state(p), (State{5, true, false}));
    EXPECT_FALSE(cue.redraw) << "no window, no redraw";
    EXPECT_EQ(cue.wake_at, t0 + 550ms);
    EXPECT_EQ(about_to_wait(p, t0 + 550ms, true).wake_at, std::nullopt);

    // After a long pause the first tick after a key steps at once.
    press_key(p, Key::ArrowRight, {true, false});
    EXPECT_EQ(p.current, 6u);
    EXPECT_EQ(p.last_step, t0 + 450ms) << "keys never touch the step time";
    about_to_wait(p, t0 + 10s, true);
    EXPECT_EQ(p.current, 7u);

    // A clock that went back counts as no time passed.
    Tick back = about_to_wait(p, t0 + 5s, true);
    EXPECT_EQ(p.current, 7u);
    EXPECT_EQ(back.wake_at, t0 + 10s + 100ms);
}

TEST(Playback, FpsZeroPlaysOneFramePerSecond) {
    Playback p = playing(10, {}, 0, false, false);
    p.fps = 0;
    about_to_wait(p, Clock::time_point{} + 999ms, true);
    EXPECT_EQ(p.current, 0u);
    about_to_wait(p, Clock::time_point{} + 1s, true);
    EXPECT_EQ(p.current, 1u);
}

}  // namespace

// The frames drawn ahead of playback: which frames, how many at once, and
// what a step gets from them.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "player/render_ahead.hpp"

namespace {

using namespace player;
using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& done) {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
        if (done()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return done();
}

// Fills a frame with its play-list index and records how it was asked to
// draw it; frames in `failing` fail, those in `throwing` raise.
struct Painter {
    std::mutex mutex;
    std::set<std::uint32_t> failing;
    std::set<std::uint32_t> throwing;           // a std::bad_alloc
    std::set<std::uint32_t> throwing_other;     // not a std::exception
    std::multiset<std::uint32_t> drawn;         // every frame drawn, repeats included
    std::vector<std::uint32_t> begun;           // the frames in the order their drawing began
    std::map<std::uint32_t, std::set<std::thread::id>> band_threads;  // the threads that drew each frame's bands
    std::map<std::uint32_t, int> nice;          // of the thread that began each frame
    std::atomic<int> drawing{0}, most_at_once{0};
    std::chrono::milliseconds pause{0};
    bool touch_all = true;
    // Drawn in this many bands through the part runner, each taking band_pause.
    std::size_t band_count = 1;
    std::chrono::milliseconds band_pause{0};
    // Frames held until `release` (10 s at most).
    std::set<std::uint32_t> held;
    std::atomic<bool> release{false};

    bool paint(std::uint32_t index, std::span<std::uint32_t> pixels, const support::PartRunner& parts) {
        {
            std::lock_guard lock(mutex);
            begun.push_back(index);
            nice[index] = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
        }
        const int now = ++drawing;
        for (int seen = most_at_once; now > seen && !most_at_once.compare_exchange_weak(seen, now);) {}
        if (held.contains(index)) eventually([&] { return release.load(); });
        std::this_thread::sleep_for(pause);
        if (band_count > 1) {
            parts(band_count, [&](std::size_t) {
                {
                    std::lock_guard lock(mutex);
                    band_threads[index].insert(std::this_thread::get_id());
                }
                std::this_thread::sleep_for(band_pause);
            });
        }
        if (touch_all) std::ranges::fill(pixels, index);
        else pixels.front() = index;
        --drawing;
        std::lock_guard lock(mutex);
        drawn.insert(index);
        if (throwing.contains(index)) throw std::bad_alloc();
        if (throwing_other.contains(index)) throw 42;
        return !failing.contains(index);
    }
};

struct Ring {
    Painter painter;
    std::atomic<bool> runner_fails{false};
    RenderAhead ahead;
    // `spare` drawers: the ring's first and those it starts when playback runs.
    explicit Ring(std::size_t max_frames, std::size_t spare = 4)
        : ahead([this](std::uint32_t i, std::uint32_t, std::uint32_t, std::span<std::uint32_t> px,
                       const support::PartRunner& parts) { return painter.paint(i, px, parts); },
                [spare] { return spare; }, max_frames,
                [this](std::function<void()> body) {
                    if (runner_fails) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
                    return std::thread(std::move(body));
                }) {}
};

Playback playing(std::uint32_t current, bool reverse = false, std::vector<std::uint32_t> cues = {},
                 std::uint32_t fps = 30) {
    Playback p;
    p.frame_count = 40;
    p.cue_frames = CueStops(std::move(cues));
    p.fps = fps;
    p.current = current;
    p.paused = false;
    p.reverse = reverse;
    return p;
}

// The value a taken frame was filled with, or -1 when the ring had none.
long long taken(RenderAhead& ahead, std::uint32_t index, std::uint32_t w = 4, std::uint32_t h = 3) {
    std::vector<std::uint32_t> out(std::size_t(w) * h, 0xDEAD);
    auto got = ahead.take(index, w, h, out);
    if (!got) return -1;
    EXPECT_TRUE(*got);
    for (auto v : out) EXPECT_EQ(v, index);
    return out.front();
}

TEST(RenderAhead, DrawsTheNextFramesInThePlayingDirectionUpToWherePlaybackPauses) {
    struct Case {
        const char* name;
        Playback playback;
        std::vector<std::uint32_t> ahead;
    };
    const Case cases[] = {
        {"Forwards", playing(3), {4, 5, 6, 7, 8, 9}},
        {"ForwardsToACue", playing(3, false, {6}), {4, 5, 6}},
        {"ForwardsToTheLastFrame", playing(36), {37, 38, 39}},
        {"Backwards", playing(20, true), {19, 18, 17, 16, 15, 14}},
        {"BackwardsToACue", playing(20, true, {18, 25}), {19, 18}},
        {"BackwardsToFrameZero", playing(2, true), {1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ring ring(6);
        ring.ahead.follow(c.playback, 4, 3);
        ASSERT_TRUE(eventually([&] { return ring.ahead.ready_frames() == c.ahead.size(); }));
        std::this_thread::sleep_for(20ms);  // nothing more comes
        EXPECT_EQ(ring.ahead.ready_frames(), c.ahead.size());
        for (auto index : c.ahead) EXPECT_EQ(taken(ring.ahead, index), index);
        std::lock_guard lock(ring.painter.mutex);
        EXPECT_EQ(ring.painter.drawn, std::multiset<std::uint32_t>(c.ahead.begin(), c.ahead.end()));
    }
}

TEST(RenderAhead, EachStepTakesAFrameAndTheRingDrawsOneMore) {
    Ring ring(4);
    Playback p = playing(0);
    for (int step = 0; step < 20; ++step) {
        ring.ahead.follow(p, 4, 3);
        ASSERT_TRUE(eventually([&] { return ring.ahead.ready_frames() == 4; }));
        step_frame(p);
        EXPECT_EQ(taken(ring.ahead, p.current), p.current);
    }
    std::lock_guard lock(ring.painter.mutex);
    for (std::uint32_t i = 1; i <= 23; ++i) EXPECT_EQ(ring.painter.drawn.count(i), 1u) << "frame " << i;
}

TEST(RenderAhead, ADirectionChangeOrPauseDropsWhatNoLongerApplies) {
    Ring ring(5);
    ring.ahead.follow(playing(10), 4, 3);
    ASSERT_TRUE(eventually([&] { return ring.ahead.ready_frames() == 5; }));
    const std::size_t five = ring.ahead.held_bytes();
    EXPECT_EQ(five, 5 * 4 * 3 * sizeof(std::uint32_t));

    ring.ahead.follow(playing(10, true), 4, 3);
    EXPECT_EQ(taken(ring.ahead, 11), -1);
    ASSERT_TRUE(eventually([&] { return ring.ahead.ready_frames() == 5; }));
    EXPECT_EQ(taken(ring.ahead, 9), 9);
    EXPECT_LE(ring.ahead.held_bytes(), five);

    Playback paused = playing(10);
    paused.paused = true;
    ring.ahead.follow(paused, 4, 3);
    EXPECT_TRUE(eventually([&] { return ring.ahead.held_bytes() == 0; }));
    EXPECT_EQ(taken(ring.ahead, 8), -1);
}

TEST(RenderAhead, ANewWindowSizeDrawsAfresh) {
    Ring ring(3);
    ring.ahead.follow(playing(0), 4, 3);
    ASSERT_TRUE(eventually([&] { return ring.ahead.ready_frames() == 3; }));
    ring.ahead.follow(playing(0), 6, 2);
    EXPECT_EQ(taken(ring.ahead, 1, 4, 3), -1);
    ASSERT_TRUE(eventually([&] { return ring.ahead.ready_frames() == 3; }));
    EXPECT_EQ(taken(ring.ahead, 1, 6, 2), 1);
    EXPECT_EQ(ring.ahead.held_bytes(), 3 * 6 * 2 * sizeof(std::uint32_t));  // the taken one's buffer kept
}

TEST(RenderAhead, AFailedFrameIsTakenAsFailed) {
    Ring ring(3);
    ring.painter.failing = {2};
    ring.ahead.follow(playing(0), 4, 3);
    ASSERT_TRUE(eventually([&] { return ring.ahead.ready_frames() == 3; }));
    std::vector<std::uint32_t> out(12);
    EXPECT_EQ(ring.ahead.take(2, 4, 3, out), std::optional<bool>(false));
    EXPECT_EQ(ring.ahead.take(1, 4, 3, out), std::optional<bool>(true));
}

TEST(RenderAhead, AFrameThatThrowsIsLeftToItsStepAndNotTriedAgainAtOnce) {
    for (bool standard : {true, false}) {
        SCOPED_TRACE(standard ? "std::bad_alloc" : "not a std::exception");
        Ring ring(3);
        (standard ? ring.painter.throwing : ring.painter.throwing_other) = {1};
        ring.ahead.follow(playing(0), 4, 3);
        ASSERT_TRUE(eventually([&] {
            std::lock_guard lock(ring.painter.mutex);
            return ring.painter.drawn.contains(1);
        }));
        std::this_thread::sleep_for(50ms);
        {
            std::lock_guard lock(ring.painter.mutex);
            EXPECT_EQ(ring.painter.drawn.count(1), 1u);
        }
        EXPECT_EQ(taken(ring.ahead, 1), -1);
        // Playback moved on: the ring goes on with the frames after it.
        ring.ahead.follow(playing(1), 4, 3);
        ASSERT_TRUE(eventually([&] { return ring.ahead.ready_frames() == 3; }));
        EXPECT_EQ(taken(ring.ahead, 2), 2);
    }
}

// When the part runner cannot start its threads, neither the player nor the
// ring ends: the ring's own thread draws the frames, one at a time.
TEST(RenderAhead, WithoutThreadsTheRingDrawsOnItsOwnThread) {
    Ring ring(8);
    ring.runner_fails = true;
    ring.ahead.follow(playing(0), 4, 3);
    ASSERT_TRUE(eventually([&] { return ring.ahead.ready_frames() == 8; }));
    EXPECT_EQ(ring.painter.most_at_once, 1);
    EXPECT_EQ(taken(ring.ahead, 5), 5);
    ring.runner_fails = false;
    ring.ahead.follow(playing(5), 4, 3);
    ASSERT_TRUE(eventually([&] { return ring.ahead.ready_frames() == 8; }));
    EXPECT_EQ(taken(ring.ahead, 9), 9);
}

TEST(RenderAhead, AStepWaitsForTheFrameBeingDrawn) {
    Ring ring(1);
    ring.painter.pause = 300ms;
    ring.ahead.follow(playing(0), 4, 3);
    ASSERT_TRUE(eventually([&] { return ring.painter.drawing == 1; }));
    EXPECT_EQ(taken(ring.ahead, 1), 1);
}

TEST(RenderAhead, HoldsAtMostItsFramesAndHalfAGibibyte) {
    {
        Ring ring(3, 8);
        ring.painter.pause = 5ms;
        ring.ahead.follow(playing(0), 4, 3);
        ASSERT_TRUE(eventually([&] { return ring.ahead.ready_frames() == 3; }));
        EXPECT_LE(ring.painter.most_at_once, 3);
        EXPECT_EQ(ring.ahead.held_bytes(), 3 * 4 * 3 * sizeof(std::uint32_t));
    }
    {
        // 100 MiB a frame, drawn in its slot: five fit, whatever the drawers.
        Ring ring(16, 8);
        ring.painter.touch_all = false;
        ring.ahead.follow(playing(0), 5120, 5120);
        ASSERT_TRUE(eventually([&] { return ring.ahead.ready_frames() == 5; }));
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(ring.ahead.ready_frames(), 5u);
        EXPECT_LE(ring.painter.most_at_once, 5);
        EXPECT_LE(ring.ahead.held_bytes(), RenderAhead::kMaxBytes);
    }
}

// Drawers draw frames whole, one each; a drawer with no frame of its own
// helps with the bands of the nearest frame being drawn.
TEST(RenderAhead, FreeDrawersHelpWithTheBandsOfTheNearestFrame) {
    struct Case {
        const char* name;
        std::size_t max_frames, spare;
        int at_once;
    };
    const Case cases[] = {
        {"OneFrameFourDrawers", 1, 4, 1},
        {"TwoFramesFourDrawers", 2, 4, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ring ring(c.max_frames, c.spare);
        ring.painter.band_count = 8;
        ring.painter.band_pause = 5ms;
        ring.ahead.follow(playing(0), 4, 3);
        ASSERT_TRUE(eventually([&] { return ring.ahead.ready_frames() == c.max_frames; }));
        std::lock_guard lock(ring.painter.mutex);
        EXPECT_GT(ring.painter.band_threads[1].size(), 1u) << "the next frame in bands across the free drawers";
        EXPECT_EQ(ring.painter.most_at_once, c.at_once) << "one drawer to a frame";
        for (std::uint32_t i = 1; i <= c.max_frames; ++i) EXPECT_EQ(ring.painter.drawn.count(i), 1u);
    }
}

// With more frames to draw than drawers, each drawer draws a frame of its
// own, as many at once as there are drawers.
TEST(RenderAhead, FarFramesAreDrawnWholeOnePerDrawer) {
    Ring ring(12, 4);
    ring.painter.held = {1, 2, 3, 4};
    ring.ahead.follow(playing(0), 4, 3);
    ASSERT_TRUE(eventually([&] { return ring.painter.drawing == 4; }));
    std::this_thread::sleep_for(20ms);
    {
        std::lock_guard lock(ring.painter.mutex);
        EXPECT_EQ(ring.painter.begun.size(), 4u) << "no more frames at once than drawers";
    }
    ring.painter.release = true;
    ASSERT_TRUE(eventually([&] { return ring.ahead.ready_frames() == 12; }));
    EXPECT_EQ(ring.painter.most_at_once, 4);
}

// The drawers take the nearest frame not yet drawn, each as soon as it is
// free: a slow frame holds up no other, and a step waits only for its own.
TEST(RenderAhead, DrawersTakeTheNearestFrameAndWaitForNoOther) {
    for (bool reverse : {false, true}) {
        SCOPED_TRACE(reverse ? "backwards" : "forwards");
        Ring ring(8, 3);
        const std::uint32_t from = reverse ? 20 : 0;
        const auto nth = [&](std::uint32_t n) { return reverse ? from - n : from + n; };
        ring.painter.held = {nth(1), nth(3)};
        ring.ahead.follow(playing(from, reverse), 4, 3);
        // The six frames not held are drawn by the one drawer left free.
        ASSERT_TRUE(eventually([&] { return ring.ahead.ready_frames() == 6; }));
        {
            std::lock_guard lock(ring.painter.mutex);
            const auto& begun = ring.painter.begun;
            EXPECT_EQ(std::multiset<std::uint32_t>(begun.begin(), begun.end()),
                      (std::multiset<std::uint32_t>{nth(1), nth(2), nth(3), nth(4), nth(5), nth(6), nth(7), nth(8)}));
            // Once both held frames are taken, the one drawer left free takes the rest in order.
            std::vector<std::uint32_t> rest;
            for (std::uint32_t index : begun)
                if (index != nth(1) && index != nth(2) && index != nth(3)) rest.push_back(index);
            EXPECT_EQ(rest, (std::vector<std::uint32_t>{nth(4), nth(5), nth(6), nth(7), nth(8)})) << "nearest first";
        }
        EXPECT_EQ(taken(ring.ahead, nth(2)), nth(2));
        ring.painter.release = true;
        EXPECT_EQ(taken(ring.ahead, nth(1)), nth(1));
        EXPECT_EQ(taken(ring.ahead, nth(3)), nth(3));
    }
}

// The ring draws on threads of its own, below the priority of the thread
// that shows the frames; a step waiting for its frame draws its bands beside
// the frame's drawer, at its own priority.
TEST(RenderAhead, ItsOwnThreadsDrawAndAWaitingStepHelpsWithItsBands) {
    const int caller_nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
    Ring ring(1, 1);
    ring.painter.band_count = 8;
    ring.painter.band_pause = 20ms;
    ring.ahead.follow(playing(0), 4, 3);
    ASSERT_TRUE(eventually([&] { return ring.painter.drawing == 1; }));
    EXPECT_EQ(taken(ring.ahead, 1), 1);
    EXPECT_EQ(ring.ahead.drawers(), 1u);
    std::lock_guard lock(ring.painter.mutex);
    EXPECT_TRUE(ring.painter.band_threads[1].contains(std::this_thread::get_id())) << "the step helped";
    EXPECT_GT(ring.painter.band_threads[1].size(), 1u);
    EXPECT_GE(ring.painter.nice[1], 5) << "the drawer yields to the showing thread";
    EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid))), caller_nice);
}

// A drawer with no frame of its own helps with another's bands only when
// that frame would not be ready by its showing: drawn on one thread, a frame
// costs the least processor time.
TEST(RenderAhead, FreeDrawersHelpOnlyAFrameThatWouldBeLate) {
    struct Case {
        const char* name;
        std::uint32_t fps;
        bool helped;
    };
    const Case cases[] = {
        {"OnTime", 1, false},
        {"Late", 1000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ring ring(1, 4);
        ring.painter.band_count = 8;
        ring.painter.band_pause = 2ms;
        Playback p = playing(0, false, {}, c.fps);
        // The first frame tells the ring how long a frame takes.
        ring.ahead.follow(p, 4, 3);
        ASSERT_TRUE(eventually([&] { return ring.ahead.ready_frames() == 1; }));
        for (int step = 0; step < 4; ++step) {
            step_frame(p);
            ASSERT_EQ(taken(ring.ahead, p.current), p.current);
            ring.ahead.follow(p, 4, 3);
            ASSERT_TRUE(eventually([&] { return ring.ahead.ready_frames() == 1; }));
        }
        std::lock_guard lock(ring.painter.mutex);
        for (std::uint32_t i = 3; i <= 5; ++i)
            EXPECT_EQ(ring.painter.band_threads[i].size() > 1, c.helped) << "frame " << i;
    }
}

// On a pause the drawers end the frames they draw and begin no other.
TEST(RenderAhead, APauseStopsTheDrawersWithinAFrame) {
    Ring ring(12, 4);
    ring.painter.pause = 30ms;
    ring.ahead.follow(playing(0), 4, 3);
    ASSERT_TRUE(eventually([&] { return ring.painter.drawing == 4; }));
    Playback paused = playing(0);
    paused.paused = true;
    ring.ahead.follow(paused, 4, 3);
    const auto begun = [&] {
        std::lock_guard lock(ring.painter.mutex);
        return ring.painter.begun.size();
    };
    const std::size_t at_pause = begun();
    const auto paused_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return ring.painter.drawing == 0; }));
    EXPECT_LT(std::chrono::steady_clock::now() - paused_at, 1s);
    std::this_thread::sleep_for(100ms);
    EXPECT_LE(begun(), at_pause + 4) << "at most the frames taken up as the pause came";
    EXPECT_EQ(ring.painter.drawing, 0);
    EXPECT_TRUE(eventually([&] { return ring.ahead.held_bytes() == 0; }));
}

// Playback stepping while the ring draws: every frame shown comes from the
// ring, drawn once; a step whose frame is not yet begun waits for the ring
// rather than drawing it itself, and nothing drawn for a step is dropped.
TEST(RenderAhead, EachShownFrameIsDrawnOnceAndNoneIsThrownAway) {
    struct Case {
        const char* name;
        std::size_t max_frames, spare, bands;
        std::chrono::milliseconds pause, step;
    };
    const Case cases[] = {
        {"RingAhead", 6, 4, 1, 1ms, 4ms},
        {"RingBehind", 6, 2, 1, 6ms, 1ms},
        {"InBands", 4, 3, 4, 0ms, 2ms},
        {"OneDrawer", 3, 1, 2, 2ms, 0ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ring ring(c.max_frames, c.spare);
        ring.painter.pause = c.pause;
        ring.painter.band_count = c.bands;
        ring.painter.band_pause = 1ms;
        Playback p = playing(0);
        p.frame_count = 200;
        std::uint32_t shown = 0;
        for (int step = 0; step < 60; ++step) {
            ring.ahead.follow(p, 4, 3);
            std::this_thread::sleep_for(c.step);
            step_frame(p);
            ASSERT_EQ(taken(ring.ahead, p.current), p.current) << "step " << step;
            ++shown;
        }
        ring.ahead.follow(p, 4, 3);
        std::this_thread::sleep_for(30ms);
        std::lock_guard lock(ring.painter.mutex);
        for (std::uint32_t i = 1; i <= shown; ++i) EXPECT_EQ(ring.painter.drawn.count(i), 1u) << "frame " << i;
        // Beyond what was shown, at most the frames the ring holds ahead.
        EXPECT_LE(ring.painter.drawn.size(), shown + c.max_frames);
        EXPECT_EQ(ring.ahead.frames_drawn(), ring.painter.drawn.size());
    }
}

}  // namespace

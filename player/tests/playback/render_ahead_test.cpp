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
    std::map<std::uint32_t, std::size_t> bands;  // the bands each frame was drawn in
    std::map<std::uint32_t, int> beside;        // frames being drawn when each began, itself included
    std::map<std::uint32_t, bool> met;          // drawn whole at once with meet - 1 others
    std::atomic<int> drawing{0}, most_at_once{0};
    std::chrono::milliseconds pause{0};
    bool touch_all = true;
    // Frames drawn whole wait in groups of this many until the group is
    // complete: all of them drawn at once (10 s at most, once).
    int meet = 0;
    std::atomic<int> arrived{0};
    std::atomic<bool> gave_up{false};
    // Frames held until `release` (10 s at most).
    std::set<std::uint32_t> held;
    std::atomic<bool> release{false};

    bool paint(std::uint32_t index, std::span<std::uint32_t> pixels, std::size_t band_count) {
        const int now = ++drawing;
        for (int seen = most_at_once; now > seen && !most_at_once.compare_exchange_weak(seen, now);) {}
        bool group = false;
        if (band_count == 1 && meet > 0) {
            const int full = (arrived++ / meet + 1) * meet;
            group = !gave_up && eventually([&] { return arrived >= full; });
            if (!group) gave_up = true;
        }
        if (held.contains(index)) eventually([&] { return release.load(); });
        std::this_thread::sleep_for(pause);
        if (touch_all) std::ranges::fill(pixels, index);
        else pixels.front() = index;
        --drawing;
        std::lock_guard lock(mutex);
        drawn.insert(index);
        bands[index] = band_count;
        beside[index] = now;
        met[index] = group;
        if (throwing.contains(index)) throw std::bad_alloc();
        if (throwing_other.contains(index)) throw 42;
        return !failing.contains(index);
    }
};

struct Ring {
    Painter painter;
    std::atomic<bool> runner_fails{false};
    RenderAhead ahead;
    // `spare` threads draw `spare` far frames at once; a near one is drawn
    // through the part runner, noted as `bands` bands (far ones as 1).
    explicit Ring(std::size_t max_frames, std::size_t spare = 4, std::size_t bands = 3)
        : ahead([this, bands](std::uint32_t i, std::uint32_t, std::uint32_t, std::span<std::uint32_t> px,
                              const support::PartRunner& parts) { return painter.paint(i, px, parts ? bands : 1); },
                [this](std::size_t n, const std::function<void(std::size_t)>& part) {
                    if (runner_fails) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
                    std::vector<std::thread> all;
                    for (std::size_t i = 0; i < n; ++i) all.emplace_back([&, i] { part(i); });
                    for (auto& t : all) t.join();
                },
                [spare] { return spare; }, max_frames) {}
};

Playback playing(std::uint32_t current, bool reverse = false, std::vector<std::uint32_t> cues = {}) {
    Playback p;
    p.frame_count = 40;
    p.cue_frames = CueStops(std::move(cues));
    p.fps = 30;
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

// A failure outside any frame's drawing (here the part runner cannot start
// its threads) ends neither the player nor the ring: the frames of that
// round are left to their steps, and the ring goes on once playback moves.
TEST(RenderAhead, AFailureAroundTheDrawingLeavesTheFramesToTheirSteps) {
    Ring ring(8);
    ring.runner_fails = true;
    ring.ahead.follow(playing(0), 4, 3);
    // The near frames are drawn without the runner, the far ones need it.
    ASSERT_TRUE(eventually([&] { return ring.ahead.ready_frames() == 4; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(ring.ahead.ready_frames(), 4u);
    EXPECT_EQ(taken(ring.ahead, 5), -1);  // not left waiting
    ring.runner_fails = false;
    ring.ahead.follow(playing(1), 4, 3);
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
        // 100 MiB a frame, twice over while drawn: two fit.
        Ring ring(16);
        ring.painter.touch_all = false;
        ring.ahead.follow(playing(0), 5120, 5120);
        ASSERT_TRUE(eventually([&] { return ring.ahead.ready_frames() == 2; }));
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(ring.ahead.ready_frames(), 2u);
        EXPECT_LE(ring.ahead.held_bytes(), RenderAhead::kMaxBytes);
    }
}

// Until the ring holds a frame for every spare thread, each frame is drawn
// alone, its bands through the part runner; further ahead frames are drawn
// each on one thread, as many at once as there are spare threads. The spare threads and the bands are counted
// apart: 4 and 3 here.
TEST(RenderAhead, NearFramesAreDrawnInBandsAndFarOnesWholeSeveralAtOnce) {
    Ring ring(12, 4, 3);
    ring.painter.meet = 4;
    ring.ahead.follow(playing(0), 4, 3);
    ASSERT_TRUE(eventually([&] { return ring.ahead.ready_frames() == 12; }));
    std::lock_guard lock(ring.painter.mutex);
    for (std::uint32_t i = 1; i <= 12; ++i) {
        SCOPED_TRACE(i);
        const bool near = i <= 4;
        EXPECT_EQ(ring.painter.bands[i], near ? 3u : 1u);
        if (near) {
            EXPECT_EQ(ring.painter.beside[i], 1);
        } else {
            EXPECT_TRUE(ring.painter.met[i]);
        }
    }
    EXPECT_EQ(ring.painter.most_at_once, 4);
}

// A step that needs a frame drawn with others gets it when that frame is
// done, while the others still draw.
TEST(RenderAhead, AStepWaitsOnlyForItsOwnFrameOfABatch) {
    Ring ring(8, 4, 3);
    ring.painter.held = {6, 7, 8};
    ring.ahead.follow(playing(0), 4, 3);
    // Frames 1 to 4 alone, then 5 to 8 together.
    ASSERT_TRUE(eventually([&] { return ring.painter.drawing == 4 || ring.ahead.ready_frames() == 5; }));
    EXPECT_EQ(taken(ring.ahead, 5), 5);
    {
        // 6, 7 and 8 are still held.
        std::lock_guard lock(ring.painter.mutex);
        EXPECT_EQ(ring.painter.drawn, (std::multiset<std::uint32_t>{1, 2, 3, 4, 5}));
    }
    ring.painter.release = true;
    ring.ahead.follow(playing(5), 4, 3);
    EXPECT_EQ(taken(ring.ahead, 6), 6);
    EXPECT_EQ(taken(ring.ahead, 8), 8);
}

}  // namespace

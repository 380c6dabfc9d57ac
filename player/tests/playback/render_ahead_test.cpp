// The frames drawn ahead of playback: which frames, how many at once, and
// what a step gets from them.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "player/render_ahead.hpp"

namespace {

using namespace player;
using namespace std::chrono_literals;

// Fills a frame with its play-list index; frames in `failing` fail.
struct Painter {
    std::mutex mutex;
    std::set<std::uint32_t> failing;
    std::set<std::uint32_t> throwing;
    std::multiset<std::uint32_t> drawn;  // every frame drawn, repeats included
    std::atomic<int> drawing{0}, most_at_once{0};
    std::chrono::milliseconds pause{0};
    bool touch_all = true;

    bool paint(std::uint32_t index, std::span<std::uint32_t> pixels) {
        const int now = ++drawing;
        for (int seen = most_at_once; now > seen && !most_at_once.compare_exchange_weak(seen, now);) {}
        std::this_thread::sleep_for(pause);
        if (touch_all) std::ranges::fill(pixels, index);
        else pixels.front() = index;
        --drawing;
        std::lock_guard lock(mutex);
        drawn.insert(index);
        if (throwing.contains(index)) throw std::bad_alloc();
        return !failing.contains(index);
    }
};

void threads(std::size_t n, const std::function<void(std::size_t)>& part) {
    std::vector<std::thread> all;
    for (std::size_t i = 0; i < n; ++i) all.emplace_back([&, i] { part(i); });
    for (auto& t : all) t.join();
}

struct Ring {
    Painter painter;
    RenderAhead ahead;
    explicit Ring(std::size_t max_frames, std::size_t spare = 4)
        : ahead([this](std::uint32_t i, std::uint32_t, std::uint32_t, std::span<std::uint32_t> px,
                       std::size_t) { return painter.paint(i, px); },
                threads, [spare](double) { return spare; }, max_frames) {}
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

bool eventually(const std::function<bool()>& done) {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
        if (done()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return done();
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
    Ring ring(3);
    ring.painter.throwing = {1};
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

TEST(RenderAhead, FramesFarAheadAreDrawnSeveralAtOnceOnTheSpareThreads) {
    Ring ring(12, 4);
    ring.painter.pause = 300ms;  // long enough for four threads to meet on a busy machine
    ring.ahead.follow(playing(0), 4, 3);
    ASSERT_TRUE(eventually([&] { return ring.ahead.ready_frames() == 12; }));
    EXPECT_EQ(ring.painter.most_at_once, 4);
}

}  // namespace

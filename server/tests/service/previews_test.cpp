// GET /frame/{n} and GET /frames on the real server: statuses, texts, PNG
// sizes under the scale clamp, list order under parallel rendering, and what
// an abandoned request leaves behind.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "animation_runs.hpp"
#include "frame_items.hpp"

namespace {

using namespace std::chrono_literals;
using qs_test::frame_items;
using qs_test::http_get;

struct PngSize {
    std::uint32_t width = 0, height = 0;
    friend bool operator==(const PngSize&, const PngSize&) = default;
};

std::uint32_t be32(const std::string& s, std::size_t at) {
    auto b = [&](std::size_t i) { return std::uint32_t(static_cast<unsigned char>(s[at + i])); };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

std::optional<PngSize> png_size(const std::string& png) {
    if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || png.compare(12, 4, "IHDR") != 0)
        return std::nullopt;
    return PngSize{be32(png, 16), be32(png, 20)};
}

class NoAnimation : public qs_test::ServerTest {};

TEST_F(NoAnimation, EveryViewAnswers404AfterItsQueryIsRead) {
    struct Case {
        std::string route, query;
        int status;
        std::string body;
    } cases[] = {
        {"/frame/0", "", 404, "no animation"},
        {"/frames", "from=0&to=0", 404, "no animation"},
        {"/frames", "from=5&to=4", 404, "no animation"},
        {"/frames", "from=0&to=99999", 404, "no animation"},
        {"/frames", "from=1", 400, "Failed to deserialize query string: missing field `to`"},
        {"/frames", "to=1", 400, "Failed to deserialize query string: missing field `from`"},
        {"/frame/x", "scale=q", 400, "Invalid URL: Cannot parse `x` to a `u32`"},
        {"/frame/0", "scale=q", 400, "Failed to deserialize query string: invalid float literal"},
        {"/tree/0", "", 404, "no animation"},
        {"/trees", "from=5&to=4", 404, "no animation"},
        {"/trees", "from=0", 400, "Failed to deserialize query string: missing field `to`"},
        {"/node-bounds", "", 404, "no animation"},
        {"/node-bounds", "frame=-1", 400, "Failed to deserialize query string: invalid digit found in string"},
    };
    for (const auto& c : cases) {
        auto r = http_get(port(), api(c.route, c.query));
        EXPECT_EQ(r.status, c.status) << c.route << '?' << c.query;
        EXPECT_EQ(r.body, c.body) << c.route << '?' << c.query;
        EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << c.route;
    }
    // 404 and 400 replies log nothing.
    EXPECT_EQ(server().out().find("WARN"), std::string::npos) << server().out();
}

class Previews : public qs_test::AnimationServerTest {
protected:
    void SetUp() override {
        qs_test::AnimationServerTest::SetUp();
        ASSERT_TRUE(qs_test::load_animation(server(), qs_test::two_scene_animation())) << server().out();
    }
};

TEST_F(Previews, FrameSizesFollowTheClampedScaleAndTheSelector) {
    struct Case {
        std::string target;  // after /frame/
        PngSize size;
    } cases[] = {
        {"0", {40, 30}},                 // scale absent: 1.0
        {"0?scale=0.5", {20, 15}},
        {"0?scale=2", {80, 60}},
        {"0?scale=0", {1, 1}},           // 0.01: round(0.4), then at least 1
        {"0?scale=-5", {1, 1}},
        {"0?scale=-inf", {1, 1}},
        {"0?scale=nan", {1, 1}},         // NaN passes the clamp; the renderer gives 1 × 1
        {"0?scale=NaN", {1, 1}},
        {"0?scale=1000", {10240, 7680}}, // 256
        {"0?scale=inf", {10240, 7680}},
        {"10", {20, 10}},                // global frame 10 is the second scene
        {"9999", {20, 10}},              // past the end: rendered, not refused
        {"3?scene=1", {20, 10}},
        {"3?scene=7", {20, 10}},         // past the last scene: the last scene
        {"3?scene=0&scale=0.5", {20, 15}},
        {"4294967295", {20, 10}},
    };
    for (const auto& c : cases) {
        std::string target = "/frame/" + c.target;
        auto q = target.find('?');
        auto r = http_get(port(), q == std::string::npos ? api(target) : api(target.substr(0, q), target.substr(q + 1)));
        ASSERT_EQ(r.status, 200) << c.target << ": " << r.body;
        EXPECT_EQ(r.header("content-type"), "image/png") << c.target;
        EXPECT_EQ(png_size(r.body), c.size) << c.target;
    }
}

TEST_F(Previews, HeadGetsTheHeadersOnly) {
    auto get = http_get(port(), api("/frame/0"));
    auto head = qs_test::http_request(port(), "HEAD", api("/frame/0"));
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.header("content-type"), "image/png");
    EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));
}

TEST_F(Previews, FrameListsAreInFrameOrder) {
    struct Case {
        std::string query;
        std::vector<std::uint32_t> frames;
        PngSize first_scene, second_scene;  // sizes of global frames below 10, and from 10 on
    } cases[] = {
        {"from=3&to=3", {3}, {40, 30}, {}},
        {"from=0&to=15&scale=0.5", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {20, 15}, {10, 5}},
        {"from=2&to=5&scene=1", {2, 3, 4, 5}, {20, 10}, {}},
        {"from=4294967295&to=4294967295", {4294967295u}, {}, {20, 10}},
        {"from=4294967294&to=4294967295", {4294967294u, 4294967295u}, {}, {20, 10}},
    };
    for (const auto& c : cases) {
        auto r = http_get(port(), api("/frames", c.query));
        ASSERT_EQ(r.status, 200) << c.query << ": " << r.body;
        EXPECT_EQ(r.header("content-type"), "application/json");
        std::vector<std::uint32_t> frames;
        for (const auto& item : frame_items(r.body)) {
            frames.push_back(item.n);
            const bool second = item.n >= 10 && c.query.find("scene=") == std::string::npos;
            EXPECT_EQ(png_size(item.png), second ? c.second_scene : c.first_scene) << c.query << " frame " << item.n;
        }
        EXPECT_EQ(frames, c.frames) << c.query;
    }
    // Each item is the same image as the single-frame route gives.
    auto list = frame_items(http_get(port(), api("/frames", "from=11&to=12")).body);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].png, http_get(port(), api("/frame/12")).body);
}

TEST_F(Previews, RefusedRanges) {
    struct Case {
        std::string query;
        std::string body;
    } cases[] = {
        {"from=5&to=4", "invalid range"},
        {"from=0&to=10000", "range too large"},
        {"from=0&to=4294967295", "range too large"},
    };
    for (const auto& c : cases) {
        auto r = http_get(port(), api("/frames", c.query));
        EXPECT_EQ(r.status, 400) << c.query;
        EXPECT_EQ(r.body, c.body) << c.query;
    }
    // 10,000 frames is the longest list; only its size is checked here.
    auto r = http_get(port(), api("/frames", "from=0&to=9999&scale=0.01"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(frame_items(r.body).size(), 10000u);
}

TEST_F(Previews, AFrameBeyondThePixelCapFailsInOrder) {
    ASSERT_TRUE(qs_test::load_animation(
        server(), "[" + qs_test::anim_scene("big", 2, 2000, 2000, "[]", "[]") + "]", "big"));
    auto r = http_get(port(), api("/frame/0", "scale=200"));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "render failed");
    EXPECT_TRUE(server().wait_for_log("WARN server::service: internal error: task ")) << server().out();
    auto list = http_get(port(), api("/frames", "from=0&to=1&scale=200"));
    EXPECT_EQ(list.status, 500);
    EXPECT_EQ(list.body, "render failed");
    EXPECT_TRUE(server().wait_for_log("panicked")) << server().out();
    // The server keeps serving.
    EXPECT_EQ(http_get(port(), api("/frame/0", "scale=0.01")).status, 200);
}

TEST_F(Previews, FailingFramesAreLeftOutOfLists) {
    ASSERT_TRUE(qs_test::load_animation(server(), qs_test::failing_after_frame_3_animation(), "failing"));
    auto r = http_get(port(), api("/frames", "from=2&to=6"));
    ASSERT_EQ(r.status, 200);
    std::vector<std::uint32_t> frames;
    for (const auto& item : frame_items(r.body)) frames.push_back(item.n);
    EXPECT_EQ(frames, (std::vector<std::uint32_t>{2, 3}));
    EXPECT_EQ(http_get(port(), api("/frames", "from=5&to=7")).body, "[]");

    auto one = http_get(port(), api("/frame/5"));
    EXPECT_EQ(one.status, 500);
    EXPECT_EQ(one.body, "render failed");
    EXPECT_TRUE(server().wait_for_log("WARN server::service: rending failed: node NodeId(99) not found"))
        << server().out();
}

// Sends a request and closes the connection at once, as a tab that goes away.
void send_and_leave(std::uint16_t port, const std::string& request) {
    const int fd = qs_test::connect_loopback(port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    ::close(fd);
}

std::size_t thread_count(pid_t pid) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) ++n;
    return n;
}

TEST_F(Previews, AnAbandonedListLeavesNothingBehind) {
    // Warm up: the pools exist and the caches hold what these frames need.
    ASSERT_EQ(http_get(port(), api("/frames", "from=0&to=20")).status, 200);
    std::this_thread::sleep_for(200ms);
    const std::size_t threads = thread_count(server().pid());
    const std::size_t descriptors = server().descriptor_count();
    for (int i = 0; i < 5; ++i) {
        // The client sends its request and goes away at once.
        send_and_leave(port(), "GET " + api("/frames", "from=0&to=3000&scale=2") + " HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    // The jobs run to their end, then the server is as it was.
    bool settled = false;
    for (int i = 0; i < 300 && !settled; ++i) {
        std::this_thread::sleep_for(100ms);
        settled = server().descriptor_count() <= descriptors && thread_count(server().pid()) <= threads;
    }
    EXPECT_TRUE(settled) << "descriptors " << server().descriptor_count() << " (was " << descriptors << "), threads "
                         << thread_count(server().pid()) << " (was " << threads << ")";
    EXPECT_EQ(http_get(port(), api("/frame/0")).status, 200);
}

}  // namespace

namespace {

// 10,000 frames, each slow to draw: 2400 × 2400 covered by 120 rectangles.
std::string slow_frames_animation() {
    std::string roots = "[", nodes = "[";
    for (int i = 1; i <= 120; ++i) {
        if (i > 1) roots += ',', nodes += ',';
        roots += std::to_string(i);
        nodes += qs_test::anim_rect(i, std::to_string(i % 7), i % 5, 2400, 2400, i % 2 ? "#ff0000" : "#0000ff");
    }
    return "[" + qs_test::anim_scene("slow", 10000, 2400, 2400, roots + "]", nodes + "]") + "]";
}

class BusyPreviews : public qs_test::AnimationServerTest {
protected:
    void SetUp() override {
        qs_test::AnimationServerTest::SetUp();
        ASSERT_TRUE(qs_test::load_animation(server(), slow_frames_animation())) << server().out();
    }

    // Seconds that GET /ls and a PUT /file take, each of which must succeed.
    double list_and_save() {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(http_get(port(), api("/ls")).status, 200);
        EXPECT_EQ(qs_test::http_request(port(), "PUT", api("/file", "path=saved.txt"), "saved").status, 204);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
};

// More previews than the pools have threads, each drawing slow frames: a
// listing and a save do not wait for them, and once their clients have gone
// the lists stop after the frames being drawn.
TEST_F(BusyPreviews, SavingAndListingDoNotWaitForPreviewsOfClientsThatLeft) {
    const unsigned previews = std::max(4u, std::thread::hardware_concurrency()) + 1;
    const pid_t pid = server().pid();
    const auto cpu_before = qs_test::cpu_time(pid);
    std::vector<int> clients;
    for (unsigned i = 0; i < previews; ++i) {
        const int fd = qs_test::connect_loopback(port());
        ASSERT_GE(fd, 0);
        const std::string request = "GET " + api("/frames", "from=0&to=9999") + " HTTP/1.1\r\nHost: x\r\n\r\n";
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        clients.push_back(fd);
    }
    // The frames are being drawn.
    ASSERT_TRUE(qs_test::eventually([&] { return qs_test::cpu_time(pid) - cpu_before > 3s; }, 60s));
    EXPECT_LT(list_and_save(), 1.0) << "while the previews draw";
    for (int fd : clients) ::close(fd);
    EXPECT_LT(list_and_save(), 1.0) << "while the frames of clients that left are drawn";
    std::ifstream saved(server().project() / "saved.txt");
    std::string text;
    EXPECT_TRUE(std::getline(saved, text));
    EXPECT_EQ(text, "saved");

    // The lists end with the frames under way: the server comes to rest
    // (its processor time over half a second says so).
    const auto rests = [&] {
        const auto before = qs_test::cpu_time(pid);
        std::this_thread::sleep_for(500ms);
        return qs_test::cpu_time(pid) - before < 100ms;
    };
    EXPECT_TRUE(qs_test::eventually(rests, 60s));
    EXPECT_EQ(http_get(port(), api("/frame/0", "scale=0.01")).status, 200);
}

}  // namespace

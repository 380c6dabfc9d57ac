// Long GET /frames and GET /trees lists on the real server: sent as their
// frames are done, in a few frames' memory, with the bytes of a list held
// whole; a client that stops reading or leaves mid-list leaves nothing behind.
#include <gtest/gtest.h>

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "animation_runs.hpp"
#include "common/checking_build.hpp"
#include "common/json_document.hpp"
#include "frame_items.hpp"
#include "streamed_reply.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qs_test::http_get;
using test_common::json_string;

// The square's x: still, moving across the frame, or a call on a node that
// does not exist from frame `after` on, so that the frames after it fail.
const std::string kStill = "4";
std::string moving_x(int frames, int w) {
    return R"({"values":[{"frame":0,"value":0,"tr":"L"},{"frame":)" + std::to_string(frames) + R"(,"value":)" +
           std::to_string(w) + R"(,"tr":"L"}]})";
}
std::string failing_x(int after) {
    return R"({"values":[{"frame":0,"value":0,"tr":"L"},{"frame":)" + std::to_string(after) +
           R"(,"value":0,"tr":"L"},{"frame":)" + std::to_string(after + 3) +
           R"(,"value":{"fn":"default_width","node":99},"tr":"L"}]})";
}

// `frames` frames of an image over the whole w x h frame, a square over it.
std::string noise_animation(const fs::path& image, int frames, int w, int h, const std::string& x) {
    const std::string picture = R"({"id":1,"kind":"image","x":0,"y":0,"width":)" + std::to_string(w) +
                                R"(,"height":)" + std::to_string(h) + R"(,"z_level":0,"alpha":1,"path":)" +
                                json_string(image.string()) + R"(,"keep_aspect":false})";
    return "[" +
           qs_test::anim_scene("s", frames, w, h, "[1,2]", "[" + picture + "," + qs_test::anim_rect(2, x, 4, 16, 16) + "]") +
           "]";
}

// Compares a body piece by piece with the pieces `next` gives, none left
// when the expected body has ended; keeps no more than one expected piece.
class BodyCheck {
public:
    explicit BodyCheck(std::function<std::optional<std::string>()> next) : next_(std::move(next)) {}
    void operator()(std::string_view got) {
        while (!got.empty() && ok_) {
            if (at_ == piece_.size()) {
                auto more = next_();
                if (!more) {
                    ok_ = false;
                    why_ = "longer than expected at byte " + std::to_string(total_);
                    return;
                }
                piece_ = std::move(*more);
                at_ = 0;
            }
            const std::size_t n = std::min(got.size(), piece_.size() - at_);
            if (got.substr(0, n) != std::string_view(piece_).substr(at_, n)) {
                ok_ = false;
                why_ = "differs within bytes " + std::to_string(total_) + ".." + std::to_string(total_ + n);
                return;
            }
            at_ += n;
            total_ += n;
            got.remove_prefix(n);
        }
    }
    // True when the body matched and nothing more was expected.
    bool complete() {
        if (!ok_) return false;
        if (at_ < piece_.size() || next_()) {
            why_ = "ends early at byte " + std::to_string(total_);
            return false;
        }
        return true;
    }
    const std::string& why() const { return why_; }

private:
    std::function<std::optional<std::string>()> next_;
    std::string piece_;
    std::size_t at_ = 0, total_ = 0;
    bool ok_ = true;
    std::string why_;
};

std::string base64(const std::string& bytes) {
    static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const std::uint32_t v = std::uint8_t(bytes[i]) << 16 | std::uint8_t(bytes[i + 1]) << 8 | std::uint8_t(bytes[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out += digits[(v >> s) & 63];
    }
    if (i < bytes.size()) {
        std::uint32_t v = std::uint8_t(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= std::uint8_t(bytes[i + 1]) << 8;
        out += digits[(v >> 18) & 63];
        out += digits[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? digits[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::size_t thread_count(pid_t pid) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) ++n;
    return n;
}

class StreamedLists : public qs_test::AnimationServerTest {
protected:
    StreamedLists() {
        std::string pattern = (fs::temp_directory_path() / "qs-lists-XXXXXX").string();
        if (::mkdtemp(pattern.data())) tmp_ = pattern;
    }
    ~StreamedLists() override {
        std::error_code ec;
        if (!tmp_.empty()) fs::remove_all(tmp_, ec);
    }
    // Its own temporary folder, to see that a list leaves none of its files;
    // a reply that moves no byte for 2 s ends its connection.
    qs_test::ServerOptions options() override {
        auto o = qs_test::AnimationServerTest::options();
        o.env.emplace_back("TMPDIR", tmp_.string());
        o.env.emplace_back("QUILLSPAR_CONNECTION_LIMITS", "progress=2000");
        return o;
    }
    fs::path tmp_;
};

// 1,000 frames of a noisy 1280 x 720 image, read by a client as they come:
// the server holds a few frames at a time, and the reply is byte for byte
// the list of the single frames.
TEST_F(StreamedLists, AThousandNoisyFramesStayInAFewFramesOfMemory) {
    const auto image = server().project() / "noise.png";
    ASSERT_TRUE(qs_test::write_noise_png(image, 1280, 720));
    ASSERT_TRUE(qs_test::load_animation(server(), noise_animation(image, 1000, 1280, 720, kStill))) << server().out();
    // Every frame is the same picture; the list is each under its number.
    const auto single = http_get(port(), api("/frame/0"));
    ASSERT_EQ(single.status, 200);
    const std::string png = base64(single.body);
    std::uint32_t next_item = 0;
    bool ended = false;
    BodyCheck check([&]() -> std::optional<std::string> {
        if (ended) return std::nullopt;
        if (next_item == 1000) {
            ended = true;
            return "]";
        }
        const std::uint32_t n = next_item++;
        return std::string(n == 0 ? "[" : ",") + R"({"n":)" + std::to_string(n) + R"(,"png":")" + png + "\"}";
    });
    const auto reply = qs_test::read_streamed(port(), api("/frames", "from=0&to=999"), std::ref(check));
    ASSERT_EQ(reply.status, 200) << reply.error;
    EXPECT_EQ(reply.error, "");
    EXPECT_EQ(reply.content_type, "application/json");
    EXPECT_EQ(reply.transfer_encoding, "chunked");
    EXPECT_TRUE(check.complete()) << check.why();
    const std::size_t peak = qs_test::peak_rss_kib(server().pid());
    RecordProperty("peak_rss_kib", std::to_string(peak));
    EXPECT_LT(peak, std::size_t(512 * 1024 * test_common::memory_scale())) << "peak resident KiB";
}

// A list longer than the part held whole is the same bytes, order and
// left-out frames as the lists held whole; one that fits is sent as before,
// with its length.
TEST_F(StreamedLists, LongListsAreTheBytesOfShortOnes) {
    const auto image = server().project() / "noise.png";
    ASSERT_TRUE(qs_test::write_noise_png(image, 320, 240));
    // Frames 0 to 40 draw, the 19 after them fail and are left out.
    ASSERT_TRUE(qs_test::load_animation(server(), noise_animation(image, 60, 320, 240, failing_x(40)))) << server().out();
    const auto list = http_get(port(), api("/frames", "from=0&to=59&scale=1.5"));
    ASSERT_EQ(list.status, 200) << list.body.substr(0, 200);
    EXPECT_EQ(list.header("content-type"), "application/json");
    EXPECT_EQ(list.header("transfer-encoding"), "chunked");
    const auto items = qs_test::frame_items(list.body);
    ASSERT_EQ(items.size(), 41u);
    for (std::uint32_t n = 0; n < items.size(); ++n) {
        EXPECT_EQ(items[n].n, n);
        EXPECT_TRUE(items[n].png == http_get(port(), api("/frame/" + std::to_string(n), "scale=1.5")).body) << n;
    }
    // The same frames in lists of one frame each, held whole.
    std::string joined = "[";
    for (std::uint32_t n = 0; n < 60; ++n) {
        const auto one = http_get(port(), api("/frames", "from=" + std::to_string(n) + "&to=" + std::to_string(n) + "&scale=1.5"));
        ASSERT_EQ(one.status, 200);
        EXPECT_EQ(one.header("content-length"), std::to_string(one.body.size())) << n;
        EXPECT_EQ(one.header("transfer-encoding"), std::nullopt) << n;
        if (one.body == "[]") continue;
        if (joined.size() > 1) joined += ',';
        joined += one.body.substr(1, one.body.size() - 2);
    }
    EXPECT_TRUE(list.body == joined + "]");

    // GET /trees: 10,000 frames are over a megabyte; a thousand are held.
    ASSERT_TRUE(qs_test::load_animation(server(), noise_animation(image, 60, 320, 240, moving_x(60, 320)), "moving"))
        << server().out();
    const auto trees = http_get(port(), api("/trees", "from=0&to=9999"));
    ASSERT_EQ(trees.status, 200);
    EXPECT_EQ(trees.header("content-type"), "application/json");
    EXPECT_EQ(trees.header("transfer-encoding"), "chunked");
    joined = "[";
    for (int from = 0; from < 10000; from += 1000) {
        const auto part =
            http_get(port(), api("/trees", "from=" + std::to_string(from) + "&to=" + std::to_string(from + 999)));
        ASSERT_EQ(part.status, 200);
        EXPECT_EQ(part.header("content-length"), std::to_string(part.body.size()));
        if (joined.size() > 1) joined += ',';
        joined += part.body.substr(1, part.body.size() - 2);
    }
    EXPECT_TRUE(trees.body == joined + "]") << trees.body.size() << " bytes, held " << joined.size() + 1;
}

// HTTP/1.0 knows no chunks: a long list goes without a length and the
// connection ends it.
TEST_F(StreamedLists, HttpOneZeroClientsGetTheListUntilTheClose) {
    const auto image = server().project() / "noise.png";
    ASSERT_TRUE(qs_test::write_noise_png(image, 320, 240));
    ASSERT_TRUE(qs_test::load_animation(server(), noise_animation(image, 20, 320, 240, moving_x(20, 320)))) << server().out();
    const auto whole = http_get(port(), api("/frames", "from=0&to=19"));
    ASSERT_EQ(whole.header("transfer-encoding"), "chunked");
    const std::string raw =
        qs_test::raw_exchange(port(), "GET " + api("/frames", "from=0&to=19") + " HTTP/1.0\r\n\r\n", 30s);
    const std::size_t end = raw.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << raw.substr(0, 200);
    const std::string head = raw.substr(0, end);
    EXPECT_TRUE(head.starts_with("HTTP/1.0 200 OK\r\n")) << head;
    EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
    EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
    EXPECT_TRUE(raw.substr(end + 4) == whole.body);
}

// A long list whose frames fail late to evaluate fails as a short one does,
// with its status, over HTTP/1.1 and 1.0 alike: every frame is evaluated
// before the status goes.
TEST_F(StreamedLists, ATreeListFailingLateFailsWithItsStatus) {
    const auto image = server().project() / "noise.png";
    ASSERT_TRUE(qs_test::write_noise_png(image, 8, 8));
    ASSERT_TRUE(qs_test::load_animation(server(), noise_animation(image, 9000, 8, 8, failing_x(8000)))) << server().out();
    const auto r = http_get(port(), api("/trees", "from=0&to=9999"));
    EXPECT_EQ(r.status, 500) << r.error;
    EXPECT_EQ(r.body, "node NodeId(99) not found");
    EXPECT_TRUE(server().wait_for_log("WARN server::service: build_scene failed in trees_handler from=0 to=9999 error=node "
                                      "NodeId(99) not found"))
        << server().out();
    const std::string raw =
        qs_test::raw_exchange(port(), "GET " + api("/trees", "from=0&to=9999") + " HTTP/1.0\r\n\r\n", 60s);
    EXPECT_TRUE(raw.starts_with("HTTP/1.0 500 ")) << raw.substr(0, 200);
    EXPECT_TRUE(raw.ends_with("\r\n\r\nnode NodeId(99) not found")) << raw.substr(0, 200);
    // A short one fails with its status, as before; a long one that
    // evaluates is sent whole.
    const auto held = http_get(port(), api("/trees", "from=7990&to=8010"));
    EXPECT_EQ(held.status, 500);
    EXPECT_EQ(held.body, "node NodeId(99) not found");
    const auto whole = http_get(port(), api("/trees", "from=0&to=7999"));
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.header("transfer-encoding"), "chunked");
    EXPECT_TRUE(whole.body.ends_with("]"));
    EXPECT_EQ(http_get(port(), api("/tree/0")).status, 200);
}

// A list that fails while drawing, after its first bytes have gone, is cut
// short: over HTTP/1.1 the client sees a transfer that does not end, over
// 1.0 a list that does not end; the failure is logged as before.
TEST_F(StreamedLists, AFrameListFailingWhileDrawingIsCutShort) {
    const auto image = server().project() / "noise.png";
    ASSERT_TRUE(qs_test::write_noise_png(image, 320, 240));
    // 40 noisy frames, over the megabyte held whole, then a scene too wide to draw.
    const std::string picture = R"({"id":1,"kind":"image","x":0,"y":0,"width":320,"height":240,"z_level":0,"alpha":1,"path":)" +
                                json_string(image.string()) + R"(,"keep_aspect":false})";
    const std::string animation = "[" + qs_test::anim_scene("noise", 40, 320, 240, "[1]", "[" + picture + "]") + "," +
                                  qs_test::anim_scene("wide", 10, 1000000000, 1000000000, "[2]",
                                                      "[" + qs_test::anim_rect(2, kStill, 4, 16, 16) + "]") +
                                  "]";
    ASSERT_TRUE(qs_test::load_animation(server(), animation)) << server().out();
    const auto r = http_get(port(), api("/frames", "from=0&to=49"));
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.error, "");
    EXPECT_TRUE(server().wait_for_log("WARN server::service: parallel frame render panicked: ")) << server().out();
    const std::string raw =
        qs_test::raw_exchange(port(), "GET " + api("/frames", "from=0&to=49") + " HTTP/1.0\r\n\r\n", 60s);
    EXPECT_TRUE(raw.starts_with("HTTP/1.0 200 ")) << raw.substr(0, 200);
    EXPECT_GT(raw.size(), std::size_t(1) << 20);
    EXPECT_FALSE(raw.ends_with("]"));
    // A short one fails with its status.
    const auto held = http_get(port(), api("/frames", "from=39&to=41"));
    EXPECT_EQ(held.status, 500);
    EXPECT_EQ(held.body, "render failed");
    EXPECT_EQ(http_get(port(), api("/frame/0")).status, 200);
}

// A client that stops reading, and one that leaves after the first bytes:
// each list stops soon after, and the server is as it was and serving.
TEST_F(StreamedLists, AClientThatStopsReadingOrLeavesLeavesNothingBehind) {
    const auto image = server().project() / "noise.png";
    ASSERT_TRUE(qs_test::write_noise_png(image, 1280, 720));
    ASSERT_TRUE(qs_test::load_animation(server(), noise_animation(image, 2000, 1280, 720, kStill))) << server().out();
    // Warm up: the pools exist.
    ASSERT_EQ(http_get(port(), api("/frames", "from=0&to=1&scale=0.1")).status, 200);
    std::this_thread::sleep_for(200ms);
    const pid_t pid = server().pid();
    const std::size_t threads = thread_count(pid);
    const std::size_t descriptors = server().descriptor_count();
    const std::string request = "GET " + api("/frames", "from=0&to=1999") + " HTTP/1.1\r\nHost: x\r\n\r\n";

    const int stalled = qs_test::connect_loopback(port(), 64 * 1024);
    const int leaving = qs_test::connect_loopback(port());
    ASSERT_GE(stalled, 0);
    ASSERT_GE(leaving, 0);
    for (int fd : {stalled, leaving})
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    // Both replies have begun.
    for (int fd : {stalled, leaving}) {
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, int(test_common::scaled(60s).count())), 1);
        char some[4096];
        ASSERT_GT(::recv(fd, some, sizeof some, 0), 0);
    }
    ::close(leaving);

    // The stalled client is let go after 2 s without progress; then the
    // lists come to rest (half a second without processor time says so).
    const auto rests = [&] {
        const auto before = qs_test::cpu_time(pid);
        std::this_thread::sleep_for(500ms);
        return qs_test::cpu_time(pid) - before < 50ms;
    };
    EXPECT_TRUE(qs_test::eventually(rests, 60s));
    EXPECT_TRUE(qs_test::eventually([&] {
        return server().descriptor_count() <= descriptors && thread_count(pid) <= threads;
    }, 10s)) << "descriptors " << server().descriptor_count() << " (was " << descriptors << "), threads "
             << thread_count(pid) << " (was " << threads << ")";
    // The stalled client's connection has been closed by the server.
    char rest[65536];
    ssize_t n = 0;
    do n = ::recv(stalled, rest, sizeof rest, MSG_DONTWAIT);
    while (n > 0);
    EXPECT_EQ(n, 0) << "the server closed the stalled connection";
    ::close(stalled);
    EXPECT_TRUE(qs_test::eventually([&] { return server().descriptor_count() <= descriptors; }, 10s));
    EXPECT_TRUE(server().children().empty());
    EXPECT_TRUE(fs::is_empty(tmp_));
    EXPECT_FALSE(server().exit_code());
    EXPECT_EQ(http_get(port(), api("/frames", "from=0&to=1&scale=0.1")).status, 200);
}

// Many clients that each read the start of a long list of noisy frames and
// stop: the lists share one bound on the parts they hold, so that the server
// stays within it and a few frames in flight whatever the number of lists;
// the lists beyond it wait. Once the clients leave, the server serves again.
class StalledLists : public StreamedLists {
protected:
    qs_test::ServerOptions options() override {
        auto o = StreamedLists::options();
        o.env.emplace_back("QUILLSPAR_CONNECTION_LIMITS", "progress=120000");
        return o;
    }
};

TEST_F(StalledLists, ManyStalledListsShareOneBound) {
    const auto image = server().project() / "noise.png";
    ASSERT_TRUE(qs_test::write_noise_png(image, 1280, 720));
    ASSERT_TRUE(qs_test::load_animation(server(), noise_animation(image, 1000, 1280, 720, kStill))) << server().out();
    ASSERT_EQ(http_get(port(), api("/frames", "from=0&to=1&scale=0.1")).status, 200);
    const pid_t pid = server().pid();
    const std::string request = "GET " + api("/frames", "from=0&to=999") + " HTTP/1.1\r\nHost: x\r\n\r\n";
    constexpr int kClients = 30;
    constexpr std::size_t kRead = 200 * 1024;
    std::vector<int> fds;
    std::vector<std::size_t> got(kClients, 0);
    for (int i = 0; i < kClients; ++i) {
        const int fd = qs_test::connect_loopback(port(), 64 * 1024);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        fds.push_back(fd);
    }
    // Each client reads its first 200 KB, as far as the server sends them,
    // until the lists come to rest (half a second without processor time).
    const auto read_some = [&] {
        for (int i = 0; i < kClients; ++i) {
            char buffer[65536];
            while (got[i] < kRead) {
                const ssize_t n = ::recv(fds[i], buffer, std::min(sizeof buffer, kRead - got[i]), MSG_DONTWAIT);
                if (n <= 0) break;
                got[i] += std::size_t(n);
            }
        }
    };
    const auto rests = [&] {
        read_some();
        const auto before = qs_test::cpu_time(pid);
        std::this_thread::sleep_for(500ms);
        read_some();
        return qs_test::cpu_time(pid) - before < 50ms;
    };
    EXPECT_TRUE(qs_test::eventually(rests, 120s));
    const std::size_t peak = qs_test::peak_rss_kib(pid);
    RecordProperty("peak_rss_kib", std::to_string(peak));
    std::size_t reading = 0;
    for (std::size_t n : got) reading += n > 0;
    EXPECT_GE(reading, 1u) << "no list began";
    EXPECT_LT(peak, std::size_t(768 * 1024 * test_common::memory_scale())) << "peak resident KiB, " << reading
                                                                         << " lists begun";
    for (int fd : fds) ::close(fd);
    EXPECT_TRUE(qs_test::eventually([&] {
        return http_get(port(), api("/frames", "from=0&to=1&scale=0.1")).status == 200;
    }, 60s));
    EXPECT_FALSE(server().exit_code());
}

// Slow readers (16 KB every 3 s) and stalled ones of long lists beside the
// short lists of another client: the lists share the bound in turns, so the
// short lists are answered within a few seconds, not once the long ones end,
// and the server stays within its bound meanwhile.
TEST_F(StalledLists, SlowAndStalledReadersLeaveShortListsTheirTurn) {
    const auto image = server().project() / "noise.png";
    ASSERT_TRUE(qs_test::write_noise_png(image, 1280, 720));
    ASSERT_TRUE(qs_test::load_animation(server(), noise_animation(image, 400, 1280, 720, moving_x(400, 1280)))) << server().out();
    ASSERT_EQ(http_get(port(), api("/frames", "from=0&to=1&scale=0.1")).status, 200);
    const pid_t pid = server().pid();
    // At twice the size, a frame is about 15 MB of the list: the lists want far more than the bound.
    const std::string request = "GET " + api("/frames", "from=0&to=399&scale=2") + " HTTP/1.1\r\nHost: x\r\n\r\n";
    constexpr int kSlow = 6, kStalled = 4;
    std::vector<int> fds;
    for (int i = 0; i < kSlow + kStalled; ++i) {
        const int fd = qs_test::connect_loopback(port(), 64 * 1024);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        fds.push_back(fd);
    }
    std::atomic<bool> reading{true};
    std::vector<std::atomic<std::size_t>> got(kSlow);
    std::thread slow([&] {
        while (reading.load()) {
            for (int i = 0; i < kSlow; ++i) {
                char buffer[16 * 1024];
                const ssize_t n = ::recv(fds[i], buffer, sizeof buffer, MSG_DONTWAIT);
                if (n > 0) got[i] += std::size_t(n);
            }
            for (int t = 0; t < 30 && reading.load(); ++t) std::this_thread::sleep_for(100ms);
        }
    });
    // The long lists have begun and hold what they may.
    EXPECT_TRUE(qs_test::eventually([&] {
        for (int i = kSlow; i < kSlow + kStalled; ++i) {
            pollfd p{fds[i], POLLIN, 0};
            if (::poll(&p, 1, 0) != 1) return false;
        }
        return true;
    }, 60s));
    std::this_thread::sleep_for(3s);

    struct Short {
        const char* route;
        const char* query;
    } shorts[] = {{"/frames", "from=0&to=0"}, {"/trees", "from=0&to=0"}, {"/frames", "from=5&to=7&scale=0.5"}};
    for (const Short& c : shorts) {
        const auto began = std::chrono::steady_clock::now();
        const auto r = http_get(port(), api(c.route, c.query));
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
        RecordProperty(std::string(c.route) + "?" + c.query + " ms", std::to_string(took.count()));
        EXPECT_EQ(r.status, 200) << c.route << "?" << c.query << ": " << r.error;
        EXPECT_LT(took, test_common::scaled(30s)) << c.route << "?" << c.query;
    }
    EXPECT_EQ(http_get(port(), api("/frame/3")).status, 200);
    const std::size_t peak = qs_test::peak_rss_kib(pid);
    RecordProperty("peak_rss_kib", std::to_string(peak));
    EXPECT_LT(peak, std::size_t(768 * 1024 * test_common::memory_scale())) << "peak resident KiB";
    // Every slow reader has its turn in the end, however few the processors.
    EXPECT_TRUE(qs_test::eventually([&] {
        for (int i = 0; i < kSlow; ++i)
            if (got[i].load() == 0) return false;
        return true;
    }, 120s));
    reading = false;
    slow.join();
    for (int i = 0; i < kSlow; ++i) EXPECT_GT(got[i].load(), 0u) << "slow reader " << i;
    for (int fd : fds) ::close(fd);
    EXPECT_TRUE(server().wait_for_log("list gave back its turn")) << server().out();
    EXPECT_TRUE(qs_test::eventually([&] {
        return http_get(port(), api("/frames", "from=0&to=1&scale=0.1")).status == 200;
    }, 60s));
    EXPECT_FALSE(server().exit_code());
}

// A list whose reader is slow while other lists wait gives back what its
// reader has not taken, the rest of an item begun too; made again once the
// reader takes more, it goes on where the reader was, byte for byte.
TEST_F(StalledLists, AListGivenBackGoesOnByteForByte) {
    const auto image = server().project() / "noise.png";
    ASSERT_TRUE(qs_test::write_noise_png(image, 1280, 720));
    ASSERT_TRUE(qs_test::load_animation(server(), noise_animation(image, 40, 1280, 720, kStill))) << server().out();
    const auto single = http_get(port(), api("/frame/0", "scale=1.5"));
    ASSERT_EQ(single.status, 200);
    const std::string png = base64(single.body);

    // Readers of short lists of heavy frames (about 15 MB each), as fast as
    // they can: together they want far more than the bound, so lists wait.
    std::atomic<bool> busy{true};
    std::vector<std::thread> others;
    for (int i = 0; i < 8; ++i) {
        others.emplace_back([&] {
            while (busy.load()) qs_test::read_streamed(port(), api("/frames", "from=0&to=3&scale=2"), [](std::string_view) {});
        });
    }
    std::this_thread::sleep_for(2s);

    std::uint32_t next_item = 0;
    bool ended = false;
    BodyCheck check([&]() -> std::optional<std::string> {
        if (ended) return std::nullopt;
        if (next_item == 40) {
            ended = true;
            return "]";
        }
        const std::uint32_t n = next_item++;
        return std::string(n == 0 ? "[" : ",") + R"({"n":)" + std::to_string(n) + R"(,"png":")" + png + "\"}";
    });
    // Slow for its first pieces (the others wait meanwhile), then fast.
    int pieces = 0;
    const auto reply = qs_test::read_streamed(port(), api("/frames", "from=0&to=39&scale=1.5"), [&](std::string_view piece) {
        check(piece);
        if (++pieces <= 4) std::this_thread::sleep_for(3s);
        if (pieces == 4) busy = false;
    });
    busy = false;
    for (auto& t : others) t.join();
    ASSERT_EQ(reply.status, 200) << reply.error;
    EXPECT_EQ(reply.error, "");
    EXPECT_TRUE(check.complete()) << check.why();
    EXPECT_TRUE(server().wait_for_log("list goes on where its reader was")) << server().out();
}

}  // namespace

namespace {

// Many long lists of heavy frames at once, their readers fast or slow: what
// the server holds beyond its size before them stays near the lists' bound
// (128 MiB), the frames being drawn, the items' text and what the allocator
// keeps included.
struct ConcurrentLists {
    const char* name;
    int clients;
    const char* query;
    std::chrono::milliseconds pause;  // between a reader's pieces
};

class ListMemory : public StalledLists, public testing::WithParamInterface<ConcurrentLists> {};

TEST_P(ListMemory, ConcurrentLongListsStayNearTheBound) {
    const ConcurrentLists& c = GetParam();
    const auto image = server().project() / "noise.png";
    ASSERT_TRUE(qs_test::write_noise_png(image, 1280, 720));
    ASSERT_TRUE(qs_test::load_animation(server(), noise_animation(image, 400, 1280, 720, moving_x(400, 1280)))) << server().out();
    // Each drawing thread has drawn a heavy frame once before the size is taken.
    ASSERT_EQ(http_get(port(), api("/frames", "from=0&to=15&scale=2")).status, 200);
    std::this_thread::sleep_for(1500ms);  // the kept raster memory let go
    const pid_t pid = server().pid();
    const std::size_t before = qs_test::rss_kib(pid);
    std::vector<std::thread> readers;
    std::vector<qs_test::StreamedReply> replies(std::size_t(c.clients));
    std::atomic<std::size_t> largest{0};
    for (int i = 0; i < c.clients; ++i) {
        readers.emplace_back([&, i] {
            replies[std::size_t(i)] = qs_test::read_streamed(port(), api("/frames", c.query), [&](std::string_view) {
                if (c.pause.count() > 0) std::this_thread::sleep_for(c.pause);
                std::size_t now = qs_test::rss_kib(pid), seen = largest.load();
                while (now > seen && !largest.compare_exchange_weak(seen, now)) {}
            });
        });
    }
    for (auto& t : readers) t.join();
    const std::size_t peak = qs_test::peak_rss_kib(pid);
    RecordProperty("rss_before_kib", std::to_string(before));
    RecordProperty("peak_rss_kib", std::to_string(peak));
    RecordProperty("largest_rss_seen_kib", std::to_string(largest.load()));
    for (const auto& r : replies) {
        EXPECT_EQ(r.status, 200) << r.error;
        EXPECT_EQ(r.error, "");
    }
    // The bound, and a few frames' worth of room for what is drawn meanwhile.
    const std::size_t allowed_kib = std::size_t((128 + 64) * 1024 * test_common::memory_scale());
    EXPECT_LT(peak - std::min(peak, before), allowed_kib) << c.name << ": " << before << " KiB before, peak " << peak;
    EXPECT_FALSE(server().exit_code());
}

INSTANTIATE_TEST_SUITE_P(
    Readers, ListMemory,
    testing::Values(ConcurrentLists{"eight fast readers", 8, "from=0&to=11&scale=2", std::chrono::milliseconds(0)},
                    ConcurrentLists{"twelve fast readers of light frames", 12, "from=0&to=29", std::chrono::milliseconds(0)},
                    ConcurrentLists{"six readers pausing", 6, "from=0&to=7&scale=2", std::chrono::milliseconds(5)}),
    [](const testing::TestParamInfo<ConcurrentLists>& info) {
        std::string name = info.param.name;
        std::ranges::replace(name, ' ', '_');
        return name;
    });

}  // namespace

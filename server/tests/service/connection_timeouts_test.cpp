// Connections that stall are closed in time; a slow reader that keeps
// reading is not, nor is the page's idle WebSocket as long as it answers
// pings. The server's times are shortened tenfold (3 s for a header or a
// stalled body or reply, 6 s between requests, pings after 3 s of silence),
// each case of a table on its own thread.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "server_fixture/server_fixture.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// What a client saw: the bytes the server sent, and when it closed the
// connection (seconds after connecting; none when it never did in time).
struct Seen {
    std::string bytes;
    std::optional<double> closed_after;
};

// Connects, then sends each step's bytes after its delay (from the start),
// reading all the while, until the server closes or `give_up` passes.
struct Step {
    std::chrono::milliseconds at;
    std::string bytes;
};

Seen stall(std::uint16_t port, std::vector<Step> steps, std::chrono::seconds give_up) {
    Seen seen;
    int fd = qs_test::connect_loopback(port);
    if (fd < 0) return seen;
    const auto start = Clock::now();
    std::size_t next = 0;
    char buf[8192];
    while (Clock::now() - start < give_up) {
        while (next < steps.size() && Clock::now() - start >= steps[next].at) {
            ::send(fd, steps[next].bytes.data(), steps[next].bytes.size(), MSG_NOSIGNAL);
            ++next;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) {
            seen.closed_after = std::chrono::duration<double>(Clock::now() - start).count();
            break;
        }
        seen.bytes.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return seen;
}

class Timeouts : public qs_test::ServerTest {
protected:
    qs_test::ServerOptions options() override {
        qs_test::ServerOptions o;
        o.env.emplace_back("QUILLSPAR_CONNECTION_LIMITS", "header=3000,progress=3000,keep_alive=6000,ws_idle=6000");
        return o;
    }
};

TEST_F(Timeouts, StalledHttpConnectionsAreClosed) {
    const std::string get = "GET /app.js HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string put = "PUT /file?token=T&path=slow.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\n";
    // A byte a second keeps a body going, not a header.
    std::vector<Step> trickled_header{{0ms, "GET /ls?token=T HTTP/1.1\r\n"}};
    std::vector<Step> trickled_body{{0ms, put}};
    for (int i = 1; i <= 6; ++i) trickled_header.push_back({std::chrono::seconds(i), "X"});
    for (int i = 1; i <= 6; ++i) trickled_body.push_back({std::chrono::seconds(i), "b"});
    struct Case {
        const char* name;
        std::vector<Step> steps;
        double earliest, latest;  // when the server closes, in seconds
        std::string reply;        // what the reply must start with, empty for none
    } cases[] = {
        {"nothing sent", {}, 2.9, 5, ""},
        {"half a request line", {{0ms, "GET /ls?tok"}}, 2.9, 5, ""},
        {"a header trickled in", trickled_header, 2.9, 5, ""},
        {"half a body", {{0ms, put + "abc"}}, 2.9, 5, ""},
        // The body is whole after 6 s; then the connection rests.
        {"a body trickled in", trickled_body, 11.9, 15, "HTTP/1.1 204 "},
        {"resting after a reply", {{0ms, get}}, 5.9, 8, "HTTP/1.1 200 "},
        {"half a header after a reply", {{0ms, get}, {2s, "GET / HT"}}, 4.9, 7, "HTTP/1.1 200 "},
    };
    std::vector<std::future<Seen>> running;
    for (const auto& c : cases)
        running.push_back(std::async(std::launch::async, stall, port(), c.steps, std::chrono::seconds(20)));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const Seen seen = running[i].get();
        ASSERT_TRUE(seen.closed_after) << c.name;
        EXPECT_GE(*seen.closed_after, c.earliest) << c.name;
        EXPECT_LE(*seen.closed_after, c.latest) << c.name;
        if (c.reply.empty()) {
            EXPECT_EQ(seen.bytes, "") << c.name;
        } else {
            EXPECT_TRUE(seen.bytes.starts_with(c.reply)) << c.name << ": " << seen.bytes;
        }
    }
    std::ifstream slow(server().project() / "slow.txt");
    std::stringstream text;
    text << slow.rdbuf();
    EXPECT_EQ(text.str(), "bbbbbb");
    EXPECT_EQ(qs_test::http_get(port(), api("/ls")).status, 200);
}

// A connection with a small receive window, so that the reply waits on the
// reader rather than in the kernel's buffers.
int connect_narrow(std::uint16_t port) { return qs_test::connect_loopback(port, 16 * 1024); }

// Reads a reply at `bytes_per_second` until `stop_after` bytes, the end of
// the connection or `give_up`; what came, and when the last byte did.
struct SlowRead {
    std::string bytes;
    bool ended = false;
    Clock::time_point last_byte;
};

SlowRead read_slowly(int fd, std::size_t bytes_per_second, std::size_t stop_after, std::chrono::seconds give_up) {
    SlowRead read;
    constexpr auto kTick = 20ms;
    const std::size_t per_tick = bytes_per_second * kTick.count() / 1000;
    const auto start = Clock::now();
    std::vector<char> buf(per_tick);
    for (auto next = start; read.bytes.size() < stop_after && Clock::now() - start < give_up; next += kTick) {
        std::this_thread::sleep_until(next);
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) continue;
        const ssize_t n = ::recv(fd, buf.data(), std::min(per_tick, stop_after - read.bytes.size()), 0);
        if (n <= 0) {
            read.ended = true;
            break;
        }
        read.bytes.append(buf.data(), static_cast<std::size_t>(n));
        read.last_byte = Clock::now();
    }
    return read;
}

// A reply is ended only when it moves no byte for the progress time, never
// for taking long: a reader at a tenth of a 1 MiB slice per progress time
// gets all of 4 MB; one that stops is left the progress time after its last byte.
TEST_F(Timeouts, ASlowReaderGetsTheWholeReplyAStoppedOneIsLeft) {
    const std::string text(4'000'000, 'q');
    std::ofstream(server().project() / "big.txt", std::ios::binary) << text;
    const std::string request = "GET " + api("/file", "path=big.txt") + " HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::size_t descriptors = server().descriptor_count();

    const int slow = connect_narrow(port());
    ASSERT_GE(slow, 0);
    ASSERT_EQ(::send(slow, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    // 250 KB/s: each 1 MiB takes four seconds, each read takes 20 ms.
    const SlowRead whole = read_slowly(slow, 250'000, std::size_t(-1), 40s);
    ::close(slow);
    const std::size_t body = whole.bytes.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << whole.bytes.substr(0, 200);
    EXPECT_TRUE(whole.bytes.starts_with("HTTP/1.1 200 ")) << whole.bytes.substr(0, 200);
    EXPECT_EQ(whole.bytes.size() - body - 4, text.size());
    EXPECT_TRUE(whole.bytes.ends_with("qqqq"));
    ASSERT_TRUE(qs_test::eventually([&] { return server().descriptor_count() <= descriptors; }));

    const int stopped = connect_narrow(port());
    ASSERT_GE(stopped, 0);
    ASSERT_EQ(::send(stopped, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    const SlowRead part = read_slowly(stopped, 250'000, 300'000, 20s);
    ASSERT_EQ(part.bytes.size(), 300'000u);
    ASSERT_TRUE(qs_test::eventually([&] { return server().descriptor_count() > descriptors; }));
    // The server lets go of the connection: its descriptor is closed.
    EXPECT_TRUE(qs_test::eventually([&] { return server().descriptor_count() <= descriptors; }, 20s));
    const double left_after = std::chrono::duration<double>(Clock::now() - part.last_byte).count();
    EXPECT_GE(left_after, 2.9);
    EXPECT_LE(left_after, 6);
    ::close(stopped);
}

// The page holds its connection for hours; a peer that stops answering
// pings is gone.
TEST_F(Timeouts, AnIdlePageStaysAPeerThatIgnoresPingsDoesNot) {
    using Frame = qs_test::RawWebSocket::Frame;
    const auto page_opened = Clock::now();
    qs_test::WsClient page(port(), api("/ws"));  // answers pings, as browsers do
    ASSERT_TRUE(page.connected()) << page.error();
    ASSERT_EQ(page.next(), R"({"type":"config","fps":24})");

    auto silent = std::async(std::launch::async, [port = port(), target = api("/ws")] {
        std::vector<std::pair<double, Frame>> frames;
        qs_test::RawWebSocket ws(port, target);
        const auto start = Clock::now();
        while (ws.connected()) {
            Frame f = ws.next(30s);
            frames.emplace_back(std::chrono::duration<double>(Clock::now() - start).count(), f);
            if (f.kind != Frame::Kind::Frame) break;
        }
        return frames;
    });
    const auto frames = silent.get();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].second.payload, R"({"type":"config","fps":24})");
    EXPECT_EQ(frames[1].second.opcode, 9) << "a ping";
    EXPECT_GE(frames[1].first, 2.9);
    EXPECT_LE(frames[1].first, 5);
    EXPECT_EQ(frames[2].second.kind, Frame::Kind::End);
    EXPECT_GE(frames[2].first, 5.9);
    EXPECT_LE(frames[2].first, 8);

    // The page has been idle for as long, and as long again: what is waited
    // for is that nothing happens to it.
    std::this_thread::sleep_until(page_opened + 12s);
    EXPECT_FALSE(page.closed()) << page.error();
    page.send_text(R"({"type":"terminate"})");
    EXPECT_TRUE(server().wait_for_log("received Terminate request"));
    EXPECT_EQ(server().out().find("WebSocket closed or errored - exiting handle_socket"),
              server().out().rfind("WebSocket closed or errored - exiting handle_socket"));
}

}  // namespace

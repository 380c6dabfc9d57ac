// Connections that stall are closed in time; the page's idle WebSocket is
// not, as long as it answers pings. These tests wait out the real times
// (30 s for a header or a stalled body, 60 s between requests, pings after
// 30 s of silence), each case of a table on its own thread.
#include <gtest/gtest.h>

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

class Timeouts : public qs_test::ServerTest {};

TEST_F(Timeouts, StalledHttpConnectionsAreClosed) {
    const std::string get = "GET /app.js HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string put = "PUT /file?token=T&path=slow.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\n";
    // A byte every few seconds keeps a body going, not a header.
    std::vector<Step> trickled_header{{0ms, "GET /ls?token=T HTTP/1.1\r\n"}};
    std::vector<Step> trickled_body{{0ms, put}};
    for (int i = 0; i < 6; ++i) trickled_header.push_back({std::chrono::seconds(5 * i + 5), "X"});
    for (int i = 0; i < 6; ++i) trickled_body.push_back({std::chrono::seconds(10 * i + 10), "b"});
    struct Case {
        const char* name;
        std::vector<Step> steps;
        double earliest, latest;  // when the server closes, in seconds; latest 0: not within 70 s
        std::string reply;        // what the reply must start with, empty for none
    } cases[] = {
        {"nothing sent", {}, 29, 40, ""},
        {"half a request line", {{0ms, "GET /ls?tok"}}, 29, 40, ""},
        {"a header trickled in", trickled_header, 29, 40, ""},
        {"half a body", {{0ms, put + "abc"}}, 29, 40, ""},
        {"a body trickled in", trickled_body, 0, 0, "HTTP/1.1 204 "},
        {"resting after a reply", {{0ms, get}}, 59, 70, "HTTP/1.1 200 "},
        {"half a header after a reply", {{0ms, get}, {10s, "GET / HT"}}, 39, 50, "HTTP/1.1 200 "},
    };
    std::vector<std::future<Seen>> running;
    for (const auto& c : cases)
        running.push_back(std::async(std::launch::async, stall, port(), c.steps, std::chrono::seconds(70)));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const Seen seen = running[i].get();
        if (c.latest == 0) {
            EXPECT_FALSE(seen.closed_after) << c.name << ": closed after " << seen.closed_after.value_or(0);
        } else {
            ASSERT_TRUE(seen.closed_after) << c.name;
            EXPECT_GE(*seen.closed_after, c.earliest) << c.name;
            EXPECT_LE(*seen.closed_after, c.latest) << c.name;
        }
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
            Frame f = ws.next(90s);
            frames.emplace_back(std::chrono::duration<double>(Clock::now() - start).count(), f);
            if (f.kind != Frame::Kind::Frame) break;
        }
        return frames;
    });
    const auto frames = silent.get();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].second.payload, R"({"type":"config","fps":24})");
    EXPECT_EQ(frames[1].second.opcode, 9) << "a ping";
    EXPECT_GE(frames[1].first, 29);
    EXPECT_LE(frames[1].first, 40);
    EXPECT_EQ(frames[2].second.kind, Frame::Kind::End);
    EXPECT_GE(frames[2].first, 59);
    EXPECT_LE(frames[2].first, 70);

    // The page has been idle for as long; two minutes in all.
    std::this_thread::sleep_until(page_opened + 120s);
    EXPECT_FALSE(page.closed()) << page.error();
    page.send_text(R"({"type":"terminate"})");
    EXPECT_TRUE(server().wait_for_log("received Terminate request"));
    EXPECT_EQ(server().out().find("WebSocket closed or errored - exiting handle_socket"),
              server().out().rfind("WebSocket closed or errored - exiting handle_socket"));
}

}  // namespace

// The page's WebSocket connection at its limits: frame and message sizes
// on the wire, and Run requests whose path python3 could not be given whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "server_fixture/server_fixture.hpp"

namespace fs = std::filesystem;

namespace {

using Frame = qs_test::RawWebSocket::Frame;

// WebSocket opcodes as RFC 6455 numbers them, used to build raw frames the client library would
// not send on its own.
constexpr std::uint8_t kText = 1, kContinuation = 0, kClose = 8;
constexpr std::size_t kMiB = 1024 * 1024;

class WsLimits : public qs_test::ServerTest {};

// Each case opens a fresh raw connection. An accepted case must be read as one Terminate request
// in the server's log and get no reply. A refused case must end with a close frame and then the
// end of the stream, with nothing added to the log.
TEST_F(WsLimits, EveryFrameAtMost16MiBEveryMessageAtMost64MiB) {
    const std::string terminate = R"({"type":"terminate"})";
    // Leading white space is allowed before a message: the padding.
    const auto padded_to = [&](std::size_t size) {
        // Fills exactly `size` bytes with the message at the end, e.g. for 16 MiB: 16777216 - 20 =
        // 16777196 spaces, then the 20-byte terminate. Below 20 bytes only spaces remain.
        return size < terminate.size() ? std::string(size, ' ') : std::string(size - terminate.size(), ' ') + terminate;
    };
    struct Piece {
        std::uint8_t opcode;
        std::size_t size;        // payload bytes announced
        bool fin;
        // A header-only frame announces its length but carries no bytes, so the server can only
        // refuse it by that announced length.
        bool header_only = false;  // the payload is never sent (the server must refuse the header)
    };
    struct Case {
        const char* name;
        std::vector<Piece> frames;
        bool accepted;
    } cases[] = {
        {"one frame of 16 MiB", {{kText, 16 * kMiB, true}}, true},
        {"17 MiB in frames of 16 MiB and 1 MiB", {{kText, 16 * kMiB, false}, {kContinuation, 1 * kMiB, true}}, true},
        {"64 MiB in four frames",
         {{kText, 16 * kMiB, false}, {kContinuation, 16 * kMiB, false}, {kContinuation, 16 * kMiB, false},
          {kContinuation, 16 * kMiB, true}},
         true},
        {"one frame of 17 MiB", {{kText, 17 * kMiB, true, true}}, false},
        {"one frame of 16 MiB and a byte", {{kText, 16 * kMiB + 1, true, true}}, false},
        {"a second frame of 17 MiB", {{kText, 1 * kMiB, false}, {kContinuation, 17 * kMiB, true, true}}, false},
        {"64 MiB and a byte in frames of 16 MiB",
         {{kText, 16 * kMiB, false}, {kContinuation, 16 * kMiB, false}, {kContinuation, 16 * kMiB, false},
          {kContinuation, 16 * kMiB, false}, {kContinuation, 1, true, true}},
         false},
    };
    std::size_t terminates = 0;
    for (const auto& c : cases) {
        qs_test::RawWebSocket ws(port(), api("/ws"));
        ASSERT_TRUE(ws.connected()) << c.name;
        // The server speaks first with its configuration; any other first message would throw off
        // the frame checks below.
        ASSERT_EQ(ws.next().payload, R"({"type":"config","fps":24})") << c.name;
        std::size_t total = 0;
        // Header-only frames add nothing, so the message exactly fills the frames that are sent;
        // e.g. "a second frame of 17 MiB" sends one 1 MiB text frame of spaces before the refused
        // header.
        for (const auto& f : c.frames) total += f.header_only ? 0 : f.size;
        const std::string message = padded_to(total);
        std::size_t at = 0;
        for (const auto& f : c.frames) {
            if (f.header_only) {
                ws.send_frame_header(f.opcode, f.size, f.fin);
            } else {
                // Consecutive slices of the one message, so the joined frames rebuild it byte for
                // byte.
                ws.send_frame(f.opcode, std::string_view(message).substr(at, f.size), f.fin);
                at += f.size;
            }
        }
        if (c.accepted) {
            // Running count of accepted cases, which the log must match after each one and again
            // at the end.
            ++terminates;
            EXPECT_TRUE(qs_test::eventually(
                [&] { return qs_test::occurrences(server().out(), "received Terminate request") == terminates; }))
                << c.name;
            // Neither a reply nor the end arrives within 200 ms: the connection stays open after a
            // terminate.
            EXPECT_EQ(ws.next(std::chrono::milliseconds(200)).kind, Frame::Kind::Timeout) << c.name;
        } else {
            // The layer's own refusal: a close frame "message too big" (1009), then the end.
            Frame frame = ws.next();
            EXPECT_EQ(frame.kind, Frame::Kind::Frame) << c.name;
            EXPECT_EQ(frame.opcode, kClose) << c.name;
            EXPECT_TRUE(frame.payload.starts_with("\x03\xf1")) << c.name;
            // After its close frame the server ends the connection instead of waiting for the
            // client's close.
            EXPECT_EQ(ws.next().kind, Frame::Kind::End) << c.name;
        }
    }
    // Refused messages added no Terminate line, even when whole frames were delivered before the
    // refusal.
    EXPECT_EQ(qs_test::occurrences(server().out(), "received Terminate request"), terminates);
    // One exit line per case, seven in all, for the refused connections and for the accepted ones
    // once their RawWebSocket is gone at the end of each iteration.
    EXPECT_TRUE(qs_test::eventually(
        [&] { return qs_test::occurrences(server().out(), "WebSocket closed or errored - exiting handle_socket") == std::size(cases); }));
}

class RunPaths : public qs_test::AnimationServerTest {};

// Handed to python3 as it stands, "a" NUL "b" would run the script "a".
TEST_F(RunPaths, APathWithANulIsRefusedBeforePython3) {
    // The script writes "ran" relative to python3's working directory, and the test looks for it
    // in the project directory.
    std::ofstream(server().project() / "a") << "open('ran', 'w').write('a')\n";
    const fs::path ran = server().project() / "ran";
    qs_test::WsClient ws(port(), api("/ws"));
    ASSERT_TRUE(ws.connected()) << ws.error();
    ASSERT_EQ(ws.next(), R"({"type":"config","fps":24})");

    // A control run shows that path "a" really does start the script. The file is then removed so
    // that any later run would show up.
    ws.send_text(R"({"type":"run","path":"a"})");
    ASSERT_TRUE(ws.until(R"("type":"done")"));
    EXPECT_TRUE(fs::exists(ran));
    fs::remove(ran);

    // Each path holds a JSON-escaped NUL, in the object form and in the array form ["run", path].
    // The error text shows the NUL as \0 and escapes quotes and newlines.
    struct Case {
        std::string message;
        std::string error;
    } cases[] = {
        {R"({"type":"run","path":"a\u0000b"})",
         R"({"type":"error","text":"Failed to start python3: the script path \"a\\0b\" holds a NUL byte"})"},
        {R"(["run","a\u0000"])",
         R"({"type":"error","text":"Failed to start python3: the script path \"a\\0\" holds a NUL byte"})"},
        {R"({"type":"run","path":"\u0000\"\n"})",
         R"({"type":"error","text":"Failed to start python3: the script path \"\\0\\\"\\n\" holds a NUL byte"})"},
    };
    for (const auto& c : cases) {
        ws.send_text(c.message);
        auto got = ws.until(R"("type":"done")");
        ASSERT_TRUE(got) << c.message;
        // Exactly an error and then a done with a null exit code: no process was started, so there
        // is no code to report.
        ASSERT_EQ(got->size(), 2u) << c.message;
        EXPECT_EQ((*got)[0], c.error);
        EXPECT_EQ((*got)[1], R"({"type":"done","exit_code":null})");
    }
    EXPECT_FALSE(fs::exists(ran));
    // The log is read from the server's pipe as it comes: wait for the last line first.
    EXPECT_TRUE(server().wait_for_log("received Run request path=\\0\"\\n\n"));
    // Only the control run reached python3.
    EXPECT_EQ(qs_test::occurrences(server().out(), "run_python started"), 1u);
    EXPECT_NE(server().out().find("WARN server::service: refused Run request: the path holds a NUL byte path=a\\0b\n"),
              std::string::npos);
    EXPECT_NE(server().out().find("INFO server::service: received Run request path=\\0\"\\n\n"), std::string::npos);
    // The NULs reach the log escaped, never as raw bytes.
    EXPECT_EQ(server().out().find('\0'), std::string::npos);
    // 1 + 3 = 4: every refused request is still logged as received.
    EXPECT_EQ(qs_test::occurrences(server().out(), "received Run request"), 1u + std::size(cases));
}

}  // namespace

#pragma once
// Small HTTP and WebSocket clients for the server tests, on loopback only.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qs_test {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
    int status = 0;  // 0: no reply (connection failed or closed)
    Headers headers;
    std::string body;
    std::string error;  // why there is no reply

    std::optional<std::string> header(std::string_view name) const;
};

// One request on a fresh connection. `target` is sent as given ("/ls?token=T").
// A reply may wait on python3 or ffmpeg: it is given 60 s to come.
HttpReply http_request(std::uint16_t port, std::string method, std::string target, std::string body = {},
                       Headers headers = {});
inline HttpReply http_get(std::uint16_t port, std::string target) {
    return http_request(port, "GET", std::move(target));
}

// A plain blocking TCP socket connected to 127.0.0.1:port (close-on-exec), or
// -1 when the connection failed.
// `receive_window` (bytes, 0 for the kernel's default) is set before the
// connection opens, so that a reply waits on the reader, not in the kernel.
int connect_loopback(std::uint16_t port, int receive_window = 0);

// Sends raw bytes and returns everything the server sent until it closed the
// connection or `timeout` passed.
std::string raw_exchange(std::uint16_t port, std::string_view bytes,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5));

// A WebSocket client on a plain socket, frame by frame, for tests where the
// frames themselves matter (their sizes, a ping left unanswered). Its frames
// are masked with the zero key, so payloads go out as they are; it never
// answers a ping on its own.
class RawWebSocket {
public:
    // Connects and upgrades; check connected().
    RawWebSocket(std::uint16_t port, std::string_view target);
    ~RawWebSocket();
    RawWebSocket(const RawWebSocket&) = delete;
    RawWebSocket& operator=(const RawWebSocket&) = delete;

    bool connected() const { return fd_ >= 0; }
    // One frame with the payload length announced in its header; false when
    // the connection no longer takes bytes.
    bool send_frame(std::uint8_t opcode, std::string_view payload, bool fin = true);
    // Only the header of a frame announcing `length` payload bytes.
    bool send_frame_header(std::uint8_t opcode, std::uint64_t length, bool fin = true);

    struct Frame {
        enum class Kind { Frame, Timeout, End };
        Kind kind = Kind::Timeout;
        std::uint8_t opcode = 0;  // 1 text, 8 close, 9 ping, ...
        std::string payload;
    };
    // The next frame from the server, or End when it closed the connection.
    Frame next(std::chrono::milliseconds timeout = std::chrono::seconds(60));

private:
    bool send_all(std::string_view bytes);
    int fd_ = -1;
    std::string pending_;
};

class WsClient {
public:
    // Connects and upgrades; check connected(). With `read` false the client
    // never reads (a browser that does not keep up).
    WsClient(std::uint16_t port, std::string target, bool read = true);
    ~WsClient();
    WsClient(const WsClient&) = delete;
    WsClient& operator=(const WsClient&) = delete;

    bool connected() const;
    std::string error() const;
    void send_text(std::string text);
    void send_binary(std::string bytes);
    void send_ping();
    // The next text message, or none when none came in time or the connection ended.
    std::optional<std::string> next(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Messages until one contains `needle` (that one included), or none when it never came.
    std::optional<std::vector<std::string>> until(std::string_view needle,
                                                  std::chrono::milliseconds timeout = std::chrono::seconds(60));
    bool closed() const;
    // Closes the socket without a closing handshake (a tab that goes away).
    void drop();
    void close();

    struct Impl;

private:
    std::optional<std::string> next_before(std::chrono::steady_clock::time_point deadline);
    std::unique_ptr<Impl> impl_;
};

}  // namespace qs_test

#pragma once
// The project server's listener: HTTP/1.1 on 127.0.0.1, each connection a
// task on the runtime's I/O threads, served with the router.

#include <chrono>
#include <cstdint>
#include <memory>

#include "server/router.hpp"
#include "server/runtime.hpp"
#include "support/result.hpp"

namespace server {

// What a connection may take before the server gives up on it. The defaults
// are the promised ones; a test gives short times so that it waits seconds.
struct ConnectionLimits {
    // The whole header of a request, from its first byte.
    std::chrono::milliseconds header{30'000};
    // A connection resting between requests.
    std::chrono::milliseconds keep_alive{60'000};
    // A request body or a reply that moves no byte.
    std::chrono::milliseconds progress{30'000};
    // A WebSocket is pinged after half of this in silence and closed when the
    // rest passes without an answer; its opening and closing handshakes get
    // `header` each.
    std::chrono::milliseconds ws_idle{60'000};
    std::uint64_t body_bytes = kBodyLimit;
    std::uint64_t ws_frame_bytes = 16ull * 1024 * 1024;
    std::uint64_t ws_message_bytes = 64ull * 1024 * 1024;
    // When accept fails for a reason not the client's own, accepting pauses,
    // doubling from the first pause up to the longest.
    std::chrono::milliseconds first_accept_pause{10};
    std::chrono::milliseconds longest_accept_pause{250};
};

class HttpServer {
public:
    // Binds 127.0.0.1:port (0: a free port, see port()); the error is the system's text.
    static support::Result<std::unique_ptr<HttpServer>> bind(Runtime& runtime, Router router, std::uint16_t port,
                                                             ConnectionLimits limits = {});
    ~HttpServer();

    // The port actually bound.
    std::uint16_t port() const;
    // Accepts connections for as long as the runtime runs; returns at once.
    void start();

    struct Impl;

private:
    explicit HttpServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace server

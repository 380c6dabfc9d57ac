#pragma once
// The project server's listener: HTTP/1.1 on 127.0.0.1, each connection a
// task on the runtime's I/O threads, served with the router.

#include <cstdint>
#include <memory>

#include "server/router.hpp"
#include "server/runtime.hpp"
#include "support/result.hpp"

namespace server {

class HttpServer {
public:
    // Binds 127.0.0.1:port; the error is the system's text.
    static support::Result<std::unique_ptr<HttpServer>> bind(Runtime& runtime, Router router, std::uint16_t port);
    ~HttpServer();

    std::uint16_t port() const;
    // Accepts connections until stop(); returns at once.
    void start();
    // Closes the listener; connections already accepted go on.
    void stop();

    struct Impl;

private:
    explicit HttpServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace server

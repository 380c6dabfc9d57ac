#include <limits>
#include <utility>
#include "server_fixture/test_client.hpp"

#include "common/checking_build.hpp"

#include <utility>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <sys/time.h>

namespace qs_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

tcp::endpoint loopback(std::uint16_t port) { return {asio::ip::make_address_v4("127.0.0.1"), port}; }

// SO_RCVTIMEO and SO_SNDTIMEO on the native descriptor; e.g. a scaled 2500 ms gives tv_sec 2 and
// tv_usec 500000.
void set_timeouts(tcp::socket& socket, std::chrono::milliseconds timeout) {
    timeout = test_common::scaled(timeout);
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Case-insensitive comparison used for header names.
bool iequals(std::string_view a, std::string_view b) {
    return beast::iequals(beast::string_view(a.data(), a.size()), beast::string_view(b.data(), b.size()));
}

}  // namespace

// The first header of that name in received order; later duplicates are not returned.
std::optional<std::string> HttpReply::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

// A connect, write or read error returns at once with `error` set and no status, headers or body
// filled in from the wire.
HttpReply http_request(std::uint16_t port, std::string method, std::string target, std::string body, Headers headers) {
    HttpReply reply;
    asio::io_context io;
    tcp::socket socket(io);
    beast::error_code ec;
    socket.connect(loopback(port), ec);
    if (ec) {
        reply.error = ec.message();
        return reply;
    }
    set_timeouts(socket, std::chrono::seconds(60));
    http::request<http::string_body> req;
    req.method_string(method);
    req.target(target);
    req.version(11);
    // Host is always set; caller headers are inserted, not replacing it or each other, so
    // duplicates go out as given.
    req.set(http::field::host, "127.0.0.1");
    bool has_length = false;
    for (auto& [k, v] : headers) {
        req.insert(k, v);
        if (iequals(k, "content-length") || iequals(k, "transfer-encoding")) has_length = true;
    }
    req.body() = std::move(body);
    // Content-Length is computed only when the caller gave neither it nor Transfer-Encoding, and
    // only for a non-empty body or a PUT or POST. An empty POST thus sends Content-Length: 0,
    // while caller framing is sent untouched even if it does not match the body.
    if (!has_length && (!req.body().empty() || method == "PUT" || method == "POST")) req.prepare_payload();
    http::write(socket, req, ec);
    if (ec) {
        reply.error = ec.message();
        return reply;
    }
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // No body limit, so large static files are read whole.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    // A HEAD reply carries no body even when it announces a length; skip stops the parser from
    // waiting for one.
    if (method == "HEAD") parser.skip(true);
    http::read(socket, buffer, parser, ec);
    if (ec) {
        reply.error = ec.message();
        return reply;
    }
    auto& res = parser.get();
    reply.status = static_cast<int>(res.result_int());
    // Headers are copied in wire order, duplicates included.
    for (const auto& f : res) reply.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    reply.body = std::move(res.body());
    return reply;
}

int connect_loopback(std::uint16_t port, int receive_window) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Set before connect so the smaller buffer applies to the connection from its handshake on.
    if (receive_window > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_window, sizeof receive_window);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // -1 on failure with the socket closed; on success the caller owns the descriptor.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends all bytes, stopping at the first failed send; MSG_NOSIGNAL avoids SIGPIPE when the server
// has closed. It then reads until the peer closes, an error or the one overall deadline, and
// returns whatever arrived, empty if connect failed.
std::string raw_exchange(std::uint16_t port, std::string_view bytes, std::chrono::milliseconds timeout) {
    // Plain sockets: Asio's blocking reads wait on their own and ignore socket timeouts.
    int fd = connect_loopback(port);
    std::string out;
    if (fd >= 0) {
        for (std::size_t sent = 0; sent < bytes.size();) {
            ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        const auto deadline = std::chrono::steady_clock::now() + test_common::scaled(timeout);
        char buf[8192];
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fd);
    }
    return out;
}

// Upgrades by hand, waiting up to a scaled 10 s for the blank line. Only a status line starting
// "HTTP/1.1 101 " is accepted; otherwise fd_ becomes -1 and every later call fails or reports End.
RawWebSocket::RawWebSocket(std::uint16_t port, std::string_view target) {
    fd_ = connect_loopback(port);
    if (fd_ < 0) return;
    std::string request = "GET " + std::string(target) +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    const auto deadline = std::chrono::steady_clock::now() + test_common::scaled(std::chrono::seconds(10));
    std::size_t end = std::string::npos;
    if (send_all(request)) {
        char buf[4096];
        while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) break;
            pending_.append(buf, static_cast<std::size_t>(n));
        }
    }
    if (end == std::string::npos || !pending_.starts_with("HTTP/1.1 101 ")) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    // Bytes after the headers stay in pending_ as the start of the first frame.
    pending_.erase(0, end + 4);
}

RawWebSocket::~RawWebSocket() {
    if (fd_ >= 0) ::close(fd_);
}

// Loops over partial sends; false on an error or a send of zero bytes.
bool RawWebSocket::send_all(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The mask bit is always set, as client frames require, with an all-zero key so the payload goes
// out unchanged. Lengths under 126 fit the 7-bit field; up to 65535 use 126 plus 2 big-endian
// bytes, e.g. 300 gives 0xFE 0x01 0x2C; larger use 127 plus 8 bytes. Sending only the header lets
// a test follow it with a partial payload.
bool RawWebSocket::send_frame_header(std::uint8_t opcode, std::uint64_t length, bool fin) {
    if (fd_ < 0) return false;
    std::string header;
    header += static_cast<char>((fin ? 0x80 : 0) | (opcode & 0x0F));
    if (length < 126) {
        header += static_cast<char>(0x80 | length);
    } else if (length <= 0xFFFF) {
        header += static_cast<char>(0x80 | 126);
        for (int shift = 8; shift >= 0; shift -= 8) header += static_cast<char>((length >> shift) & 0xFF);
    } else {
        header += static_cast<char>(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8) header += static_cast<char>((length >> shift) & 0xFF);
    }
    header.append(4, '\0');  // the zero mask key
    return send_all(header);
}

bool RawWebSocket::send_frame(std::uint8_t opcode, std::string_view payload, bool fin) {
    return send_frame_header(opcode, payload.size(), fin) && send_all(payload);
}

// Returns End when the socket is unusable or the peer closes, and the frame as constructed when
// the deadline passes or poll fails. Bytes after a whole frame stay in pending_ for the next call.
RawWebSocket::Frame RawWebSocket::next(std::chrono::milliseconds timeout) {
    Frame frame;
    if (fd_ < 0) {
        frame.kind = Frame::Kind::End;
        return frame;
    }
    const auto deadline = std::chrono::steady_clock::now() + test_common::scaled(timeout);
    char buf[65536];
    while (true) {
        // A whole frame in hand?
        if (pending_.size() >= 2) {
            const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(pending_[i]); };
            std::uint64_t length = byte(1) & 0x7F;
            std::size_t at = 2;
            // If the extended length is not yet buffered, length keeps 126 or 127 but `at` still
            // advances, so the size check below fails and more is read.
            if (length == 126 || length == 127) {
                const std::size_t bytes = length == 126 ? 2 : 8;
                if (pending_.size() >= at + bytes) {
                    length = 0;
                    for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | byte(at + i);
                }
                at += bytes;
            }
            const bool masked = (byte(1) & 0x80) != 0;
            const std::size_t key_at = at;
            if (masked) at += 4;
            // Written as a subtraction so a huge 64-bit length cannot overflow the sum. Example:
            // 0x81 0x05 "hello" gives opcode 1, payload "hello", and 7 bytes erased.
            if (pending_.size() >= at && pending_.size() - at >= length) {
                frame.kind = Frame::Kind::Frame;
                frame.opcode = byte(0) & 0x0F;
                frame.payload = pending_.substr(at, static_cast<std::size_t>(length));
                if (masked)
                    for (std::size_t i = 0; i < frame.payload.size(); ++i) frame.payload[i] ^= pending_[key_at + i % 4];
                pending_.erase(0, at + static_cast<std::size_t>(length));
                return frame;
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return frame;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return frame;
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n <= 0) {
            frame.kind = Frame::Kind::End;
            return frame;
        }
        pending_.append(buf, static_cast<std::size_t>(n));
    }
}

// messages, ended and error are shared with callers under the mutex; outgoing, writing and the
// stream are touched only on the io thread through posted handlers.
struct WsClient::Impl {
    asio::io_context io;
    websocket::stream<beast::tcp_stream> ws{io};
    std::thread thread;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> messages;
    std::deque<std::pair<bool, std::string>> outgoing;  // (binary, payload)
    bool writing = false;
    bool ended = false;
    bool connected = false;
    std::string error;
    beast::flat_buffer buffer;

    // One read outstanding at a time. On error ended is set and only the first error text is kept;
    // binary messages are consumed and dropped, and the next read is posted.
    void read_loop() {
        ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
            std::lock_guard lock(mutex);
            if (ec) {
                ended = true;
                if (error.empty()) error = ec.message();
                changed.notify_all();
                return;
            }
            if (ws.got_text()) messages.push_back(beast::buffers_to_string(buffer.data()));
            buffer.consume(buffer.size());
            changed.notify_all();
            asio::post(io, [this] { read_loop(); });
        });
    }

    // One write at a time; the shared_ptr in the handler keeps the payload alive until the write
    // completes. Write errors are ignored and the queue moves on, and the binary flag is set for
    // each message just before its write.
    void write_next() {
        if (writing || outgoing.empty()) return;
        writing = true;
        auto [binary, payload] = std::move(outgoing.front());
        outgoing.pop_front();
        auto data = std::make_shared<std::string>(std::move(payload));
        ws.binary(binary);
        ws.async_write(asio::buffer(*data), [this, data](beast::error_code, std::size_t) {
            writing = false;
            write_next();
        });
    }
};

// Connect and handshake block on the caller's thread before the io thread exists; on failure error
// is set, connected stays false and no thread starts. With read false incoming messages are never
// read, and the work guard keeps io.run from returning while nothing is pending.
WsClient::WsClient(std::uint16_t port, std::string target, bool read) : impl_(std::make_unique<Impl>()) {
    beast::error_code ec;
    beast::get_lowest_layer(impl_->ws).connect(loopback(port), ec);
    if (!ec) impl_->ws.handshake("127.0.0.1", target, ec);
    if (ec) {
        impl_->error = ec.message();
        return;
    }
    impl_->connected = true;
    if (read) impl_->read_loop();
    auto guard = std::make_shared<asio::executor_work_guard<asio::io_context::executor_type>>(impl_->io.get_executor());
    impl_->thread = std::thread([this, guard]() mutable {
        (void)guard;
        impl_->io.run();
    });
    // The work guard lives in the thread's closure until the context is stopped.
}

WsClient::~WsClient() {
    // Without a thread, construction failed and there is nothing to stop; otherwise the join waits
    // for io.run to return after stop.
    if (impl_->thread.joinable()) {
        asio::post(impl_->io, [this] {
            beast::error_code ec;
            beast::get_lowest_layer(impl_->ws).socket().close(ec);
        });
        impl_->io.stop();
        impl_->thread.join();
    }
}

bool WsClient::connected() const { return impl_->connected; }

std::string WsClient::error() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->error;
}

// Posted so the queue and stream are touched only on the io thread; messages go out in the order
// they were posted.
void WsClient::send_text(std::string text) {
    asio::post(impl_->io, [this, t = std::move(text)]() mutable {
        impl_->outgoing.emplace_back(false, std::move(t));
        impl_->write_next();
    });
}

void WsClient::send_binary(std::string bytes) {
    asio::post(impl_->io, [this, t = std::move(bytes)]() mutable {
        impl_->outgoing.emplace_back(true, std::move(t));
        impl_->write_next();
    });
}

// A ping with an empty payload; its result is ignored.
void WsClient::send_ping() {
    asio::post(impl_->io, [this] { impl_->ws.async_ping({}, [](beast::error_code) {}); });
}

// Messages queued before the end are still returned after it; nullopt when the deadline passes or
// the connection has ended with the queue empty.
std::optional<std::string> WsClient::next_before(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(impl_->mutex);
    impl_->changed.wait_until(lock, deadline, [&] { return !impl_->messages.empty() || impl_->ended; });
    if (impl_->messages.empty()) return std::nullopt;
    std::string m = std::move(impl_->messages.front());
    impl_->messages.pop_front();
    return m;
}

std::optional<std::string> WsClient::next(std::chrono::milliseconds timeout) {
    return next_before(std::chrono::steady_clock::now() + test_common::scaled(timeout));
}

// Collects every message up to and including the first holding `needle`, all under one deadline;
// on nullopt the messages seen so far are lost to the caller.
std::optional<std::vector<std::string>> WsClient::until(std::string_view needle, std::chrono::milliseconds timeout) {
    std::vector<std::string> seen;
    const auto deadline = std::chrono::steady_clock::now() + test_common::scaled(timeout);
    while (true) {
        auto m = next_before(deadline);
        if (!m) return std::nullopt;
        seen.push_back(*m);
        if (m->find(needle) != std::string::npos) return seen;
    }
}

bool WsClient::closed() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->ended;
}

// Ends the TCP connection abruptly, without a close frame.
void WsClient::drop() {
    asio::post(impl_->io, [this] {
        beast::error_code ec;
        beast::get_lowest_layer(impl_->ws).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(impl_->ws).socket().close(ec);
    });
}

// Sends a normal close frame from the io thread; the result is ignored.
void WsClient::close() {
    asio::post(impl_->io, [this] { impl_->ws.async_close(websocket::close_code::normal, [](beast::error_code) {}); });
}

}  // namespace qs_test

#include <limits>
#include <utility>
#include "server_fixture/test_client.hpp"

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

void set_timeouts(tcp::socket& socket, std::chrono::milliseconds timeout) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool iequals(std::string_view a, std::string_view b) {
    return beast::iequals(beast::string_view(a.data(), a.size()), beast::string_view(b.data(), b.size()));
}

}  // namespace

std::optional<std::string> HttpReply::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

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
    set_timeouts(socket, std::chrono::seconds(30));
    http::request<http::string_body> req;
    req.method_string(method);
    req.target(target);
    req.version(11);
    req.set(http::field::host, "127.0.0.1");
    bool has_length = false;
    for (auto& [k, v] : headers) {
        req.insert(k, v);
        if (iequals(k, "content-length") || iequals(k, "transfer-encoding")) has_length = true;
    }
    req.body() = std::move(body);
    if (!has_length && (!req.body().empty() || method == "PUT" || method == "POST")) req.prepare_payload();
    http::write(socket, req, ec);
    if (ec) {
        reply.error = ec.message();
        return reply;
    }
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    if (method == "HEAD") parser.skip(true);
    http::read(socket, buffer, parser, ec);
    if (ec) {
        reply.error = ec.message();
        return reply;
    }
    auto& res = parser.get();
    reply.status = static_cast<int>(res.result_int());
    for (const auto& f : res) reply.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    reply.body = std::move(res.body());
    return reply;
}

std::string raw_exchange(std::uint16_t port, std::string_view bytes, std::chrono::milliseconds timeout) {
    // Plain sockets: Asio's blocking reads wait on their own and ignore socket timeouts.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string out;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        for (std::size_t sent = 0; sent < bytes.size();) {
            ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        char buf[8192];
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return out;
}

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

void WsClient::send_ping() {
    asio::post(impl_->io, [this] { impl_->ws.async_ping({}, [](beast::error_code) {}); });
}

std::optional<std::string> WsClient::next(std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mutex);
    impl_->changed.wait_for(lock, timeout, [&] { return !impl_->messages.empty() || impl_->ended; });
    if (impl_->messages.empty()) return std::nullopt;
    std::string m = std::move(impl_->messages.front());
    impl_->messages.pop_front();
    return m;
}

std::optional<std::vector<std::string>> WsClient::until(std::string_view needle, std::chrono::milliseconds timeout) {
    std::vector<std::string> seen;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto m = next(left);
        if (!m) return std::nullopt;
        seen.push_back(*m);
        if (m->find(needle) != std::string::npos) return seen;
    }
}

bool WsClient::closed() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->ended;
}

void WsClient::drop() {
    asio::post(impl_->io, [this] {
        beast::error_code ec;
        beast::get_lowest_layer(impl_->ws).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(impl_->ws).socket().close(ec);
    });
}

void WsClient::close() {
    asio::post(impl_->io, [this] { impl_->ws.async_close(websocket::close_code::normal, [](beast::error_code) {}); });
}

}  // namespace qs_test

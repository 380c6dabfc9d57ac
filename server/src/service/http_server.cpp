#include <utility>  // before Asio: its headers use std::exchange
#include "server/http_server.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "static_files.hpp"
#include "support/log.hpp"
#include "ws_upgrade.hpp"

namespace server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct HttpServer::Impl {
    Runtime& runtime;
    Router router;
    tcp::acceptor acceptor;
};

namespace {

constexpr std::size_t kDrainLimit = 4 * 1024 * 1024;

// Nothing a client sends or fails to send holds a connection for ever: the
// whole header of a request must arrive within kHeaderTimeout, a connection
// may rest between requests for kKeepAliveTimeout, and a body or a reply that
// makes no progress for kProgressTimeout ends the connection.
constexpr std::chrono::seconds kHeaderTimeout{30};
constexpr std::chrono::seconds kKeepAliveTimeout{60};
constexpr std::chrono::seconds kProgressTimeout{30};
// A reply body is written in slices, each of which must go out in time.
constexpr std::size_t kWriteSlice = 1024 * 1024;

// When accept fails for want of descriptors (or memory), retrying at once
// only spins: accepting pauses, longer each time up to a cap; the waiting
// clients are taken as soon as descriptors come free.
constexpr std::chrono::milliseconds kFirstAcceptPause{10};
constexpr std::chrono::milliseconds kLongestAcceptPause{250};

HttpRequest to_request(const http::request<http::string_body>& req) {
    HttpRequest out;
    out.method = std::string(req.method_string());
    out.target = std::string(req.target());
    std::string_view target = out.target;
    std::size_t q = target.find('?');
    out.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) out.query = std::string(target.substr(q + 1));
    for (const auto& field : req) out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    return out;
}

// Writes `data` in slices, each given kProgressTimeout; false when a write failed.
asio::awaitable<bool> write_timed(beast::tcp_stream& stream, asio::const_buffer data) {
    beast::error_code ec;
    while (data.size() > 0) {
        stream.expires_after(kProgressTimeout);
        const std::size_t n = co_await asio::async_write(stream, asio::buffer(data, kWriteSlice),
                                                         asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return false;
        data += n;
    }
    co_return true;
}

// Writes the reply; false when the connection must end (write failed, or a
// streamed body ended before its announced length).
asio::awaitable<bool> write_reply(beast::tcp_stream& stream, HttpResponse& reply, bool head, bool keep_alive,
                                  unsigned version) {
    beast::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    http::response<http::empty_body> header;
    header.version(version);
    header.result(reply.status);
    header.keep_alive(keep_alive);
    if (reply.content_type) header.set(http::field::content_type, *reply.content_type);
    for (auto& [k, v] : reply.headers) header.insert(k, v);
    const bool chunked = reply.stream && !reply.stream_length;
    if (chunked) {
        header.chunked(true);
    } else {
        const std::uint64_t length = reply.stream ? *reply.stream_length : reply.body.size();
        // A 204 carries no length at all.
        if (reply.status != 204 && reply.status != 304) header.content_length(length);
    }
    http::response_serializer<http::empty_body> serializer(header);
    stream.expires_after(kProgressTimeout);
    co_await http::async_write_header(stream, serializer, token);
    if (ec) co_return false;
    if (head) co_return true;
    if (!reply.stream) co_return co_await write_timed(stream, asio::buffer(reply.body));
    std::uint64_t sent = 0;
    while (true) {
        // The source may wait long for its next piece (an export's events):
        // only the writes themselves are timed.
        std::optional<std::string> chunk = co_await reply.stream();
        if (!chunk) break;
        if (chunk->empty()) continue;
        if (chunked) {
            stream.expires_after(kProgressTimeout);
            co_await asio::async_write(stream, http::make_chunk(asio::buffer(*chunk)), token);
            if (ec) co_return false;
        } else if (!co_await write_timed(stream, asio::buffer(*chunk))) {
            co_return false;
        }
        sent += chunk->size();
    }
    if (chunked) {
        stream.expires_after(kProgressTimeout);
        co_await asio::async_write(stream, http::make_chunk_last(), token);
        co_return !ec;
    }
    co_return sent == *reply.stream_length;
}

// After a reply to a request whose body was left unread: stop sending and
// read what the client still sends for a while, so that it sees the reply
// instead of a reset connection.
asio::awaitable<void> linger_close(beast::tcp_stream& stream) {
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.expires_after(std::chrono::seconds(2));
    std::size_t drained = 0;
    char buf[16384];
    while (drained < kDrainLimit) {
        std::size_t n = co_await stream.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        drained += n;
    }
    stream.socket().close(ec);
}

bool has_body(const http::request_parser<http::string_body>& parser) {
    return !parser.is_done();
}

std::string_view trim_ows(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// A request whose body length is not plain from its header (RFC 9112 6.3):
// Transfer-Encoding together with Content-Length, or a Transfer-Encoding
// whose last coding is not chunked. Taken as it stands, its body would be
// read as the next request on the connection. Beast refuses some of these
// orders itself, not all.
std::optional<std::string> framing_refusal(const http::request_parser<http::string_body>& parser) {
    const auto& header = parser.get();
    bool transfer_encoding = false;
    std::string_view last_coding;
    for (const auto& field : header) {
        if (field.name() != http::field::transfer_encoding) continue;
        transfer_encoding = true;
        std::string_view rest(field.value().data(), field.value().size());
        while (true) {
            const std::size_t comma = rest.find(',');
            std::string_view coding = rest.substr(0, comma);
            coding = trim_ows(coding.substr(0, coding.find(';')));
            if (!coding.empty()) last_coding = coding;
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    if (!transfer_encoding) return std::nullopt;
    if (header.find(http::field::content_length) != header.end())
        return "Bad Request: both Transfer-Encoding and Content-Length";
    if (!beast::iequals(beast::string_view(last_coding.data(), last_coding.size()), "chunked"))
        return "Bad Request: Transfer-Encoding does not end with chunked";
    return std::nullopt;
}

bool ends_quietly(const beast::error_code& ec) {
    return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
           ec == asio::error::operation_aborted || ec == beast::error::timeout;
}

// A refusal after which the connection cannot go on: what follows the header
// is never read as a request.
asio::awaitable<void> refuse_and_close(beast::tcp_stream& stream, std::string text) {
    HttpResponse bad = text_reply(400, std::move(text));
    if (co_await write_reply(stream, bad, false, false, 11)) co_await linger_close(stream);
}

asio::awaitable<void> serve_connection(HttpServer::Impl& server, tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    const Router& router = server.router;
    ServiceContext context{&router.state(), &server.runtime};
    for (bool first = true;; first = false) {
        beast::error_code ec;
        auto token = asio::redirect_error(asio::use_awaitable, ec);
        if (!first && buffer.size() == 0) {
            // Resting between requests: the header's own time starts with its first byte.
            stream.expires_after(kKeepAliveTimeout);
            const std::size_t n = co_await stream.async_read_some(buffer.prepare(4096), token);
            if (ec) break;
            buffer.commit(n);
        }
        http::request_parser<http::string_body> parser;
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        stream.expires_after(kHeaderTimeout);
        co_await http::async_read_header(stream, buffer, parser, token);
        if (ec) {
            if (ends_quietly(ec)) break;
            co_await refuse_and_close(stream, "Bad Request: " + ec.message());
            co_return;
        }
        if (auto refusal = framing_refusal(parser)) {
            co_await refuse_and_close(stream, std::move(*refusal));
            co_return;
        }
        // A handler takes the time it needs; the WebSocket layer keeps its own times.
        stream.expires_never();
        const auto& header = parser.get();
        HttpRequest request = to_request(header);
        const bool head = request.method == "HEAD";
        bool body_pending = has_body(parser);
        RouteDecision decision = router.decide(request.method, request.path);
        HttpResponse reply;
        switch (decision.kind) {
            case RouteDecision::Kind::Fallback:
                reply = co_await serve_static(server.runtime, router.web_dist(), request);
                break;
            case RouteDecision::Kind::MethodNotAllowed:
                reply = status_reply(405);
                reply.headers.emplace_back("Allow", decision.allow);
                break;
            case RouteDecision::Kind::Route: {
                if (auto refused = auth_middleware(router.state(), request.query)) {
                    reply = std::move(*refused);
                    break;
                }
                const Route& route = *decision.route;
                if (route.websocket) {
                    if (auto refused = ws_handshake_refusal(request)) {
                        reply = std::move(*refused);
                        break;
                    }
                    if (body_pending) {
                        reply = text_reply(426, "WebSocket request couldn't be upgraded since no upgrade state was present");
                        break;
                    }
                    auto upgrade = parser.release();
                    AppState state = router.state();
                    co_await upgrade_and_serve(std::move(stream), std::move(upgrade), std::move(state), server.runtime);
                    co_return;
                }
                if (body_pending) {
                    if (auto length = parser.content_length(); length && *length > kBodyLimit) {
                        reply = text_reply(413, "Failed to buffer the request body: length limit exceeded");
                        break;
                    }
                    if (auto expect = request.header("expect"); expect && beast::iequals(beast::string_view(expect->data(), expect->size()), "100-continue")) {
                        http::response<http::empty_body> go_on{http::status::continue_, header.version()};
                        stream.expires_after(kProgressTimeout);
                        co_await http::async_write(stream, go_on, token);
                        if (ec) co_return;
                    }
                    parser.body_limit(kBodyLimit);
                    // Each read must bring some of the body within its time.
                    while (!ec && !parser.is_done()) {
                        stream.expires_after(kProgressTimeout);
                        co_await http::async_read_some(stream, buffer, parser, token);
                    }
                    stream.expires_never();
                    if (ec == beast::error::timeout) co_return;
                    if (ec == http::error::body_limit) {
                        reply = text_reply(413, "Failed to buffer the request body: length limit exceeded");
                        break;
                    }
                    if (ec) {
                        reply = text_reply(400, "Failed to buffer the request body: " + ec.message());
                        break;
                    }
                    body_pending = false;
                    request.body = std::move(parser.get().body());
                }
                request.path_params = std::move(decision.params);
                try {
                    reply = co_await route.handler(context, std::move(request));
                } catch (const std::exception& e) {
                    QS_LOG(Warn, "server::service", "handler failed", {"error", e.what()});
                    reply = text_reply(500, e.what());
                }
                break;
            }
        }
        const bool keep_alive = parser.keep_alive() && !body_pending;
        const bool written = co_await write_reply(stream, reply, head, keep_alive, header.version());
        if (!written) break;
        if (body_pending) {
            co_await linger_close(stream);
            co_return;
        }
        if (!keep_alive) break;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.socket().close(ignored);
}

// Failures of accept that say nothing about the client but about this
// process or the system (out of descriptors, buffers or memory).
bool out_of_resources(const beast::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
           ec == beast::error_code(ENFILE, asio::error::get_system_category());
}

// Takes connections as they come: each is accepted at once while the
// listener has one waiting, then the loop waits until it has another.
asio::awaitable<void> accept_loop(HttpServer::Impl& server) {
    beast::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    server.acceptor.non_blocking(true, ec);
    asio::steady_timer pause(server.acceptor.get_executor());
    std::chrono::milliseconds next_pause = kFirstAcceptPause;
    // From the first failure until every waiting client has been taken: one
    // warning for the whole spell, however often accept fails within it.
    bool short_of_resources = false;
    while (server.acceptor.is_open()) {
        tcp::socket socket = server.acceptor.accept(asio::make_strand(server.runtime.io()), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            short_of_resources = false;
            co_await server.acceptor.async_wait(tcp::acceptor::wait_read, token);
            if (ec == asio::error::operation_aborted) break;
            continue;
        }
        if (!server.acceptor.is_open()) break;
        if (ec && !out_of_resources(ec)) continue;  // that client's own failure
        if (ec) {
            if (!short_of_resources)
                QS_LOG(Warn, "server::service", "accept failed - pausing new connections", {"error", ec.message()});
            short_of_resources = true;
            pause.expires_after(next_pause);
            co_await pause.async_wait(token);
            next_pause = std::min(next_pause * 2, kLongestAcceptPause);
            continue;
        }
        next_pause = kFirstAcceptPause;
        // A reply goes out as header then body: without this the body waits
        // for the client's delayed acknowledgement (about 40 ms).
        socket.set_option(tcp::no_delay(true), ec);
        auto executor = socket.get_executor();
        asio::co_spawn(
            executor,
            [&server, s = std::move(socket)]() mutable -> asio::awaitable<void> {
                try {
                    co_await serve_connection(server, std::move(s));
                } catch (const std::exception& e) {
                    QS_LOG(Debug, "server::service", "connection ended", {"error", e.what()});
                }
            },
            asio::detached);
    }
}

}  // namespace

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() = default;

support::Result<std::unique_ptr<HttpServer>> HttpServer::bind(Runtime& runtime, Router router, std::uint16_t port) {
    tcp::acceptor acceptor(asio::make_strand(runtime.io()));
    beast::error_code ec;
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(ec.message());
    auto impl = std::unique_ptr<Impl>(new Impl{runtime, std::move(router), std::move(acceptor)});
    return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

std::uint16_t HttpServer::port() const {
    beast::error_code ec;
    return impl_->acceptor.local_endpoint(ec).port();
}

void HttpServer::start() {
    asio::co_spawn(impl_->acceptor.get_executor(), accept_loop(*impl_), asio::detached);
}

void HttpServer::stop() {
    if (!impl_) return;
    asio::post(impl_->acceptor.get_executor(), [impl = impl_.get()] {
        beast::error_code ec;
        impl->acceptor.close(ec);
    });
}

}  // namespace server

#include <limits>
#include <utility>
#include "server/http_server.hpp"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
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
    co_await http::async_write_header(stream, serializer, token);
    if (ec) co_return false;
    if (head) co_return true;
    if (!reply.stream) {
        if (!reply.body.empty()) co_await asio::async_write(stream, asio::buffer(reply.body), token);
        co_return !ec;
    }
    std::uint64_t sent = 0;
    while (true) {
        std::optional<std::string> chunk = co_await reply.stream();
        if (!chunk) break;
        if (chunk->empty()) continue;
        if (chunked) {
            co_await asio::async_write(stream, http::make_chunk(asio::buffer(*chunk)), token);
        } else {
            co_await asio::async_write(stream, asio::buffer(*chunk), token);
        }
        if (ec) co_return false;
        sent += chunk->size();
    }
    if (chunked) {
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

asio::awaitable<void> serve_connection(HttpServer::Impl& server, tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    const Router& router = server.router;
    ServiceContext context{&router.state(), &server.runtime};
    while (true) {
        beast::error_code ec;
        auto token = asio::redirect_error(asio::use_awaitable, ec);
        http::request_parser<http::string_body> parser;
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        co_await http::async_read_header(stream, buffer, parser, token);
        if (ec) {
            if (ec != http::error::end_of_stream && ec != asio::error::eof && ec != asio::error::connection_reset &&
                ec != asio::error::operation_aborted) {
                HttpResponse bad = text_reply(400, "Bad Request: " + ec.message());
                co_await write_reply(stream, bad, false, false, 11);
            }
            break;
        }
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
                    stream.expires_never();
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
                        co_await http::async_write(stream, go_on, token);
                        if (ec) co_return;
                    }
                    parser.body_limit(kBodyLimit);
                    co_await http::async_read(stream, buffer, parser, token);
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

asio::awaitable<void> accept_loop(HttpServer::Impl& server) {
    while (server.acceptor.is_open()) {
        beast::error_code ec;
        tcp::socket socket = co_await server.acceptor.async_accept(
            asio::make_strand(server.runtime.io()), asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted || !server.acceptor.is_open()) break;
        if (ec) continue;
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

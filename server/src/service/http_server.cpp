#include <utility>  // before Asio: its headers use std::exchange
#include "server/http_server.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <limits>

#include <linux/sockios.h>
#include <sys/ioctl.h>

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

#include "server/channels.hpp"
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
    const ConnectionLimits limits;
};

namespace {

// What a client may still send after a reply to a request whose body was
// left unread, read and dropped so that it sees the reply, not a reset.
constexpr std::size_t kDrainLimit = 4 * 1024 * 1024;
constexpr std::chrono::seconds kDrainTime{2};
// A request the client sends while its previous one is being handled is kept
// for later, up to this much; watching for the client's departure pauses beyond.
constexpr std::size_t kPipelinedLimit = 64 * 1024;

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

bool expects_continue(const HttpRequest& request) {
    auto expect = request.header("expect");
    return expect && beast::iequals(beast::string_view(expect->data(), expect->size()), "100-continue");
}

// Ends a write that moves no byte for its limit. A byte moves when a write
// hands it to the kernel or when the kernel's send queue passes it on to the
// client: the queue may hold megabytes, so a reader that keeps reading may
// leave one write waiting far longer than the limit while bytes flow.
class ProgressWatch {
public:
    ProgressWatch(beast::tcp_stream& stream, std::chrono::milliseconds limit)
        : state_(std::make_shared<State>(stream.get_executor(), stream.socket(), limit)) {
        moved();
        arm(state_);
    }
    ~ProgressWatch() {
        state_->done = true;
        state_->timer.cancel();
    }
    ProgressWatch(const ProgressWatch&) = delete;
    ProgressWatch& operator=(const ProgressWatch&) = delete;

    // A write has handed bytes to the kernel.
    void moved() {
        state_->last_move = Clock::now();
        state_->queued = queued_bytes(state_->socket);
    }

private:
    using Clock = std::chrono::steady_clock;
    struct State {
        State(const beast::tcp_stream::executor_type& executor, tcp::socket& s, std::chrono::milliseconds l)
            : timer(executor), socket(s), limit(l) {}
        asio::steady_timer timer;
        tcp::socket& socket;  // touched only while the watch lives (`done` false)
        const std::chrono::milliseconds limit;
        Clock::time_point last_move;
        int queued = 0;
        bool done = false;
    };

    // What the kernel holds of what was written and the client has not taken.
    static int queued_bytes(tcp::socket& socket) {
        int queued = 0;
        if (::ioctl(socket.native_handle(), SIOCOUTQ, &queued) != 0) return 0;
        return queued;
    }

    // Looks every eighth of the limit, so a stall is ended soon after the limit.
    static void arm(std::shared_ptr<State> state) {
        const auto look = std::clamp(state->limit / 8, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
        state->timer.expires_after(look);
        state->timer.async_wait([state](const beast::error_code& ec) {
            if (ec || state->done) return;
            const int queued = queued_bytes(state->socket);
            if (queued < state->queued) state->last_move = Clock::now();
            state->queued = queued;
            if (Clock::now() - state->last_move >= state->limit) {
                beast::error_code ignored;
                state->socket.cancel(ignored);  // the write fails, and the connection ends
                return;
            }
            arm(state);
        });
    }

    std::shared_ptr<State> state_;
};

// Writes all of `buffers`, ended only by a stall of `progress` (ProgressWatch):
// a slow reader that keeps reading gets the whole reply, however large, and
// one that stops is left `progress` after its last byte.
template <class Buffers>
asio::awaitable<bool> write_all(beast::tcp_stream& stream, const Buffers& buffers, std::chrono::milliseconds progress) {
    beast::error_code ec;
    beast::buffers_suffix<Buffers> rest(buffers);
    stream.expires_never();
    ProgressWatch watch(stream, progress);
    while (beast::buffer_bytes(rest) > 0) {
        const std::size_t n = co_await stream.async_write_some(rest, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return false;
        watch.moved();
        rest.consume(n);
    }
    co_return true;
}

// One connection from its accept to its close: requests are read one after
// another (read_head, read_body), each dispatched (route, token, handler) and
// answered (respond), until the client or a limit ends the connection.
class Connection {
public:
    Connection(HttpServer::Impl& server, tcp::socket socket)
        : server_(server), limits_(server.limits), stream_(std::move(socket)) {}

    asio::awaitable<void> serve() {
        for (bool first = true;; first = false) {
            if (!first && buffer_.size() == 0 && !co_await rest()) break;
            Exchange exchange;
            exchange.parser.body_limit(std::numeric_limits<std::uint64_t>::max());
            HeadRead head = co_await read_head(exchange);
            if (head.kind == HeadRead::Kind::EndQuietly) break;
            if (head.kind == HeadRead::Kind::Refused) {
                co_await refuse_and_close(std::move(head.refusal));
                co_return;
            }
            if (co_await dispatch(exchange) == Handed::Away) co_return;
            const bool keep_alive = exchange.parser.keep_alive() && !exchange.body_pending;
            if (!co_await respond(exchange, keep_alive)) break;
            if (exchange.body_pending) {
                co_await linger_close();
                co_return;
            }
            if (!keep_alive) break;
        }
        close();
    }

private:
    struct Exchange {
        http::request_parser<http::string_body> parser;
        HttpRequest request;
        bool head = false;          // a HEAD request: the reply goes without its body
        bool body_pending = false;  // the body was left unread
        HttpResponse reply;
    };
    enum class Handed { Reply, Away };  // Away: the connection is closed or upgraded

    // What read_head found: a head to go on with, the end of the connection
    // without a word, or a refusal to send before closing.
    struct HeadRead {
        enum class Kind { Read, EndQuietly, Refused };
        Kind kind = Kind::Read;
        std::string refusal;  // Kind::Refused
    };
    // What read_body found: the body, a refusal to send (the connection ends
    // after it, as the body stays unread), or a stall that ends the
    // connection at once.
    struct BodyRead {
        enum class Kind { Read, Refused, Stalled };
        Kind kind = Kind::Read;
        HttpResponse refusal;  // Kind::Refused
    };

    // Between requests: waits for the first byte of the next one (false: none came).
    asio::awaitable<bool> rest() {
        beast::error_code ec;
        stream_.expires_after(limits_.keep_alive);
        const std::size_t n =
            co_await stream_.async_read_some(buffer_.prepare(4096), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return false;
        buffer_.commit(n);
        co_return true;
    }

    // Reads the request line and header fields.
    asio::awaitable<HeadRead> read_head(Exchange& exchange) {
        beast::error_code ec;
        stream_.expires_after(limits_.header);
        co_await http::async_read_header(stream_, buffer_, exchange.parser, asio::redirect_error(asio::use_awaitable, ec));
        if (ec && ends_quietly(ec)) co_return HeadRead{HeadRead::Kind::EndQuietly, {}};
        if (ec) co_return HeadRead{HeadRead::Kind::Refused, "Bad Request: " + ec.message()};
        if (auto refusal = framing_refusal(exchange.parser)) co_return HeadRead{HeadRead::Kind::Refused, std::move(*refusal)};
        // A handler takes the time it needs; the WebSocket layer keeps its own times.
        stream_.expires_never();
        exchange.request = to_request(exchange.parser.get());
        exchange.head = exchange.request.method == "HEAD";
        exchange.body_pending = !exchange.parser.is_done();
        co_return HeadRead{};
    }

    // A refusal after which the connection cannot go on: what follows the
    // header is never read as a request.
    asio::awaitable<void> refuse_and_close(std::string text) {
        HttpResponse bad = text_reply(400, std::move(text));
        if (co_await write_reply(bad, false, false, 11)) co_await linger_close();
    }

    // Reads the body of a request that passed the token check.
    asio::awaitable<BodyRead> read_body(Exchange& exchange) {
        auto refused = [](HttpResponse reply) { return BodyRead{BodyRead::Kind::Refused, std::move(reply)}; };
        auto& parser = exchange.parser;
        if (auto length = parser.content_length(); length && *length > limits_.body_bytes)
            co_return refused(text_reply(413, "Failed to buffer the request body: length limit exceeded"));
        beast::error_code ec;
        auto token = asio::redirect_error(asio::use_awaitable, ec);
        if (expects_continue(exchange.request)) {
            http::response<http::empty_body> go_on{http::status::continue_, parser.get().version()};
            stream_.expires_after(limits_.progress);
            co_await http::async_write(stream_, go_on, token);
            if (ec) co_return BodyRead{BodyRead::Kind::Stalled, {}};
        }
        parser.body_limit(limits_.body_bytes);
        // Each read must bring some of the body within its time.
        while (!ec && !parser.is_done()) {
            stream_.expires_after(limits_.progress);
            co_await http::async_read_some(stream_, buffer_, parser, token);
        }
        stream_.expires_never();
        if (ec == beast::error::timeout) co_return BodyRead{BodyRead::Kind::Stalled, {}};
        if (ec == http::error::body_limit)
            co_return refused(text_reply(413, "Failed to buffer the request body: length limit exceeded"));
        if (ec) co_return refused(text_reply(400, "Failed to buffer the request body: " + ec.message()));
        exchange.body_pending = false;
        exchange.request.body = std::move(parser.get().body());
        co_return BodyRead{};
    }

    // Route, token, handler: sets the exchange's reply, or hands the
    // connection away (upgraded to a WebSocket, or ended by a stalled body).
    asio::awaitable<Handed> dispatch(Exchange& exchange) {
        const Router& router = server_.router;
        HttpRequest& request = exchange.request;
        RouteDecision decision = router.decide(request.method, request.path);
        if (decision.kind == RouteDecision::Kind::Fallback) {
            exchange.reply = co_await serve_static(server_.runtime, router.web_dist(), request);
            co_return Handed::Reply;
        }
        if (decision.kind == RouteDecision::Kind::MethodNotAllowed) {
            exchange.reply = status_reply(405);
            exchange.reply.headers.emplace_back("Allow", decision.allow);
            co_return Handed::Reply;
        }
        if (auto refused = auth_middleware(router.state(), request.query)) {
            exchange.reply = std::move(*refused);
            co_return Handed::Reply;
        }
        const Route& route = *decision.route;
        if (route.websocket) {
            if (auto refused = ws_handshake_refusal(request)) {
                exchange.reply = std::move(*refused);
                co_return Handed::Reply;
            }
            if (exchange.body_pending) {
                exchange.reply =
                    text_reply(426, "WebSocket request couldn't be upgraded since no upgrade state was present");
                co_return Handed::Reply;
            }
            auto upgrade = exchange.parser.release();
            AppState state = router.state();
            co_await upgrade_and_serve(std::move(stream_), std::move(upgrade), std::move(state), server_.runtime,
                                       limits_);
            co_return Handed::Away;
        }
        if (exchange.body_pending) {
            BodyRead body = co_await read_body(exchange);
            if (body.kind == BodyRead::Kind::Stalled) co_return Handed::Away;
            if (body.kind == BodyRead::Kind::Refused) {
                exchange.reply = std::move(body.refusal);
                co_return Handed::Reply;
            }
        }
        request.path_params = std::move(decision.params);
        exchange.reply = co_await handle(route, std::move(request));
        co_return Handed::Reply;
    }

    // Runs the route's handler while watching the connection: a client that
    // closes it meanwhile is gone, and the handler's work may stop.
    asio::awaitable<HttpResponse> handle(const Route& route, HttpRequest request) {
        auto gone = std::make_shared<std::atomic<bool>>(false);
        auto watch_ended = std::make_shared<Notifier>();
        watching_ = true;
        asio::co_spawn(stream_.get_executor(), watch_for_departure(gone, watch_ended), asio::detached);
        ServiceContext context{&server_.router.state(), &server_.runtime, gone};
        HttpResponse reply;
        try {
            reply = co_await route.handler(context, std::move(request));
        } catch (const std::exception& e) {
            QS_LOG(Warn, "server::service", "handler failed", {"error", e.what()});
            reply = text_reply(500, e.what());
        }
        // The watch may not have begun yet (a handler that never waited):
        // then it sees this and reads nothing.
        watching_ = false;
        beast::error_code ignored;
        stream_.socket().cancel(ignored);
        co_await watch_ended->wait();
        co_return reply;
    }

    // Reads what the client sends while its request is handled: the end of
    // the connection marks it gone; a request sent ahead is kept for later.
    asio::awaitable<void> watch_for_departure(std::shared_ptr<std::atomic<bool>> gone,
                                              std::shared_ptr<Notifier> ended) {
        beast::error_code ec;
        while (watching_ && buffer_.size() < kPipelinedLimit) {
            const std::size_t n =
                co_await stream_.async_read_some(buffer_.prepare(4096), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                if (ec != asio::error::operation_aborted) gone->store(true, std::memory_order_relaxed);
                break;
            }
            buffer_.commit(n);
        }
        ended->notify();
    }

    asio::awaitable<bool> respond(Exchange& exchange, bool keep_alive) {
        co_return co_await write_reply(exchange.reply, exchange.head, keep_alive, exchange.parser.get().version());
    }

    // Writes a reply; false when the connection must end (a write failed, or a
    // streamed body ended before its announced length).
    asio::awaitable<bool> write_reply(HttpResponse& reply, bool head, bool keep_alive, unsigned version) {
        beast::error_code ec;
        http::response<http::empty_body> header;
        header.version(version);
        header.result(reply.status);
        header.keep_alive(keep_alive);
        if (reply.content_type) header.set(http::field::content_type, *reply.content_type);
        for (auto& [k, v] : reply.headers) header.insert(k, v);
        // A body of unknown length is chunked; HTTP/1.0 has no chunks, so
        // there the end of the connection ends it.
        const bool unframed = reply.stream && !reply.stream_length;
        const bool chunked = unframed && version >= 11;
        if (unframed && !chunked) header.keep_alive(false);
        if (chunked) {
            header.chunked(true);
        } else if (!unframed) {
            const std::uint64_t length = reply.stream ? *reply.stream_length : reply.body.size();
            // A 204 carries no length at all.
            if (reply.status != 204 && reply.status != 304) header.content_length(length);
        }
        http::response_serializer<http::empty_body> serializer(header);
        {
            stream_.expires_never();
            ProgressWatch watch(stream_, limits_.progress);
            co_await http::async_write_header(stream_, serializer, asio::redirect_error(asio::use_awaitable, ec));
        }
        if (ec) co_return false;
        if (head) co_return !(unframed && !chunked);
        if (!reply.stream) co_return co_await write_all(stream_, asio::buffer(reply.body), limits_.progress);
        std::uint64_t sent = 0;
        while (true) {
            // The source may wait long for its next piece (an export's events):
            // only the writes themselves are timed.
            stream_.expires_never();
            std::optional<std::string> chunk;
            try {
                chunk = co_await reply.stream();
            } catch (const std::exception& e) {
                // The body is cut short: the client sees no proper end.
                QS_LOG(Debug, "server::service", "reply body failed", {"error", e.what()});
                co_return false;
            }
            if (!chunk) break;
            if (chunk->empty()) continue;
            // Named before co_await (g++ 12; see the guide).
            bool written = false;
            if (chunked) {
                const auto framed = http::make_chunk(asio::buffer(*chunk));
                written = co_await write_all(stream_, framed, limits_.progress);
            } else {
                written = co_await write_all(stream_, asio::buffer(*chunk), limits_.progress);
            }
            if (!written) co_return false;
            sent += chunk->size();
        }
        if (chunked) {
            const auto last = http::make_chunk_last();
            co_return co_await write_all(stream_, last, limits_.progress);
        }
        if (unframed) co_return false;  // the body ends with the connection
        co_return sent == *reply.stream_length;
    }

    // After a reply to a request whose body was left unread: stop sending and
    // read what the client still sends for a while, so that it sees the reply
    // instead of a reset connection.
    asio::awaitable<void> linger_close() {
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        stream_.expires_after(kDrainTime);
        std::size_t drained = 0;
        char buf[16384];
        while (drained < kDrainLimit) {
            std::size_t n =
                co_await stream_.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
            drained += n;
        }
        stream_.socket().close(ec);
    }

    void close() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.socket().close(ignored);
    }

    HttpServer::Impl& server_;
    const ConnectionLimits& limits_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    bool watching_ = false;  // both the watch and the handler's caller run on the connection's strand
};

// Failures of accept that belong to the client being accepted (it left, or
// its network failed, which Linux reports through accept): the next client
// is taken at once. Any other says something about this process or the
// system (out of descriptors, buffers or memory, or what is not foreseen)
// and retrying at once would only spin.
bool clients_own_failure(const beast::error_code& ec) {
    if (ec.category() != asio::error::get_system_category()) return false;
    switch (ec.value()) {
        case ECONNABORTED:
        case EINTR:
        case EPERM:
        case EPROTO:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETDOWN:
        case ENETUNREACH:
            return true;
        default:
            return false;
    }
}

// Takes connections as they come: each is accepted at once while the
// listener has one waiting, then the loop waits until it has another.
asio::awaitable<void> accept_loop(HttpServer::Impl& server) {
    beast::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    server.acceptor.non_blocking(true, ec);
    asio::steady_timer pause(server.acceptor.get_executor());
    std::chrono::milliseconds next_pause = server.limits.first_accept_pause;
    // From the first failure until every waiting client has been taken: one
    // warning for the whole spell, however often accept fails within it.
    bool pausing = false;
    while (server.acceptor.is_open()) {
        tcp::socket socket = server.acceptor.accept(asio::make_strand(server.runtime.io()), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            pausing = false;
            co_await server.acceptor.async_wait(tcp::acceptor::wait_read, token);
            if (ec == asio::error::operation_aborted) break;
            continue;
        }
        if (!server.acceptor.is_open()) break;
        if (ec && clients_own_failure(ec)) continue;
        if (ec) {
            if (!pausing) QS_LOG(Warn, "server::service", "accept failed - pausing new connections", {"error", ec.message()});
            pausing = true;
            pause.expires_after(next_pause);
            co_await pause.async_wait(token);
            next_pause = std::min(next_pause * 2, server.limits.longest_accept_pause);
            continue;
        }
        next_pause = server.limits.first_accept_pause;
        // A reply goes out as header then body: without this the body waits
        // for the client's delayed acknowledgement (about 40 ms).
        socket.set_option(tcp::no_delay(true), ec);
        auto executor = socket.get_executor();
        asio::co_spawn(
            executor,
            [&server, s = std::move(socket)]() mutable -> asio::awaitable<void> {
                try {
                    Connection connection(server, std::move(s));
                    co_await connection.serve();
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

support::Result<std::unique_ptr<HttpServer>> HttpServer::bind(Runtime& runtime, Router router, std::uint16_t port,
                                                              ConnectionLimits limits) {
    tcp::acceptor acceptor(asio::make_strand(runtime.io()));
    beast::error_code ec;
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(ec.message());
    auto impl = std::unique_ptr<Impl>(new Impl{runtime, std::move(router), std::move(acceptor), limits});
    return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

std::uint16_t HttpServer::port() const {
    beast::error_code ec;
    return impl_->acceptor.local_endpoint(ec).port();
}

void HttpServer::start() {
    asio::co_spawn(impl_->acceptor.get_executor(), accept_loop(*impl_), asio::detached);
}

}  // namespace server

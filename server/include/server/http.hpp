#pragma once
// Requests and replies as the handlers see them, free of the HTTP library:
// handlers are coroutines from an HttpRequest to an HttpResponse, and the
// server (service/http_server.cpp) does the wire work.

#include <utility>  // before Asio: its headers use std::exchange
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace server {

class Runtime;
struct AppState;

struct HttpRequest {
    std::string method;  // "GET", "HEAD", "PUT", ...
    std::string target;  // as sent: path and query
    std::string path;    // the part before "?", still percent-encoded
    std::string query;   // the part after the first "?", empty when none
    std::vector<std::string> path_params;  // the raw {n} segments of the matched route
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // read only after the token check passed; at most the body limit (kBodyLimit unless set)

    // First header of that name (case-insensitive), or none.
    std::optional<std::string_view> header(std::string_view name) const;
};

inline constexpr std::size_t kBodyLimit = 2'097'152;

// A body produced piece by piece: each call gives the next chunk, none at the
// end. A call that raises ends the connection there, the body cut short.
using BodySource = std::function<boost::asio::awaitable<std::optional<std::string>>()>;

struct HttpResponse {
    unsigned status = 200;
    std::optional<std::string> content_type;  // none: no Content-Type header
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // When set, the body is streamed from it instead: with Content-Length when
    // `stream_length` is known, else chunked (server-sent events, long lists),
    // or to HTTP/1.0 ended by the end of the connection.
    BodySource stream;
    std::optional<std::uint64_t> stream_length;
};

// Plain text, "text/plain; charset=utf-8" (how handlers report errors);
// bytes that are not UTF-8 are shown as U+FFFD.
HttpResponse text_reply(unsigned status, std::string text);
// "application/json".
HttpResponse json_reply(unsigned status, std::string json);
// No body and no content type (401 of the token check, 204).
HttpResponse status_reply(unsigned status);

// Set when the client of a request has closed its connection while the
// request is handled: work done only for its reply may stop.
using ClientGone = std::shared_ptr<const std::atomic<bool>>;

// What every handler is given besides its request.
struct ServiceContext {
    const AppState* state = nullptr;
    Runtime* runtime = nullptr;
    ClientGone client_gone;  // none: the client is taken to stay
};

using Handler = boost::asio::awaitable<HttpResponse> (*)(ServiceContext context, HttpRequest request);

}  // namespace server

#pragma once
// The route table of the project server, the token check in front of it and
// the choice between a route, a 405 and the static front end.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/app_state.hpp"
#include "server/http.hpp"

namespace server {

struct Route {
    std::string_view method;  // "GET" routes answer HEAD too
    std::string_view path;    // exact; "{n}" matches one non-empty segment
    Handler handler;          // null for the WebSocket route
    bool websocket = false;
};

// The fifteen routes, in registration order.
std::span<const Route> route_table();

struct RouteDecision {
    enum class Kind { Route, MethodNotAllowed, Fallback };
    Kind kind = Kind::Fallback;
    const Route* route = nullptr;
    std::vector<std::string> params;  // raw {n} segments
    std::string allow;                // for MethodNotAllowed: "GET,HEAD,PUT"
};

class Router {
public:
    Router(AppState state, std::filesystem::path web_dist);

    RouteDecision decide(std::string_view method, std::string_view path) const;
    const AppState& state() const { return state_; }
    const std::filesystem::path& web_dist() const { return web_dist_; }

private:
    AppState state_;
    std::filesystem::path web_dist_;
};

// The token check: none when the request may pass, else the reply (401 with
// an empty body; 400 when the query names the token twice). Compares in
// constant time for tokens of equal length.
std::optional<HttpResponse> auth_middleware(const AppState& state, std::string_view query);

// The handshake checks of GET /ws before the upgrade; none when it may upgrade.
std::optional<HttpResponse> ws_handshake_refusal(const HttpRequest& request);

}  // namespace server

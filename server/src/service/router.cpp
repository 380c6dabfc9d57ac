/*
 * Picks a handler for a method and path by scanning the route table in order: the first entry
 * whose pattern matches the path and whose method answers wins, and it carries the {n} segments as
 * params. A path that some entries match, but none by method, gives MethodNotAllowed with an Allow
 * list; a path that no entry matches gives Fallback. Also checks the token query, and the headers
 * of a WebSocket upgrade, before either is accepted.
 */
#include "server/router.hpp"

#include <array>

#include <fmt/format.h>

#include "server/extract.hpp"
#include "server/handlers.hpp"

namespace server {
namespace {

// Order decides. GET /file and PUT /file share a path, so a DELETE /file passes both and yields
// Allow "GET,HEAD,PUT".
const std::array<Route, 16> kRoutes = {{
    {"GET", "/ws", nullptr, true},
    {"GET", "/ls", ls_handler},
    {"GET", "/file", get_file_handler},
    {"PUT", "/file", put_file_handler},
    {"POST", "/new-file", new_file_handler},
    {"POST", "/new-dir", new_dir_handler},
    {"GET", "/config", config_handler},
    {"GET", "/frame/{n}", frame_handler},
    {"GET", "/frames", frames_handler},
    {"GET", "/tree/{n}", tree_handler},
    {"GET", "/trees", trees_handler},
    {"GET", "/node-bounds", node_bounds_handler},
    {"POST", "/export-video", export_video_handler},
    {"POST", "/export-seq-video", export_seq_video_handler},
    {"POST", "/export-player", export_player_handler},
    {"POST", "/export-pdf", export_pdf_handler},
}};

// Matches `path` against a pattern segment by segment; fills the {n} segments.
bool match_path(std::string_view pattern, std::string_view path, std::vector<std::string>& params) {
    // Cleared first because decide reuses one vector for every route, and a pattern that failed
    // late may already have pushed segments.
    params.clear();
    while (true) {
        // Both must run out together: "/ls/" against "/ls" leaves path "/" after the last segment,
        // and so fails.
        if (pattern.empty() || path.empty()) return pattern.empty() && path.empty();
        if (pattern.front() != '/' || path.front() != '/') return false;
        pattern.remove_prefix(1);
        path.remove_prefix(1);
        std::size_t pe = pattern.find('/');
        std::size_t se = path.find('/');
        std::string_view pseg = pattern.substr(0, pe), sseg = path.substr(0, se);
        // A braced name of at least one character takes any non-empty segment as it stands:
        // "/frame/12" gives params {"12"}, while "/frame/" fails just below.
        if (pseg.size() > 2 && pseg.front() == '{' && pseg.back() == '}') {
            if (sseg.empty()) return false;
            params.emplace_back(sseg);
        } else if (pseg != sseg) {
            return false;
        }
        pattern.remove_prefix(pseg.size());
        path.remove_prefix(sseg.size());
    }
}

bool answers(const Route& route, std::string_view method) {
    // A GET route also answers HEAD.
    return route.method == method || (method == "HEAD" && route.method == "GET");
}

}  // namespace

std::span<const Route> route_table() { return kRoutes; }

Router::Router(AppState state, std::filesystem::path web_dist) : state_(std::move(state)), web_dist_(std::move(web_dist)) {}

RouteDecision Router::decide(std::string_view method, std::string_view path) const {
    RouteDecision decision;
    std::vector<std::string> params;
    bool path_known = false;
    for (const Route& route : kRoutes) {
        if (!match_path(route.path, path, params)) continue;
        path_known = true;
        if (answers(route, method)) {
            decision.kind = RouteDecision::Kind::Route;
            decision.route = &route;
            decision.params = std::move(params);
            return decision;
        }
        // Allow lists the methods of every matched entry seen so far, each GET followed by HEAD;
        // it is dropped if a later entry answers.
        if (!decision.allow.empty()) decision.allow += ',';
        decision.allow += route.method;
        if (route.method == "GET") decision.allow += ",HEAD";
    }
    decision.kind = path_known ? RouteDecision::Kind::MethodNotAllowed : RouteDecision::Kind::Fallback;
    return decision;
}

std::optional<HttpResponse> auth_middleware(const AppState& state, std::string_view query) {
    static constexpr QueryField kTokenQuery[] = {{"token", QueryType::Text, false}};
    auto read = read_query(query, kTokenQuery);
    // A malformed query is a 400; a missing token is a 401, the same as a wrong one.
    if (!read) return text_reply(400, fmt::format("Failed to deserialize query string: {}", read.error()));
    const auto* given = std::get_if<std::string>(&(*read)[0]);
    if (given == nullptr) return status_reply(401);
    const std::string& expected = *state.token;
    // No early exit on the first differing byte: the time taken tells nothing about the token.
    unsigned char diff = given->size() == expected.size() ? 0 : 1;
    // Only the shared length is compared; a length mismatch has already set diff, so a prefix of
    // the token is refused.
    const std::size_t n = std::min(given->size(), expected.size());
    for (std::size_t i = 0; i < n; ++i)
        diff |= static_cast<unsigned char>((*given)[i] ^ expected[i]);
    if (diff != 0) return status_reply(401);
    return std::nullopt;
}

namespace {

// Whether a comma-separated header value holds `token` (case-insensitive).
bool header_has_token(std::optional<std::string_view> value, std::string_view token) {
    // Items are trimmed of spaces and tabs and lowercased before comparing, so `token` must be
    // lowercase: "keep-alive, Upgrade" holds "upgrade".
    if (!value) return false;
    std::string_view rest = *value;
    while (!rest.empty()) {
        std::size_t comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (item.size() == token.size()) {
            bool same = true;
            for (std::size_t i = 0; i < item.size() && same; ++i)
                same = std::tolower(static_cast<unsigned char>(item[i])) == token[i];
            if (same) return true;
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return false;
}

}  // namespace

std::optional<HttpResponse> ws_handshake_refusal(const HttpRequest& request) {
    // The checks run in this order, and the first that fails gives the reply; none failing means
    // the upgrade may go on.
    if (request.method != "GET") return text_reply(405, "Request method must be `GET`");
    if (!header_has_token(request.header("connection"), "upgrade"))
        return text_reply(400, "Connection header did not include 'upgrade'");
    if (!header_has_token(request.header("upgrade"), "websocket"))
        return text_reply(400, "`Upgrade` header did not include 'websocket'");
    if (!request.header("sec-websocket-key")) return text_reply(400, "`Sec-WebSocket-Key` header missing");
    auto version = request.header("sec-websocket-version");
    // The version must be exactly "13"; a list such as "13, 8" is refused.
    if (!version || *version != "13") return text_reply(400, "`Sec-WebSocket-Version` header did not include '13'");
    return std::nullopt;
}

}  // namespace server

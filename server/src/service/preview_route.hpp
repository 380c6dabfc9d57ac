#pragma once
// The steps the preview routes share (GET /frame/{n}, /frames, /tree/{n},
// /trees and /node-bounds): read the path and the query, take the current
// animation (404 "no animation"), run the route's job on the render pool and
// word its outcome (a panic: a WARN line and a 500). A route is a type that
// meets PreviewRoute below.
//
// A job begins and ends its render job itself (server/render_job.hpp). A list
// route (serve_list) has the same fields, and instead of the job and reply
//   static std::expected<ListJob, HttpResponse> job(const PreviewRequest&, SharedAnimation);
//   static HttpResponse failed(const PreviewRequest&, std::string&& error);  // logs and words a part's error

#include <atomic>
#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "server/app_state.hpp"
#include "server/extract.hpp"
#include "server/handlers.hpp"
#include "server/lock_animation.hpp"
#include "server/runtime.hpp"
#include "list_stream.hpp"
#include "support/log.hpp"

namespace server {

struct PreviewRequest {
    std::uint32_t frame = 0;  // the path's {n}, on the routes that have one
    std::vector<QueryValue> query;
};

// The job a route makes, called on the render pool with the flag set when
// the client has gone, and what it returns.
template <class Route>
using PreviewJob =
    typename decltype(Route::job(std::declval<const PreviewRequest&>(), std::declval<SharedAnimation>()))::value_type;
template <class Route>
using PreviewResult = std::invoke_result_t<const PreviewJob<Route>&, const std::atomic<bool>&>;

template <class Route>
concept PreviewRoute = requires(const PreviewRequest& request, SharedAnimation animation) {
    // Reads {n} first.
    requires std::same_as<std::remove_cv_t<decltype(Route::kFrameInPath)>, bool>;
    std::span<const QueryField>(Route::kFields);
    // The WARN line, before the panic's description, and the 500's text after a panic.
    std::string_view(Route::kPanicLog);
    std::string_view(Route::kFailure);
    { Route::job(request, std::move(animation)) } -> std::same_as<std::expected<PreviewJob<Route>, HttpResponse>>;
    { Route::reply(request, std::declval<PreviewResult<Route>>()) } -> std::same_as<HttpResponse>;
};

// The route's path and query read, the current animation taken and the
// route's job made; or the reply that refuses the request.
template <class Route>
auto preview_job(const ServiceContext& context, const HttpRequest& request, PreviewRequest& preview)
    -> decltype(Route::job(preview, SharedAnimation())) {
    if constexpr (Route::kFrameInPath) {
        auto n = extract_path_u32(request);
        if (!n) return std::unexpected(std::move(n.error()));
        preview.frame = *n;
    }
    auto query = extract_query(request, Route::kFields);
    if (!query) return std::unexpected(std::move(query.error()));
    preview.query = std::move(*query);
    auto animation = lock_animation(*context.state);
    if (!animation) return std::unexpected(text_reply(404, "no animation"));
    return Route::job(preview, std::move(*animation));
}

template <PreviewRoute Route>
HandlerResult serve_preview(ServiceContext context, HttpRequest request) {
    PreviewRequest preview;
    auto made = preview_job<Route>(context, request, preview);
    if (!made) co_return std::move(made.error());

    // Named before co_await (g++ 12; see the guide).
    static const std::atomic<bool> stays{false};
    auto job = [job = std::move(*made), gone = context.client_gone] { return job(gone ? *gone : stays); };
    auto outcome = co_await context.runtime->render_job(std::move(job));
    if (context.client_gone && context.client_gone->load(std::memory_order_relaxed)) {
        QS_LOG(Debug, "server::service", "client gone - preview stopped");
        co_return status_reply(503);
    }
    if (auto* panic = std::get_if<JobPanic>(&outcome)) {
        QS_LOG(Warn, "server::service", support::MessageText().own(Route::kPanicLog).outside(panic->describe()));
        co_return text_reply(500, std::string(Route::kFailure));
    }
    co_return Route::reply(preview, std::move(std::get<0>(outcome)));
}

// Raised by a list reply's body source when the list fails after its first
// bytes have gone: the connection ends with the body cut short.
struct ListCutShort : std::runtime_error {
    ListCutShort() : std::runtime_error("the list failed after its reply began") {}
};

// The piece a list step gives; none when the list failed there (logged, and
// worded in `failure`).
template <class Route>
ListPiece* list_piece(const PreviewRequest& preview, ListStream::Step& step, std::optional<HttpResponse>& failure) {
    if (auto* panic = std::get_if<JobPanic>(&step)) {
        QS_LOG(Warn, "server::service", support::MessageText().own(Route::kPanicLog).outside(panic->describe()));
        failure = text_reply(500, std::string(Route::kFailure));
        return nullptr;
    }
    auto& piece = std::get<ListPiece>(step);
    if (piece.error) {
        failure = Route::failed(preview, std::move(*piece.error));
        return nullptr;
    }
    if (piece.cut) {
        failure = text_reply(500, std::string(Route::kFailure));
        return nullptr;
    }
    return &piece;
}

// A list reply past its held start, as the connection sends it.
struct ListSending {
    std::shared_ptr<ListReader> reader;
    PreviewRequest preview;
    std::string held;  // the start, until it is sent
    bool ended = false;
};

// The next chunk of a list reply: its held start, then the list's pieces up
// to its "]"; none after that.
template <class Route>
boost::asio::awaitable<std::optional<std::string>> send_list(std::shared_ptr<ListSending> sending) {
    ListSending& s = *sending;
    if (!s.held.empty()) co_return std::exchange(s.held, std::string());
    if (s.ended) co_return std::nullopt;
    // Named before co_await (g++ 12; see the guide).
    auto next = (*s.reader)->next(kListPieceBytes);
    auto step = co_await std::move(next);
    std::optional<HttpResponse> unsent;  // the headers have gone: only its log stays
    ListPiece* piece = list_piece<Route>(s.preview, step, unsent);
    if (!piece) throw ListCutShort();
    s.ended = piece->end;
    co_return std::move(piece->bytes);
}

// A list route: "[" item "," item ... "]", its parts made on the render pool
// (ListStream). While the reply is at most kHeldListBytes it is held, so a
// short list is answered as one body, a failure as its status and a client
// that has gone with 503; past that every frame is evaluated (the list's
// check) before the status, so that a failure of evaluation is still a
// status, and the reply is sent as it is made, chunked: a failure after that
// (while drawing: an error or a panic, logged as before) cuts it short.
template <class Route>
HandlerResult serve_list(ServiceContext context, HttpRequest request) {
    PreviewRequest preview;
    auto made = preview_job<Route>(context, request, preview);
    if (!made) co_return std::move(made.error());

    auto strand = co_await boost::asio::this_coro::executor;
    auto reader = std::make_shared<ListReader>(
        std::make_shared<ListStream>(*context.runtime, strand, std::move(*made), context.client_gone));
    std::string held;
    std::optional<HttpResponse> failure;
    while (true) {
        // Named before co_await (g++ 12; see the guide).
        auto next = (*reader)->next(kListPieceBytes);
        auto step = co_await std::move(next);
        if (context.client_gone && context.client_gone->load(std::memory_order_relaxed)) {
            QS_LOG(Debug, "server::service", "client gone - preview stopped");
            co_return status_reply(503);
        }
        ListPiece* piece = list_piece<Route>(preview, step, failure);
        if (!piece) co_return std::move(*failure);
        held += piece->bytes;
        if (piece->end) co_return json_reply(200, std::move(held));
        if (held.size() > kHeldListBytes) break;
    }

    // Every frame evaluated before the status goes: a list that would fail
    // on evaluation fails with its status, as a short one does.
    auto checking = (*reader)->check();  // named before co_await (g++ 12; see the guide)
    auto checked = co_await std::move(checking);
    if (context.client_gone && context.client_gone->load(std::memory_order_relaxed)) {
        QS_LOG(Debug, "server::service", "client gone - preview stopped");
        co_return status_reply(503);
    }
    if (auto* panic = std::get_if<JobPanic>(&checked)) {
        QS_LOG(Warn, "server::service", support::MessageText().own(Route::kPanicLog).outside(panic->describe()));
        co_return text_reply(500, std::string(Route::kFailure));
    }
    if (auto& error = std::get<0>(checked)) co_return Route::failed(preview, std::move(*error));

    // Past the held length: the start held so far, then the list's pieces.
    auto sending = std::make_shared<ListSending>(
        ListSending{.reader = std::move(reader), .preview = std::move(preview), .held = std::move(held)});
    HttpResponse reply = json_reply(200, std::string());
    reply.stream = [sending] { return send_list<Route>(sending); };
    co_return reply;
}

}  // namespace server

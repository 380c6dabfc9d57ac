#pragma once
// The steps the preview routes share (GET /frame/{n}, /frames, /tree/{n},
// /trees and /node-bounds): read the path and the query, take the current
// animation (404 "no animation"), run the route's job on the render pool and
// word its outcome (a panic: a WARN line and a 500). A route is a type that
// meets PreviewRoute below.

#include <atomic>
#include <concepts>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "renderer_core/glyph_cache.hpp"
#include "server/app_state.hpp"
#include "server/extract.hpp"
#include "server/handlers.hpp"
#include "server/lock_animation.hpp"
#include "server/runtime.hpp"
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
    // Prunes the glyph cache after the job, whatever its end.
    requires std::same_as<std::remove_cv_t<decltype(Route::kPruneGlyphs)>, bool>;
    { Route::job(request, std::move(animation)) } -> std::same_as<std::expected<PreviewJob<Route>, HttpResponse>>;
    { Route::reply(request, std::declval<PreviewResult<Route>>()) } -> std::same_as<HttpResponse>;
};

template <PreviewRoute Route>
HandlerResult serve_preview(ServiceContext context, HttpRequest request) {
    PreviewRequest preview;
    if constexpr (Route::kFrameInPath) {
        auto n = extract_path_u32(request);
        if (!n) co_return std::move(n.error());
        preview.frame = *n;
    }
    auto query = extract_query(request, Route::kFields);
    if (!query) co_return std::move(query.error());
    preview.query = std::move(*query);
    auto animation = lock_animation(*context.state);
    if (!animation) co_return text_reply(404, "no animation");
    auto made = Route::job(preview, std::move(*animation));
    if (!made) co_return std::move(made.error());

    // Named before co_await (g++ 12; see the guide).
    static const std::atomic<bool> stays{false};
    auto job = [job = std::move(*made), gone = context.client_gone] { return job(gone ? *gone : stays); };
    auto outcome = co_await context.runtime->render_job(std::move(job));
    if constexpr (Route::kPruneGlyphs) renderer_core::prune_glyph_cache();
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

}  // namespace server

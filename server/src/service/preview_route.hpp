#pragma once
// The steps the preview routes share (GET /frame/{n}, /frames, /tree/{n},
// /trees and /node-bounds): read the path and the query, take the current
// animation (404 "no animation"), run the route's job on the render pool and
// word its outcome (a panic: a WARN line and a 500).
//
// A route is a type with
//   static constexpr bool kFrameInPath;          // reads {n} first
//   static constexpr QueryField kFields[];
//   static constexpr std::string_view kPanicLog;  // the WARN line, before the panic's description
//   static constexpr std::string_view kFailure;   // the 500's text after a panic
//   static constexpr bool kPruneGlyphs;            // prunes the glyph cache after the job, whatever its end
//   static std::expected<Job, HttpResponse> job(const PreviewRequest&, SharedAnimation);
//   static HttpResponse reply(const PreviewRequest&, Result&&);
// where Job is called on the render pool with the flag set when the client
// has gone, and Result is what it returns.

#include <atomic>
#include <cstdint>
#include <expected>
#include <string>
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

template <class Route>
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

    // Named before it is awaited: g++ 12 destroys the temporaries of a
    // co_await expression twice.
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

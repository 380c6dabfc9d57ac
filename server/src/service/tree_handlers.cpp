// GET /tree/{n}, GET /trees and GET /node-bounds.
#include <fmt/format.h>

#include "query_values.hpp"
#include "renderer_core/glyph_cache.hpp"
#include "server/extract.hpp"
#include "server/frame_jobs.hpp"
#include "server/handlers.hpp"
#include "server/lock_animation.hpp"
#include "server/runtime.hpp"
#include "server/tree_jobs.hpp"
#include "support/log.hpp"

// Jobs are named before they are awaited: g++ 12 destroys the temporaries of
// a co_await expression twice.

namespace server {
namespace {

constexpr QueryField kTreeFields[] = {{"scene", QueryType::U32}};
constexpr QueryField kTreesFields[] = {
    {"from", QueryType::U32, true}, {"to", QueryType::U32, true}, {"scene", QueryType::U32}};
constexpr QueryField kNodeBoundsFields[] = {{"frame", QueryType::U32}, {"scene", QueryType::U32}};

}  // namespace

// Evaluation runs on the blocking pool, never on an I/O thread, so a heavy
// frame cannot stall other connections.
HandlerResult tree_handler(ServiceContext context, HttpRequest request) {
    auto n = extract_path_u32(request);
    if (!n) co_return std::move(n.error());
    auto query = extract_query(request, kTreeFields);
    if (!query) co_return std::move(query.error());
    auto animation = lock_animation(*context.state);
    if (!animation) co_return text_reply(404, "no animation");
    const engine::SceneSelector selector = make_selector(query_u32((*query)[0]));

    auto job = [animation = std::move(*animation), frame = *n, selector] {
        return tree_json_job(*animation, frame, selector);
    };
    auto outcome = co_await context.runtime->blocking(std::move(job));
    if (auto* panic = std::get_if<JobPanic>(&outcome)) {
        QS_LOG(Warn, "server::service", support::format_message("tree_handler panicked: {}", panic->describe()));
        co_return text_reply(500, "build failed");
    }
    auto& json = std::get<0>(outcome);
    if (!json) {
        QS_LOG(Warn, "server::service", "build_scene failed in tree_handler", {"frame", *n}, {"error", json.error()});
        co_return text_reply(500, std::move(json.error()));
    }
    co_return json_reply(200, std::move(*json));
}

HandlerResult trees_handler(ServiceContext context, HttpRequest request) {
    auto query = extract_query(request, kTreesFields);
    if (!query) co_return std::move(query.error());
    auto animation = lock_animation(*context.state);
    if (!animation) co_return text_reply(404, "no animation");
    const std::uint32_t from = *query_u32((*query)[0]);
    const std::uint32_t to = *query_u32((*query)[1]);
    if (auto range = check_frame_range(from, to); !range) co_return text_reply(400, std::move(range.error()));
    const engine::SceneSelector selector = make_selector(query_u32((*query)[2]));

    auto job = [animation = std::move(*animation), from, to, selector] {
        return build_trees_job(*animation, from, to, selector);
    };
    auto outcome = co_await context.runtime->blocking(std::move(job));
    renderer_core::prune_glyph_cache();
    if (auto* panic = std::get_if<JobPanic>(&outcome)) {
        QS_LOG(Warn, "server::service", support::format_message("trees_handler panicked: {}", panic->describe()));
        co_return text_reply(500, "build failed");
    }
    auto& json = std::get<0>(outcome);
    if (!json) {
        QS_LOG(Warn, "server::service", "build_scene failed in trees_handler", {"from", from}, {"to", to},
               {"error", json.error()});
        co_return text_reply(500, std::move(json.error()));
    }
    co_return json_reply(200, std::move(*json));
}

HandlerResult node_bounds_handler(ServiceContext context, HttpRequest request) {
    auto query = extract_query(request, kNodeBoundsFields);
    if (!query) co_return std::move(query.error());
    auto animation = lock_animation(*context.state);
    if (!animation) co_return text_reply(404, "no animation");
    const std::uint32_t frame = query_u32((*query)[0]).value_or(0);
    const engine::SceneSelector selector = make_selector(query_u32((*query)[1]));

    auto job = [animation = std::move(*animation), frame, selector] {
        return node_bounds_json(*animation, frame, selector);
    };
    auto outcome = co_await context.runtime->blocking(std::move(job));
    if (auto* panic = std::get_if<JobPanic>(&outcome)) {
        QS_LOG(Warn, "server::service", support::format_message("node_bounds_handler panicked: {}", panic->describe()));
        co_return text_reply(500, "build failed");
    }
    co_return json_reply(200, std::move(std::get<0>(outcome)));
}

}  // namespace server

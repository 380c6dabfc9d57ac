// GET /frame/{n} and GET /frames.
#include <fmt/format.h>

#include "query_values.hpp"
#include "renderer_core/glyph_cache.hpp"
#include "server/extract.hpp"
#include "server/frame_jobs.hpp"
#include "server/handlers.hpp"
#include "server/lock_animation.hpp"
#include "server/runtime.hpp"
#include "support/log.hpp"

// Jobs are named before they are awaited: g++ 12 destroys the temporaries of
// a co_await expression twice.

namespace server {
namespace {

constexpr QueryField kFrameFields[] = {{"scale", QueryType::F32}, {"scene", QueryType::U32}};
constexpr QueryField kFramesFields[] = {
    {"from", QueryType::U32, true}, {"to", QueryType::U32, true}, {"scale", QueryType::F32}, {"scene", QueryType::U32}};

}  // namespace

HandlerResult frame_handler(ServiceContext context, HttpRequest request) {
    auto n = extract_path_u32(request);
    if (!n) co_return std::move(n.error());
    auto query = extract_query(request, kFrameFields);
    if (!query) co_return std::move(query.error());
    auto animation = lock_animation(*context.state);
    if (!animation) co_return text_reply(404, "no animation");
    const float scale = clamp_scale(query_f32_or((*query)[0], 1.0f));
    const engine::SceneSelector selector = make_selector(query_u32((*query)[1]));

    auto job = [animation = std::move(*animation), frame = *n, selector, scale] {
        return render_frame_job(*animation, frame, selector, scale);
    };
    auto outcome = co_await context.runtime->blocking(std::move(job));
    if (auto* panic = std::get_if<JobPanic>(&outcome)) {
        QS_LOG(Warn, "server::service", support::format_message("internal error: {}", panic->describe()));
        co_return text_reply(500, "render failed");
    }
    auto& png = std::get<0>(outcome);
    if (!png) {
        QS_LOG(Warn, "server::service", support::format_message("rending failed: {}", png.error()));
        co_return text_reply(500, "render failed");
    }
    HttpResponse reply;
    reply.content_type = "image/png";
    reply.body.assign(reinterpret_cast<const char*>(png->data()), png->size());
    co_return reply;
}

HandlerResult frames_handler(ServiceContext context, HttpRequest request) {
    auto query = extract_query(request, kFramesFields);
    if (!query) co_return std::move(query.error());
    auto animation = lock_animation(*context.state);
    if (!animation) co_return text_reply(404, "no animation");
    const std::uint32_t from = *query_u32((*query)[0]);
    const std::uint32_t to = *query_u32((*query)[1]);
    // The reply is built in memory: a range beyond any preview strip is refused.
    if (auto range = check_frame_range(from, to); !range) co_return text_reply(400, std::move(range.error()));
    const float scale = clamp_scale(query_f32_or((*query)[2], 1.0f));
    const engine::SceneSelector selector = make_selector(query_u32((*query)[3]));

    auto job = [animation = std::move(*animation), from, to, selector, scale] {
        return json_list(render_frames_job(*animation, from, to, selector, scale), write_frames_item);
    };
    auto outcome = co_await context.runtime->blocking(std::move(job));
    renderer_core::prune_glyph_cache();
    if (auto* panic = std::get_if<JobPanic>(&outcome)) {
        QS_LOG(Warn, "server::service", support::format_message("parallel frame render panicked: {}", panic->describe()));
        co_return text_reply(500, "render failed");
    }
    co_return json_reply(200, std::move(std::get<0>(outcome)));
}

}  // namespace server

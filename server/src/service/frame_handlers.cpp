// GET /frame/{n} and GET /frames.
#include <fmt/format.h>

#include "preview_route.hpp"
#include "query_values.hpp"
#include "server/frame_jobs.hpp"

namespace server {
namespace {

struct FrameRoute {
    static constexpr bool kFrameInPath = true;
    static constexpr QueryField kFields[] = {{"scale", QueryType::F32}, {"scene", QueryType::U32}};
    static constexpr std::string_view kPanicLog = "internal error: ";
    static constexpr std::string_view kFailure = "render failed";
    static constexpr bool kPruneGlyphs = false;

    static auto job(const PreviewRequest& r, SharedAnimation animation) {
        const float scale = clamp_scale(query_f32_or(r.query[0], 1.0f));
        const engine::SceneSelector selector = make_selector(query_u32(r.query[1]));
        auto job = [animation = std::move(animation), frame = r.frame, selector, scale](const std::atomic<bool>& stop) {
            return render_frame_job(*animation, frame, selector, scale, stop);
        };
        return std::expected<decltype(job), HttpResponse>(std::move(job));
    }

    static HttpResponse reply(const PreviewRequest&, support::Result<std::vector<std::uint8_t>>&& png) {
        if (!png) {
            QS_LOG(Warn, "server::service", support::format_message("rending failed: {}", png.error()));
            return text_reply(500, "render failed");
        }
        HttpResponse reply;
        reply.content_type = "image/png";
        reply.body.assign(reinterpret_cast<const char*>(png->data()), png->size());
        return reply;
    }
};

struct FramesRoute {
    static constexpr bool kFrameInPath = false;
    static constexpr QueryField kFields[] = {
        {"from", QueryType::U32, true}, {"to", QueryType::U32, true}, {"scale", QueryType::F32}, {"scene", QueryType::U32}};
    static constexpr std::string_view kPanicLog = "parallel frame render panicked: ";
    static constexpr std::string_view kFailure = "render failed";
    static constexpr bool kPruneGlyphs = true;

    static auto job(const PreviewRequest& r, SharedAnimation animation) {
        const std::uint32_t from = *query_u32(r.query[0]);
        const std::uint32_t to = *query_u32(r.query[1]);
        const float scale = clamp_scale(query_f32_or(r.query[2], 1.0f));
        const engine::SceneSelector selector = make_selector(query_u32(r.query[3]));
        auto job = [animation = std::move(animation), from, to, selector, scale](const std::atomic<bool>& stop) {
            return json_list(render_frames_job(*animation, from, to, selector, scale, stop), write_frames_item);
        };
        using Made = std::expected<decltype(job), HttpResponse>;
        // The reply is built in memory: a range beyond any preview strip is refused.
        if (auto range = check_frame_range(from, to); !range)
            return Made(std::unexpect, text_reply(400, std::move(range.error())));
        return Made(std::move(job));
    }

    static HttpResponse reply(const PreviewRequest&, std::string&& json) {
        return json_reply(200, std::move(json));
    }
};

}  // namespace

HandlerResult frame_handler(ServiceContext context, HttpRequest request) {
    return serve_preview<FrameRoute>(context, std::move(request));
}

HandlerResult frames_handler(ServiceContext context, HttpRequest request) {
    return serve_preview<FramesRoute>(context, std::move(request));
}

}  // namespace server

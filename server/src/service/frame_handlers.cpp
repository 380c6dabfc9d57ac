// GET /frame/{n} and GET /frames.
#include <fmt/format.h>

#include "preview_route.hpp"
#include "query_values.hpp"
#include "server/frame_jobs.hpp"

// g++ 12's false warning on coroutine frames (see the guide): serve_list's.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace server {
namespace {

// Route policy for serve_preview: the frame number comes from the path, and scale and scene come
// from the query. job builds the render job, and reply turns its PNG result into the HTTP reply.
struct FrameRoute {
    static constexpr bool kFrameInPath = true;
    static constexpr QueryField kFields[] = {{"scale", QueryType::F32}, {"scene", QueryType::U32}};
    static constexpr std::string_view kPanicLog = "internal error: ";
    static constexpr std::string_view kFailure = "render failed";

    static auto job(const PreviewRequest& r, SharedAnimation animation) {
        // Scale defaults to 1.0 when absent and always passes through clamp_scale.
        const float scale = clamp_scale(query_f32_or(r.query[0], 1.0f));
        const engine::SceneSelector selector = make_selector(query_u32(r.query[1]));
        // The job owns its shared animation and copies of frame, selector and scale, and it
        // receives the stop flag render_frame_job watches.
        auto job = [animation = std::move(animation), frame = r.frame, selector, scale](const std::atomic<bool>& stop) {
            return render_frame_job(*animation, frame, selector, scale, stop);
        };
        return std::expected<decltype(job), HttpResponse>(std::move(job));
    }

    // A failed render is logged and answered with 500. A success sends the PNG bytes as image/png,
    // with HttpResponse's default status.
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

// Route policy for serve_list: from and to are required, scale and scene are optional as for a
// single frame.
struct FramesRoute {
    static constexpr bool kFrameInPath = false;
    static constexpr QueryField kFields[] = {
        {"from", QueryType::U32, true}, {"to", QueryType::U32, true}, {"scale", QueryType::F32}, {"scene", QueryType::U32}};
    static constexpr std::string_view kPanicLog = "parallel frame render panicked: ";
    static constexpr std::string_view kFailure = "render failed";

    static std::expected<ListJob, HttpResponse> job(const PreviewRequest& r, SharedAnimation animation) {
        const std::uint32_t from = *query_u32(r.query[0]);
        const std::uint32_t to = *query_u32(r.query[1]);
        const float scale = clamp_scale(query_f32_or(r.query[2], 1.0f));
        const engine::SceneSelector selector = make_selector(query_u32(r.query[3]));
        // The range is checked before any job is built, and its message becomes a 400 reply.
        if (auto range = check_frame_range(from, to); !range)
            return std::unexpected(text_reply(400, std::move(range.error())));
        return frame_list_job(std::move(animation), from, to, selector, scale);
    }

    // A frame that fails is left out: a list of frames fails only by a panic.
    static HttpResponse failed(const PreviewRequest&, std::string&& error) { return text_reply(500, std::move(error)); }
};

}  // namespace

HandlerResult frame_handler(ServiceContext context, HttpRequest request) {
    return serve_preview<FrameRoute>(context, std::move(request));
}

HandlerResult frames_handler(ServiceContext context, HttpRequest request) {
    return serve_list<FramesRoute>(context, std::move(request));
}

}  // namespace server

// GET /tree/{n}, GET /trees and GET /node-bounds.
#include "preview_route.hpp"
#include "query_values.hpp"
#include "server/frame_jobs.hpp"
#include "server/tree_jobs.hpp"

// Evaluation runs on the render pool, never on an I/O thread, so a heavy
// frame cannot stall other connections.

// g++ 12's false warning on coroutine frames (see the guide): serve_list's.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace server {
namespace {

// Route traits for serve_preview: the frame comes from the path, and scene is an optional query
// field that make_selector receives as an optional value.
struct TreeRoute {
    static constexpr bool kFrameInPath = true;
    static constexpr QueryField kFields[] = {{"scene", QueryType::U32}};
    static constexpr std::string_view kPanicLog = "tree_handler panicked: ";
    static constexpr std::string_view kFailure = "build failed";

    static auto job(const PreviewRequest& r, SharedAnimation animation) {
        const engine::SceneSelector selector = make_selector(query_u32(r.query[0]));
        // The lambda owns the shared animation and copies frame and selector, so it does not
        // depend on the request once it runs on the render pool.
        auto job = [animation = std::move(animation), frame = r.frame,
                    selector](const std::atomic<bool>& stop) -> support::Result<std::string> {
            // The stop flag is read only once, before the build starts; a client that leaves
            // during tree_json_job does not cut it short.
            if (stop.load(std::memory_order_relaxed)) return std::unexpected(std::string("stopped: the client has gone"));
            return tree_json_job(*animation, frame, selector);
        };
        // The job never fails here, but it is wrapped in the same expected shape as routes that
        // can refuse with a ready HTTP reply.
        return std::expected<decltype(job), HttpResponse>(std::move(job));
    }

    static HttpResponse reply(const PreviewRequest& r, support::Result<std::string>&& json) {
        // A failed build is logged with its frame and answered with 500, the error text as the
        // body.
        if (!json) {
            QS_LOG(Warn, "server::service", "build_scene failed in tree_handler", {"frame", r.frame},
                   {"error", json.error()});
            return text_reply(500, std::move(json.error()));
        }
        return json_reply(200, std::move(*json));
    }
};

// Route traits for serve_list: from and to carry the extra true flag in kFields, and the job and
// failed dereference them without checking.
struct TreesRoute {
    static constexpr bool kFrameInPath = false;
    static constexpr QueryField kFields[] = {
        {"from", QueryType::U32, true}, {"to", QueryType::U32, true}, {"scene", QueryType::U32}};
    static constexpr std::string_view kPanicLog = "trees_handler panicked: ";
    static constexpr std::string_view kFailure = "build failed";

    static std::expected<ListJob, HttpResponse> job(const PreviewRequest& r, SharedAnimation animation) {
        const std::uint32_t from = *query_u32(r.query[0]);
        const std::uint32_t to = *query_u32(r.query[1]);
        const engine::SceneSelector selector = make_selector(query_u32(r.query[2]));
        // A range that check_frame_range rejects is answered with 400 and its message before any
        // job is built.
        if (auto range = check_frame_range(from, to); !range)
            return std::unexpected(text_reply(400, std::move(range.error())));
        return tree_list_job(std::move(animation), from, to, selector);
    }

    static HttpResponse failed(const PreviewRequest& r, std::string&& error) {
        // The log line names the requested range, so a failure can be traced to the frames that
        // were asked for.
        QS_LOG(Warn, "server::service", "build_scene failed in trees_handler", {"from", *query_u32(r.query[0])},
               {"to", *query_u32(r.query[1])}, {"error", error});
        return text_reply(500, std::move(error));
    }
};

struct NodeBoundsRoute {
    static constexpr bool kFrameInPath = false;
    static constexpr QueryField kFields[] = {{"frame", QueryType::U32}, {"scene", QueryType::U32}};
    static constexpr std::string_view kPanicLog = "node_bounds_handler panicked: ";
    static constexpr std::string_view kFailure = "build failed";

    static auto job(const PreviewRequest& r, SharedAnimation animation) {
        // A missing frame query means frame 0, so GET /node-bounds alone evaluates the first
        // frame.
        const std::uint32_t frame = query_u32(r.query[0]).value_or(0);
        const engine::SceneSelector selector = make_selector(query_u32(r.query[1]));
        // One evaluation of bounds only: not worth stopping.
        auto job = [animation = std::move(animation), frame, selector](const std::atomic<bool>&) {
            return node_bounds_json(*animation, frame, selector);
        };
        return std::expected<decltype(job), HttpResponse>(std::move(job));
    }

    // No failure branch: the job's string goes straight into a 200 JSON reply.
    static HttpResponse reply(const PreviewRequest&, std::string&& json) { return json_reply(200, std::move(json)); }
};

}  // namespace

HandlerResult tree_handler(ServiceContext context, HttpRequest request) {
    return serve_preview<TreeRoute>(context, std::move(request));
}

// Unlike the other two, this uses serve_list, which takes failed instead of reply for errors.
HandlerResult trees_handler(ServiceContext context, HttpRequest request) {
    return serve_list<TreesRoute>(context, std::move(request));
}

HandlerResult node_bounds_handler(ServiceContext context, HttpRequest request) {
    return serve_preview<NodeBoundsRoute>(context, std::move(request));
}

}  // namespace server

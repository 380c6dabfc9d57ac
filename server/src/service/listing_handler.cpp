// GET /ls.
#include "renderer_core/file_entry.hpp"
#include "server/handlers.hpp"
#include "server/listing.hpp"
#include "server/runtime.hpp"

// Jobs are named before co_await (g++ 12; see the guide).

namespace server {

HandlerResult ls_handler(ServiceContext context, HttpRequest) {
    auto job = [] {
        std::string body;
        renderer_core::write_ls_entries(body, list_project_job());
        return body;
    };
    auto outcome = co_await context.runtime->file_step(std::move(job));
    // A walk that broke off lists nothing rather than failing the browser's tree.
    if (std::holds_alternative<JobPanic>(outcome)) co_return json_reply(200, "[]");
    co_return json_reply(200, std::move(std::get<0>(outcome)));
}

}  // namespace server

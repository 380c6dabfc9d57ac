// GET and PUT /file, POST /new-file and POST /new-dir.
#include <fmt/format.h>

#include "query_values.hpp"
#include "renderer_core/resources.hpp"
#include "server/app_state.hpp"
#include "server/config.hpp"
#include "server/extract.hpp"
#include "server/file_ops.hpp"
#include "server/handlers.hpp"
#include "server/project_paths.hpp"
#include "server/runtime.hpp"
#include "server/served_error.hpp"

// g++ 12's false warning on coroutine frames (see the guide).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Jobs are named before co_await (g++ 12; see the guide).

namespace server {
namespace {

constexpr QueryField kFileFields[] = {{"path", QueryType::Text, true}};
constexpr std::string_view kConfigFileName = "quillspar.toml";

std::string_view last_component(std::string_view path) {
    std::size_t cut = path.find_last_of("/\\");
    return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

struct NewItemBody {
    std::string dir;
    std::string name;
};

std::expected<NewItemBody, HttpResponse> read_new_item_body(const HttpRequest& request) {
    static constexpr support::RecordField kFields[] = {{"dir"}, {"name"}};
    static constexpr support::RecordSpec kSpec{"struct NewItemBody", kFields, true};
    NewItemBody body;
    auto read = extract_json_body(request, [&](support::JsonReader& reader) {
        return support::read_record(reader, kSpec, [&](std::size_t field, support::JsonReader& value) -> support::JsonStatus {
            auto text = value.read_string();
            if (!text) return std::unexpected(std::move(text.error()));
            (field == 0 ? body.dir : body.name) = std::string(*text);
            return {};
        });
    });
    if (!read) return std::unexpected(std::move(read.error()));
    return body;
}

using CreateJob = std::expected<void, CreateError> (*)(const std::filesystem::path&);

boost::asio::awaitable<HttpResponse> create_item(ServiceContext context, HttpRequest request, CreateJob create) {
    auto body = read_new_item_body(request);
    if (!body) co_return std::move(body.error());
    auto path = safe_join(body->dir, body->name);
    if (!path) co_return text_reply(400, "invalid path");
    auto job = [path = std::move(*path), create] { return create(path); };
    auto outcome = co_await context.runtime->file_step(std::move(job));
    if (std::holds_alternative<JobPanic>(outcome)) co_return text_reply(500, "background task failed");
    auto& created = std::get<0>(outcome);
    if (!created) {
        if (created.error().kind == CreateFailure::Exists) co_return text_reply(409, "already exists");
        co_return text_reply(500, served_error_text(created.error().error));
    }
    co_return status_reply(204);
}

}  // namespace

HandlerResult get_file_handler(ServiceContext context, HttpRequest request) {
    auto query = extract_query(request, kFileFields);
    if (!query) co_return std::move(query.error());
    const std::string& path = query_text((*query)[0]);
    if (!is_project_relative(path)) co_return text_reply(400, "invalid path");
    auto job = [path] { return read_project_file(path); };
    auto outcome = co_await context.runtime->file_step(std::move(job));
    if (std::holds_alternative<JobPanic>(outcome)) co_return text_reply(500, "could not read file");
    auto& text = std::get<0>(outcome);
    if (!text) {
        if (text.error() == ReadFailure::NotFound) co_return text_reply(404, "file not found");
        co_return text_reply(500, "could not read file");
    }
    co_return text_reply(200, std::move(*text));
}

HandlerResult put_file_handler(ServiceContext context, HttpRequest request) {
    auto query = extract_query(request, kFileFields);
    if (!query) co_return std::move(query.error());
    auto text = extract_text_body(request);
    if (!text) co_return std::move(text.error());
    const std::string& path = query_text((*query)[0]);
    if (!is_project_relative(path)) co_return text_reply(400, "invalid path");

    auto write = [path, text = std::move(*text)] { return write_project_file(path, text); };
    auto written = co_await context.runtime->file_step(std::move(write));
    if (std::holds_alternative<JobPanic>(written)) co_return text_reply(500, "background task failed");
    if (auto& result = std::get<0>(written); !result) co_return text_reply(500, served_error_text(result.error()));
    if (last_component(path) != kConfigFileName) co_return status_reply(204);

    // The project's own configuration is read again whichever quillspar.toml
    // was saved. Reading it and registering its fonts are file work too.
    auto reload = []() -> support::StepResult<ProjectConfig> {
        auto config = load_project_config(std::string(kConfigFileName));
        if (config) renderer_core::load_font_directories(std::span<const std::string>(config->font_directories));
        return config;
    };
    auto reloaded = co_await context.runtime->file_step(std::move(reload));
    if (std::holds_alternative<JobPanic>(reloaded)) co_return text_reply(500, "background task failed");
    auto& config = std::get<0>(reloaded);
    if (!config) co_return text_reply(422, served_error_text(config.error()));
    {
        std::lock_guard lock(context.state->config->mutex);
        context.state->config->value = *config;
    }
    context.state->config_tx.send(std::move(*config));
    co_return status_reply(204);
}

HandlerResult new_file_handler(ServiceContext context, HttpRequest request) {
    return create_item(context, std::move(request), create_empty_file);
}

HandlerResult new_dir_handler(ServiceContext context, HttpRequest request) {
    return create_item(context, std::move(request), create_directory);
}

}  // namespace server

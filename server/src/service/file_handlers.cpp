// GET and PUT /file, POST /new-file and POST /new-dir.
#include <fmt/format.h>

#include "query_values.hpp"
#include "renderer_core/resources.hpp"
#include "server/app_state.hpp"
#include "server/config.hpp"
#include "server/config_reload.hpp"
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

// One required text field, so a request without path gets a 400 "missing field `path`" from
// extract_query.
constexpr QueryField kFileFields[] = {{"path", QueryType::Text, true}};

// The precondition of a save, from its request: If-Match with the entity
// tag that GET /file or an earlier save gave (or "*": a file, of any version), or
// If-None-Match "*" (no file). Without them a save writes whatever is there.
SavePrecondition precondition_of(const HttpRequest& request) {
    SavePrecondition expected;
    if (auto tag = request.header("If-Match")) {
        // If-Match wins when both headers are sent; only an exact "*" means Present, and any other
        // text is kept as a version tag, quotes and all.
        expected.kind = *tag == "*" ? SavePrecondition::Kind::Present : SavePrecondition::Kind::Version;
        expected.version = std::string(*tag);
    } else if (auto none = request.header("If-None-Match"); none && *none == "*") {
        expected.kind = SavePrecondition::Kind::Absent;
    }
    return expected;
}

// Adds an ETag header only when a version is known.
HttpResponse with_version(HttpResponse reply, const std::optional<std::string>& version) {
    if (version) reply.headers.emplace_back("ETag", *version);
    return reply;
}

// Cuts at the last slash or backslash: "docs/x.toml" gives "x.toml", and "x" gives "x".
std::string_view last_component(std::string_view path) {
    std::size_t cut = path.find_last_of("/\\");
    return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

struct NewItemBody {
    std::string dir;
    std::string name;
};

// Reads a JSON record whose fields dir and name must both be strings; any other value fails the
// read and becomes extract_json_body's 422 reply. Field index 0 is dir and 1 is name, in the order
// of kFields.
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

// Body first, then safe_join of dir and name, then the create function as a file step. Replies are
// 400 for a bad body or path, 409 when the item exists, 500 for a panic or any other failure, and
// 204 on success.
boost::asio::awaitable<HttpResponse> create_item(ServiceContext context, HttpRequest request, CreateJob create) {
    auto body = read_new_item_body(request);
    if (!body) co_return std::move(body.error());
    auto path = safe_join(body->dir, body->name);
    if (!path) co_return text_reply(400, "invalid path");
    // The job owns the joined path, so it does not depend on this coroutine's locals while the
    // coroutine is suspended.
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

// The path is checked with is_project_relative before any file work. Only NotFound gives 404;
// other read failures and a panic give 500.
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
    auto reply = text_reply(200, std::move(text->text));
    // no-store makes a browser fetch the file again instead of reusing a copy that an earlier save
    // has made stale.
    reply.headers.emplace_back("Cache-Control", "no-store");
    // The ETag is what a later PUT sends back in If-Match.
    co_return with_version(std::move(reply), text->version);
}

// Query, then the UTF-8 body, then the path check, so a body that is not UTF-8 is refused before
// the path is looked at.
HandlerResult put_file_handler(ServiceContext context, HttpRequest request) {
    auto query = extract_query(request, kFileFields);
    if (!query) co_return std::move(query.error());
    auto text = extract_text_body(request);
    if (!text) co_return std::move(text.error());
    const std::string& path = query_text((*query)[0]);
    if (!is_project_relative(path)) co_return text_reply(400, "invalid path");

    // Path, text and precondition are captured by value, so the job owns everything it uses.
    auto write = [path, text = std::move(*text), expected = precondition_of(request)] {
        return write_project_file(path, text, expected);
    };
    auto written = co_await context.runtime->file_step(std::move(write));
    if (std::holds_alternative<JobPanic>(written)) co_return text_reply(500, "background task failed");
    auto& saved = std::get<0>(written);
    if (!saved) {
        if (saved.error().kind == SaveFailure::Conflict)
            co_return with_version(text_reply(409, "file changed on disk"), saved.error().current);
        co_return text_reply(500, served_error_text(saved.error().error));
    }
    const std::optional<std::string> version = *saved;
    // Any saved file whose last component equals kConfigFileName, in whatever directory, leads to
    // the reload below.
    if (last_component(path) != kConfigFileName) co_return with_version(status_reply(204), version);

    // The project's own configuration is read again whichever quillspar.toml
    // was saved. Reading it and registering its fonts are file work too.
    auto reload = [state = *context.state]() mutable { return take_up_project_config(state, true); };
    auto reloaded = co_await context.runtime->file_step(std::move(reload));
    if (std::holds_alternative<JobPanic>(reloaded)) co_return text_reply(500, "background task failed");
    if (auto& config = std::get<0>(reloaded); !config)
        co_return with_version(text_reply(422, served_error_text(config.error())), version);
    co_return with_version(status_reply(204), version);
}

// The settings in use, quillspar.toml taken up first when it changed on disk.
HandlerResult config_handler(ServiceContext context, HttpRequest) {
    // take_up_project_config's result is ignored, so a config on disk that fails to load still
    // yields the JSON of the settings in use.
    auto look = [state = *context.state]() mutable {
        (void)take_up_project_config(state, false);
        return config_state_json(*state.config);
    };
    auto looked = co_await context.runtime->file_step(std::move(look));
    if (std::holds_alternative<JobPanic>(looked)) co_return text_reply(500, "background task failed");
    auto reply = json_reply(200, std::move(std::get<0>(looked)));
    reply.headers.emplace_back("Cache-Control", "no-store");
    co_return reply;
}

// The two creation routes differ only in the create function handed to create_item.
HandlerResult new_file_handler(ServiceContext context, HttpRequest request) {
    return create_item(context, std::move(request), create_empty_file);
}

HandlerResult new_dir_handler(ServiceContext context, HttpRequest request) {
    return create_item(context, std::move(request), create_directory);
}

}  // namespace server

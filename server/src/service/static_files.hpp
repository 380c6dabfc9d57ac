#pragma once
// The front end's static files: the file under the request path, a
// directory's index.html, nothing outside the front-end directory.

#include <filesystem>
#include <string_view>

#include "server/http.hpp"

namespace server {

// The file a request path names below `root`, or none when the path leaves
// the directory or is malformed. Not checked for existence.
std::optional<std::filesystem::path> static_file_path(const std::filesystem::path& root, std::string_view request_path);

// GET or HEAD of a front-end file: 200 streamed in chunks of 65,536 bytes,
// 404 with an empty body when there is no file; other methods 405 with
// Allow "GET,HEAD". File-system calls run on the blocking pool.
boost::asio::awaitable<HttpResponse> serve_static(Runtime& runtime, const std::filesystem::path& root,
                                                  const HttpRequest& request);

}  // namespace server

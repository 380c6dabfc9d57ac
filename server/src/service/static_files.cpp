/*
 * Serves the files under a root directory. The request path is decoded and turned into a path with
 * no ".." segment, and the file is opened on the runtime's file step. Its bytes are read there
 * too, 64 KiB per call of the reply's stream, with the length taken from stat.
 */
#include <utility>
#include "static_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "server/extract.hpp"
#include "server/runtime.hpp"
#include "support/owned_fd.hpp"

namespace server {
namespace {

constexpr std::size_t kChunk = 65'536;

// Matches the extension exactly, case included: "a.HTML", or a file with no extension, is sent as
// application/octet-stream.
std::string_view content_type_for(const std::filesystem::path& file) {
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {".html", "text/html"},        {".htm", "text/html"},          {".js", "text/javascript"},
        {".mjs", "text/javascript"},   {".css", "text/css"},           {".json", "application/json"},
        {".svg", "image/svg+xml"},     {".png", "image/png"},          {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},       {".gif", "image/gif"},          {".ico", "image/x-icon"},
        {".wasm", "application/wasm"}, {".txt", "text/plain"},         {".map", "application/json"},
        {".woff", "font/woff"},        {".woff2", "font/woff2"},       {".ttf", "font/ttf"},
        {".webp", "image/webp"},
    };
    const std::string ext = file.extension().string();
    for (auto [e, type] : kTypes)
        if (ext == e) return type;
    return "application/octet-stream";
}

struct OpenFile {
    support::OwnedFd fd;
    std::uint64_t size = 0;
    std::filesystem::path path;
};

// Opens a regular file (a directory gives its index.html); fd -1 when there is none.
OpenFile open_static(std::filesystem::path path) {
    // stat follows links. A directory is replaced by its index.html, which must itself be a
    // regular file.
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return {};
    if (S_ISDIR(st.st_mode)) {
        path /= "index.html";
        if (::stat(path.c_str(), &st) != 0) return {};
    }
    if (!S_ISREG(st.st_mode)) return {};
    support::OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return {};
    return {std::move(fd), static_cast<std::uint64_t>(st.st_size), path};
}

}  // namespace

std::optional<std::filesystem::path> static_file_path(const std::filesystem::path& root, std::string_view request_path) {
    // Decoded before splitting, so %2F acts as a slash and %2E%2E as "..", and both meet the
    // checks below. A NUL is refused because c_str would end there.
    std::string decoded = percent_decode(request_path, false);
    if (decoded.empty() || decoded.front() != '/') return std::nullopt;
    if (decoded.find('\0') != std::string::npos) return std::nullopt;
    std::filesystem::path out = root;
    std::string_view rest = decoded;
    while (!rest.empty()) {
        std::size_t slash = rest.find('/');
        std::string_view segment = rest.substr(0, slash);
        if (segment == "..") return std::nullopt;
        // Empty and "." segments are skipped: "/a//./b" gives root/a/b, and "/" gives root itself,
        // which open_static turns into root/index.html.
        if (!segment.empty() && segment != ".") out /= std::string(segment);
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return out;
}

boost::asio::awaitable<HttpResponse> serve_static(Runtime& runtime, const std::filesystem::path& root,
                                                  const HttpRequest& request) {
    if (request.method != "GET" && request.method != "HEAD") {
        HttpResponse r = status_reply(405);
        r.headers.emplace_back("Allow", "GET,HEAD");
        co_return r;
    }
    auto path = static_file_path(root, request.path);
    if (!path) co_return status_reply(404);
    // Jobs are named before co_await (g++ 12; see the guide).
    auto open_job = [p = *path] { return open_static(p); };
    auto opened = co_await runtime.file_step(std::move(open_job));
    // A panic in the job and a missing file both give 404.
    if (opened.index() != 0 || !std::get<0>(opened).fd.valid()) co_return status_reply(404);
    OpenFile file = std::move(std::get<0>(opened));

    HttpResponse r;
    r.status = 200;
    r.content_type = std::string(content_type_for(file.path));
    r.stream_length = file.size;
    // Shared so that the descriptor stays open across the stream's calls and closes when the last
    // copy of the lambda goes. The runtime, held by raw pointer, must outlive the reply.
    auto reader = std::make_shared<support::OwnedFd>(std::move(file.fd));
    Runtime* rt = &runtime;
    r.stream = [reader, rt]() -> boost::asio::awaitable<std::optional<std::string>> {
        auto read_job = [reader]() -> std::optional<std::string> {
            std::string buf(kChunk, '\0');
            ssize_t n;
            do {
                n = ::read(reader->get(), buf.data(), buf.size());
            } while (n < 0 && errno == EINTR);
            // End of file or a read error ends the body; a read interrupted by a signal is
            // retried.
            if (n <= 0) return std::nullopt;
            buf.resize(static_cast<std::size_t>(n));
            return buf;
        };
        auto chunk = co_await rt->file_step(std::move(read_job));
        // A panic in the read job also ends the body.
        if (chunk.index() != 0) co_return std::nullopt;
        co_return std::move(std::get<0>(chunk));
    };
    co_return r;
}

}  // namespace server

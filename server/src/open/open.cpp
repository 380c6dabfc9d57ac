#include "server/open.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "renderer_core/resources.hpp"
#include "server/app_state.hpp"
#include "server/banner.hpp"
#include "server/config.hpp"
#include "server/error_line.hpp"
#include "server/file_ops.hpp"
#include "server/heap_settings.hpp"
#include "server/http_server.hpp"
#include "server/launcher.hpp"
#include "server/router.hpp"
#include "support/digits.hpp"
#include "support/log.hpp"
#include "support/utf8.hpp"

namespace server {
namespace {

constexpr std::string_view kTokenAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Fills a 32-bit word from getrandom with flags 0, looping because one call may deliver fewer
// bytes than asked. EINTR retries the call, and any other error throws std::system_error carrying
// errno.
std::uint32_t random_word() {
    std::uint32_t w = 0;
    auto* p = reinterpret_cast<unsigned char*>(&w);
    std::size_t got = 0;
    while (got < sizeof w) {
        ssize_t n = ::getrandom(p + got, sizeof w - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        got += static_cast<std::size_t>(n);
    }
    return w;
}

// Returns 1 so callers can return its result directly as the command's exit status.
template <typename... Args>
int fail(support::message_format<Args...> format, const Args&... args) {
    print_error_line(format, args...);
    return 1;
}

// The front-end directory as configured, before it is made canonical.
std::filesystem::path configured_web_dist() {
    // A value that is not valid UTF-8 is ignored in favour of the relative default. That default
    // is resolved only after the chdir in run_open, so it is taken relative to the project
    // directory.
    const char* env = std::getenv("QUILLSPAR_WEB_DIST");
    if (env != nullptr && support::is_valid_utf8(env)) return std::filesystem::path(env);
    return std::filesystem::path("../web/dist");
}

// The connection limits, shortened by QUILLSPAR_CONNECTION_LIMITS for the
// tests of the limits themselves ("header=2000,progress=1000": milliseconds
// by name). It is not a setting of the program: nothing else reads it.
support::Result<ConnectionLimits> configured_connection_limits() {
    ConnectionLimits limits;
    const char* env = std::getenv("QUILLSPAR_CONNECTION_LIMITS");
    if (env == nullptr) return limits;
    // Each accepted name is paired with the limits field it overwrites. Fields not named keep
    // their ConnectionLimits defaults.
    const std::pair<std::string_view, std::chrono::milliseconds*> names[] = {
        {"header", &limits.header}, {"keep_alive", &limits.keep_alive}, {"progress", &limits.progress},
        {"ws_idle", &limits.ws_idle}};
    std::string_view rest(env);
    while (!rest.empty()) {
        // Splits the items on commas. For "header=2000,progress=1000" the first item is
        // "header=2000"; remove_prefix then drops it and its comma, leaving "progress=1000". The
        // min guards the last item, which has no comma after it.
        const std::string_view item = rest.substr(0, rest.find(','));
        rest.remove_prefix(std::min(rest.size(), item.size() + 1));
        const std::size_t eq = item.find('=');
        const std::string_view name = item.substr(0, eq);
        // An item without '=' gets no value. The value text goes to support::parse_decimal with
        // the uint32 maximum as its bound.
        const auto ms = eq == std::string_view::npos
                            ? std::nullopt
                            : support::parse_decimal(item.substr(eq + 1), std::numeric_limits<std::uint32_t>::max());
        auto* slot = std::find_if(std::begin(names), std::end(names), [&](const auto& n) { return n.first == name; });
        // A missing or zero value, or a name not in the table, rejects the whole variable,
        // including items already applied. An empty item such as the one between ",," has an empty
        // name and is rejected the same way.
        if (!ms || *ms == 0 || slot == std::end(names))
            return std::unexpected(
                fmt::format("invalid QUILLSPAR_CONNECTION_LIMITS: {}", support::escape_control_characters(item)));
        *slot->second = std::chrono::milliseconds(*ms);
    }
    return limits;
}

}  // namespace

// Builds a 32-character token. Each draw keeps the top 6 bits of a random word (0..63); 62 and 63
// lie past the 62-letter alphabet and are drawn again, so every letter is equally likely. For
// example, top bits of 61 give '9'.
std::string generate_token() {
    std::string token;
    while (token.size() < 32) {
        const std::uint32_t index = random_word() >> 26;
        if (index >= kTokenAlphabet.size()) continue;
        token.push_back(kTokenAlphabet[index]);
    }
    return token;
}

// The URL carries the token as its query. The flush makes the banner appear at once even when
// stdout is a pipe.
void print_banner(std::ostream& out, std::uint16_t port, const std::string& token) {
    // The banner is coloured whatever NO_COLOR says.
    using namespace banner;
    write_name(out);
    out << '\n'
        << "  " << kBold << "       " << "http://127.0.0.1:" << port << '/' << kReset << kGrey << "?token=" << token
        << kReset << '\n'
        << '\n';
    out.flush();
}

int run_open(Runtime& runtime, const command::Open& cmd) {
    const std::string typed = cmd.directory.string();
    std::error_code ec;
    (void)std::filesystem::status(cmd.directory / "quillspar.toml", ec);
    if (ec) return fail("{} does not contain quillspar.toml \u2014 run `quillspar init {}` first", typed, typed);
    auto config = load_project_config_for_console(cmd.directory / "quillspar.toml");
    // The error keeps its frame's lines: only the file's text in it is escaped.
    if (!config) return fail("failed to load quillspar.toml: {}", config.error());
    renderer_core::load_font_directories(std::span<const std::string>(config->font_directories));
    // From here on, relative paths resolve inside the project, such as "quillspar.toml" below and
    // the default "../web/dist".
    if (::chdir(cmd.directory.c_str()) != 0)
        return fail("could not enter directory {}: {}", typed, std::strerror(errno));
    QS_LOG(Info, "server", "serving project", {"directory", typed});

    // An explicitly empty --token is refused rather than replaced. Without --token, a fresh token
    // is generated on each run.
    if (cmd.token && cmd.token->empty()) return fail("--token must not be empty");
    std::string token = cmd.token ? *cmd.token : generate_token();
    QS_LOG(Info, "server::service", "serving project", {"directory", typed});

    const std::filesystem::path web_dist = configured_web_dist();
    std::filesystem::path canonical_dist;
    // An empty QUILLSPAR_WEB_DIST is reported as a missing directory rather than canonicalised.
    // canonical also fails when the path does not exist.
    if (web_dist.empty()) {
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
    } else {
        canonical_dist = std::filesystem::canonical(web_dist, ec);
    }
    if (ec) return fail("could not resolve web/dist ({}): {}", web_dist.string(), ec.message());

    put_module_on_python_path();
    use_long_running_heap();
    // The loaded config moves into the app state, and *config is not used after this.
    AppState state = make_app_state(std::move(*config), token);
    // The file as read above: a later change on disk is taken up when next used.
    state.config->file_version = project_file_version("quillspar.toml");
    Router router(std::move(state), canonical_dist);
    // The limits are read before binding, so a malformed variable stops the command before any
    // port is taken.
    auto limits = configured_connection_limits();
    if (!limits) return fail("{}", limits.error());
    auto server = HttpServer::bind(runtime, std::move(router), cmd.port, *limits);
    if (!server) return fail("cannot bind 127.0.0.1:{}: {}", cmd.port, server.error());
    // --port 0 binds a port the system chooses: the one bound is announced.
    const std::uint16_t port = (*server)->port();
    print_banner(std::cout, port, token);
    // The same port as the banner, including the one the system chose for --port 0.
    QS_LOG(Info, "server::service", support::format_message("listening on http://127.0.0.1:{}/", port));
    (*server)->start();
    // Serves until the process is ended from outside.
    while (true) ::pause();
}

}  // namespace server

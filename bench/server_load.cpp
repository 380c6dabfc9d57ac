// A bounded load test of the project server on loopback, through the shared
// server fixture (the real program, real WebSocket clients):
//  1. 200 run/terminate messages in about 2 s across 10 connections: exactly
//     one done per run, and no process, run directory or descriptor left.
//  2. Run message to tree message for the template scene, python3 start
//     included: p50 and p90 of 20 runs.
//  3. 1,000 idle WebSocket connections held open: the server's memory.
//  4. Saves of quillspar.toml that list one font folder (the fixture fonts)
//     by 10 and by 400 spellings: the first save and later ones.
// Prints its figures; exits 1 when a check of part 1 fails.
#include <sys/resource.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <thread>

#include "server_fixture/server_fixture.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using qs_test::eventually;
using qs_test::rss_kib;



std::size_t count(const std::vector<std::string>& messages, std::string_view needle) {
    return static_cast<std::size_t>(
        std::count_if(messages.begin(), messages.end(), [&](auto& m) { return m.find(needle) != std::string::npos; }));
}

// Sends alternating run and terminate messages on 10 connections, then checks per connection.
// Returns true only when every connection saw exactly 10 done messages and the children, run
// directories and descriptor count all came back to their starting values.
bool run_terminate_storm() {
    qs_test::ServerOptions options;
    options.path_prefix = qs_test::fixture_python_dir() / "bin";
    options.env.emplace_back("QUILLSPAR_LOG", "warn");
    qs_test::ServerProcess server(options);
    if (!server.started()) {
        std::printf("storm: server did not start: %s\n", server.failure().c_str());
        return false;
    }
    // Both baselines are taken before any client connects, so the later comparisons measure only
    // what the storm leaves behind.
    const auto dirs_before = qs_test::temp_entries("quillspar-run-").size();
    const auto fds_before = server.descriptor_count();
    const std::string script = (qs_test::fixture_python_dir() / "scenes" / "short.py").string();
    constexpr int kConnections = 10, kMessagesEach = 20;
    std::vector<std::unique_ptr<qs_test::WsClient>> clients;
    for (int i = 0; i < kConnections; ++i) {
        clients.push_back(std::make_unique<qs_test::WsClient>(server.port(), server.api("/ws")));
        // The first message is read here so it is not among the messages counted below.
        clients.back()->next();  // the config message
    }
    // Steps are paced against the fixed start, not the previous step: step 0 ends at 100 ms and
    // step 19 at 2000 ms. So 20 steps of 10 messages make the 200 messages in about 2 s, and slow
    // sends do not push the schedule back.
    const auto start = Clock::now();
    for (int step = 0; step < kMessagesEach; ++step) {
        for (auto& c : clients)
            c->send_text(step % 2 == 0 ? R"({"type":"run","path":")" + script + R"("})" : R"({"type":"terminate"})");
        std::this_thread::sleep_until(start + (step + 1) * 100ms);
    }
    // Taken after the last sleep_until, so it is at least about 2 s; a larger figure means sending
    // fell behind the schedule.
    const double sent_in = std::chrono::duration<double>(Clock::now() - start).count();
    bool ok = true;
    std::size_t dones = 0;
    for (auto& c : clients) {
        std::vector<std::string> got;
        // Each connection started 10 runs: wait for 10 done messages, then a little longer for strays.
        const auto deadline = Clock::now() + 20s;
        // kMessagesEach / 2 is 10, the runs per connection; the loop stops at 10 done messages or
        // at the 20 s deadline, whichever comes first.
        while (count(got, R"("type":"done")") < kMessagesEach / 2 && Clock::now() < deadline)
            if (auto m = c->next(1s)) got.push_back(*m);
        while (auto m = c->next(300ms)) got.push_back(*m);
        const auto n = count(got, R"("type":"done")");
        dones += n;
        if (n != kMessagesEach / 2) ok = false;
    }
    // Destroying the clients closes their connections before the leftovers are checked, so the
    // server's descriptors for them can drop back to the baseline.
    clients.clear();
    // Each check is given up to 10 s and they run one after another, so this phase can take up to
    // 30 s.
    const bool no_children = eventually([&] { return server.children().empty(); }, 10s);
    const bool no_dirs = eventually([&] { return qs_test::temp_entries("quillspar-run-").size() == dirs_before; }, 10s);
    const bool fds_back = eventually([&] { return server.descriptor_count() == fds_before; }, 10s);
    std::printf("storm: %d messages over %d connections in %.2f s: %zu done messages for %d runs%s\n",
                kConnections * kMessagesEach, kConnections, sent_in, dones, kConnections * kMessagesEach / 2,
                ok ? "" : " (MISMATCH)");
    std::printf("storm: left behind: %zu processes, %zu run directories, descriptors %zu -> %zu\n",
                server.children().size(), qs_test::temp_entries("quillspar-run-").size() - dirs_before, fds_before,
                server.descriptor_count());
    return ok && no_children && no_dirs && fds_back;
}

// `path` none: the PATH this program was started with.
void template_latency(std::optional<std::string> path) {
    qs_test::ServerOptions options;
    options.env.emplace_back("QUILLSPAR_LOG", "warn");
    // With a path, PATH in the server's environment is set to it, which decides where python3 is
    // found; with none, PATH is left as this program had it.
    if (path) options.env.emplace_back("PATH", *path);
    qs_test::ServerProcess server(options);
    if (!server.started()) {
        std::printf("latency: server did not start: %s\n", server.failure().c_str());
        return;
    }
    qs_test::WsClient client(server.port(), server.api("/ws"));
    client.next();
    std::vector<double> ms;
    for (int i = 0; i < 20; ++i) {
        const auto start = Clock::now();
        // Each sample runs from sending run to the first message containing the tree type, so it
        // includes starting python3.
        client.send_text(R"({"type":"run","path":"scenes/scene1.qspy"})");
        auto got = client.until(R"("type":"tree")", 30s);
        if (!got) {
            std::printf("latency: run %d gave no tree message\n", i);
            return;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        // Waiting for done keeps one run at a time before the next timing starts; its result is
        // not checked.
        client.until(R"("type":"done")", 30s);
    }
    std::sort(ms.begin(), ms.end());
    // With 20 sorted samples, p50 is ms[10] and p90 is ms[18] (20 * 9 / 10), min is ms[0].
    std::printf("latency: run to tree message, template scene, 20 runs, PATH %s: p50 %.1f ms, p90 %.1f ms, min %.1f ms\n",
                path ? path->c_str() : "as given", ms[ms.size() / 2], ms[ms.size() * 9 / 10], ms.front());
}

// A WebSocket connection that only shakes hands and reads the config message.
int idle_connection(std::uint16_t port, const std::string& target) {
    const int fd = qs_test::connect_loopback(port);
    if (fd < 0) return -1;
    // The upgrade request is written by hand with a fixed key; the accept value in the reply is
    // not checked.
    const std::string request = "GET " + target +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
        ::close(fd);
        return -1;
    }
    std::string got;
    char buf[512];
    // Reads until the config message text (it contains "fps") arrives, so the handshake has
    // finished and the server has written on this connection; end of stream or a read error gives
    // -1.
    while (got.find("\"fps\"") == std::string::npos) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) {
            ::close(fd);
            return -1;
        }
        got.append(buf, static_cast<std::size_t>(n));
    }
    // Only a 101 status counts as held; any other reply closes the socket and gives -1.
    return got.starts_with("HTTP/1.1 101") ? fd : (::close(fd), -1);
}

void idle_connections() {
    qs_test::ServerOptions options;
    options.env.emplace_back("QUILLSPAR_LOG", "warn");
    qs_test::ServerProcess server(options);
    if (!server.started()) {
        std::printf("idle: server did not start: %s\n", server.failure().c_str());
        return;
    }
    std::this_thread::sleep_for(200ms);
    // Baseline memory is read after a short pause, before any WebSocket connection.
    const std::size_t before = rss_kib(server.pid());
    std::vector<int> fds;
    for (int i = 0; i < 1000; ++i) {
        int fd = idle_connection(server.port(), server.api("/ws"));
        // Stops at the first failed connection, so fewer than 1000 may be held; fds.size() is what
        // gets printed.
        if (fd < 0) break;
        fds.push_back(fd);
    }
    std::this_thread::sleep_for(500ms);
    const std::size_t held = rss_kib(server.pid());
    // The server must still answer a plain GET of / with 200 while the connections are held.
    const bool still_serving = qs_test::http_get(server.port(), "/").status == 200;
    std::printf("idle: %zu WebSocket connections held; server memory %zu KiB before, %zu KiB with them (%.1f KiB each); "
                "still serving: %s\n",
                fds.size(), before, held, fds.empty() ? 0.0 : double(held - before) / double(fds.size()),
                still_serving ? "yes" : "no");
    // The sockets are closed only after both readings, so the server holds all of them when
    // measured.
    for (int fd : fds) ::close(fd);
}

// One folder by `spellings` spellings: "fonts", "./fonts", "a/../fonts", ...
void font_folder_saves(int spellings) {
    qs_test::ServerOptions options;
    options.env.emplace_back("QUILLSPAR_LOG", "warn");
    qs_test::ServerProcess server(options);
    if (!server.started()) {
        std::printf("font saves: server did not start: %s\n", server.failure().c_str());
        return;
    }
    // An empty "a" is created so that spellings like "a/../fonts" go through a real directory.
    fs::create_directories(server.project() / "fonts");
    fs::create_directories(server.project() / "a");
    for (const char* name : {"QuillFixture-Regular.ttf", "QuillFixture-Bold.ttf", "QuillFixture-Italic.otf"})
        fs::copy_file(fs::path(QS_FIXTURES_DIR) / "fonts" / name, server.project() / "fonts" / name);
    std::string list;
    for (int i = 0; i < spellings; ++i) {
        std::string spelling = "fonts";
        // The prefix depth is i / 4, alternating "a/../" and "./". For example, i = 9 gives depth
        // 2, "a/../fonts" then "./a/../fonts", and i % 4 == 1 appends "/", making "./a/../fonts/".
        for (int k = 0; k < i / 4; ++k) spelling = (k % 2 ? "./" : "a/../") + spelling;
        if (i % 4 == 1) spelling += "/";
        if (i % 4 == 2) spelling = "./" + spelling;
        // Every fourth spelling is absolute under the project; i = 3 gives the project path
        // followed by "fonts".
        if (i % 4 == 3) spelling = (server.project() / spelling).string();
        // The first four entries are "fonts", "fonts/", "./fonts" and the absolute one, each
        // quoted and separated by ", ".
        list += (list.empty() ? "\"" : ", \"") + spelling + "\"";
    }
    const std::string toml = "font_directories = [" + list + "]\n";
    std::vector<double> ms;
    for (int save = 0; save < 5; ++save) {
        const auto start = Clock::now();
        // The same body is saved five times, and 204 is the only answer taken as success.
        const auto reply = qs_test::http_request(server.port(), "PUT", server.api("/file", "path=quillspar.toml"), toml);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (reply.status != 204) std::printf("font saves: save %d answered %d\n", save, reply.status);
    }
    // Only saves 1 to 4 are sorted, keeping the first save in ms[0]. ms[2] is then the second
    // smallest of the four later saves.
    std::sort(ms.begin() + 1, ms.end());
    std::printf("font saves: one folder by %d spellings: first save %.1f ms, later saves median %.1f ms\n", spellings,
                ms[0], ms[ms.size() / 2 + 0]);
}

}  // namespace

int main() {
    // 1,000 connections need more descriptors than the usual 1,024, here and in the server.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // The soft limit is raised to the hard limit, the most this process can set without privilege.
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    // Only the storm decides the exit status; the other parts just print their figures.
    const bool storm_ok = run_terminate_storm();
    template_latency(std::nullopt);
    // python3 found directly, not through a version manager's shim.
    template_latency("/usr/bin:/bin");
    idle_connections();
    // The same folder listed 10 and 400 times shows how save time grows with the length of the
    // list.
    font_folder_saves(10);
    font_folder_saves(400);
    return storm_ok ? 0 : 1;
}

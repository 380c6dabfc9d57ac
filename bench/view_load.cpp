// A bounded load test of the project server's previews on loopback, through
// the shared server fixture (the real program, a real script run):
//  1. GET /frame/0?scale=0.5 of the reference scene (bench/reference_scene.py,
//     or QS_REFERENCE_SCENE) from 8 keep-alive clients, 10,000 requests: p50, p99,
//     requests/s, and the server's memory before, at the end and once idle.
//  2. GET /frame/0 at scale 1 and GET /frames?from=0&to=23&scale=0.5, 1 client.
//  3. GET /tree/0 of the same scene: 1 client and 8 clients, p50 and p99.
// VIEW_LOAD_SERVER names another build's server program to measure, so that
// two builds compare in one run.
// The scene is copied into the project with the files beside it (its images).
// Prints each figure as it is taken; exits 1 when a request fails.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "reference_scene_path.hpp"
#include "server_fixture/server_fixture.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// One keep-alive HTTP/1.1 connection that reads replies by their length or
// their chunks (a long list is sent chunked); after a failed exchange the
// next one begins on a new connection.
class Connection {
public:
    explicit Connection(std::uint16_t port) : port_(port) { open(); }
    ~Connection() { close(); }
    // The status, or 0 when the exchange failed.
    int get(const std::string& target, std::size_t* body_size = nullptr) {
        if (fd_ < 0) open();
        const int status = exchange(target, body_size);
        if (status == 0) close();
        return status;
    }

private:
    void open() {
        buffer_.clear();
        fd_ = qs_test::connect_loopback(port_);
        int one = 1;
        if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int exchange(const std::string& target, std::size_t* body_size) {
        if (fd_ < 0) return 0;
        const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return 0;
        std::size_t end;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
            if (!fill()) return 0;
        std::string head = buffer_.substr(0, end);
        buffer_.erase(0, end + 4);
        if (head.size() < 12 || !head.starts_with("HTTP/1.1 ")) return 0;
        const int status = std::atoi(head.c_str() + 9);
        std::ranges::transform(head, head.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        std::size_t length = 0;
        if (head.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
            // Chunks: a hexadecimal size line, the bytes, CRLF; a size of 0 ends it.
            while (true) {
                std::size_t line;
                while ((line = buffer_.find("\r\n")) == std::string::npos)
                    if (!fill()) return 0;
                const std::size_t size = std::strtoul(buffer_.c_str(), nullptr, 16);
                while (buffer_.size() < line + 2 + size + 2)
                    if (!fill()) return 0;
                buffer_.erase(0, line + 2 + size + 2);
                length += size;
                if (size == 0) break;
            }
        } else {
            if (auto at = head.find("\r\ncontent-length: "); at != std::string::npos)
                length = std::strtoul(head.c_str() + at + 18, nullptr, 10);
            while (buffer_.size() < length)
                if (!fill()) return 0;
            buffer_.erase(0, length);
        }
        if (body_size) *body_size = length;
        return status;
    }
    bool fill() {
        char chunk[65536];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
    std::uint16_t port_;
    int fd_ = -1;
    std::string buffer_;
};

struct Figures {
    std::vector<double> ms;
    double seconds = 0;
    std::size_t failures = 0;
    double at(double q) const { return ms.empty() ? 0 : ms[std::min(ms.size() - 1, std::size_t(q * double(ms.size())))]; }
};

Figures load(std::uint16_t port, const std::string& target, int clients, int total) {
    std::atomic<int> next{0};
    std::atomic<std::size_t> failures{0};
    std::vector<std::vector<double>> per_client(static_cast<std::size_t>(clients));
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            Connection connection(port);
            while (next.fetch_add(1) < total) {
                const auto t0 = Clock::now();
                const int status = connection.get(target);
                per_client[static_cast<std::size_t>(c)].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                if (status != 200) failures.fetch_add(1);
            }
        });
    }
    for (auto& t : threads) t.join();
    Figures f;
    f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (auto& v : per_client) f.ms.insert(f.ms.end(), v.begin(), v.end());
    std::sort(f.ms.begin(), f.ms.end());
    f.failures = failures.load();
    return f;
}

void print(const char* what, const Figures& f) {
    std::fflush(stdout);
    std::printf("%s: %zu requests in %.2f s, %.0f requests/s; p50 %.2f ms, p90 %.2f ms, p99 %.2f ms, max %.2f ms; %zu failed\n",
                what, f.ms.size(), f.seconds, double(f.ms.size()) / f.seconds, f.at(0.5), f.at(0.9), f.at(0.99),
                f.ms.empty() ? 0 : f.ms.back(), f.failures);
    std::fflush(stdout);
}

fs::path reference_scene() { return bench_common::reference_scene_path(); }

// The scene document and the files beside it (its images) copied into `to`,
// the document's names of those files changed to their copies; an error
// text, or none.
std::string copy_scene(const fs::path& scene, const fs::path& to) {
    std::error_code ec;
    fs::create_directories(to, ec);
    const fs::path from = fs::absolute(scene, ec).parent_path();
    for (const auto& entry : fs::directory_iterator(from, ec))
        if (entry.is_regular_file() && entry.path() != fs::absolute(scene))
            fs::copy_file(entry.path(), to / entry.path().filename(), fs::copy_options::overwrite_existing, ec);
    if (ec) return "could not copy the files beside the scene " + scene.string() + ": " + ec.message();
    std::ifstream in(scene, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in && text.empty()) return "could not read the scene " + scene.string();
    // Names as JSON writes them: the folder's path followed by a separator.
    const std::string old_prefix = from.string() + "/", new_prefix = fs::absolute(to).string() + "/";
    for (std::size_t at = 0; (at = text.find(old_prefix, at)) != std::string::npos; at += new_prefix.size())
        text.replace(at, old_prefix.size(), new_prefix);
    std::ofstream(to / "scene.json", std::ios::binary) << text;
    return {};
}

}  // namespace

int main() {
    // VIEW_LOAD_REQUESTS: fewer requests for a quick look (every count in proportion).
    const int requests = std::getenv("VIEW_LOAD_REQUESTS") ? std::atoi(std::getenv("VIEW_LOAD_REQUESTS")) : 10'000;
    // Every other count in proportion (at least one): a heavy scene measured
    // with fewer requests shows its first row soon.
    const auto share = [&](int at_ten_thousand) {
        return std::max(1, int(std::int64_t(at_ten_thousand) * requests / 10'000));
    };
    qs_test::ServerOptions options;
    options.path_prefix = qs_test::fixture_python_dir() / "bin";
    options.env.emplace_back("QUILLSPAR_LOG", "warn");
    if (const char* binary = std::getenv("VIEW_LOAD_SERVER")) options.binary = binary;
    qs_test::ServerProcess server(options);
    if (!server.started()) {
        std::printf("server did not start: %s\n", server.failure().c_str());
        return 1;
    }
    const std::string copied = copy_scene(reference_scene(), server.project() / "ref");
    if (!copied.empty()) {
        std::printf("%s\n", copied.c_str());
        return 1;
    }
    std::ofstream(server.project() / "ref.py") << "import shutil\nshutil.copyfile('ref/scene.json', OUTPUT)\n";
    {
        qs_test::WsClient ws(server.port(), server.api("/ws"));
        ws.next();
        ws.send_text(R"({"type":"run","path":"ref.py"})");
        auto got = ws.until(R"("type":"done")", 60s);
        if (!got || got->back() != R"({"type":"done","exit_code":0})") {
            std::printf("the reference scene did not load\n%s\n", server.out().c_str());
            return 1;
        }
    }
    const std::string frame = server.api("/frame/0", "scale=0.5");
    std::size_t png_bytes = 0;
    {
        Connection warm(server.port());
        for (int i = 0; i < share(20); ++i) warm.get(frame, &png_bytes);
    }
    std::printf("reference scene %s, GET /frame/0?scale=0.5 (%zu bytes of PNG)\n", reference_scene().c_str(), png_bytes);
    Figures frame_one = load(server.port(), frame, 1, share(500));
    print("frame, 1 client", frame_one);
    const std::string full = server.api("/frame/0");
    load(server.port(), full, 1, share(10));
    Figures full_one = load(server.port(), full, 1, share(200));
    print("frame at scale 1, 1 client", full_one);
    const std::string list = server.api("/frames", "from=0&to=23&scale=0.5");
    std::size_t list_bytes = 0;
    Connection(server.port()).get(list, &list_bytes);
    Figures list_one = load(server.port(), list, 1, share(40));
    std::printf("GET /frames?from=0&to=23&scale=0.5 (%zu bytes of JSON)\n", list_bytes);
    print("frames 0..23 at scale 0.5, 1 client", list_one);
    // Every thread that serves frames holds its own text-layout context once
    // it has drawn text: warm them all before the memory is taken.
    load(server.port(), frame, 8, share(400));
    std::this_thread::sleep_for(500ms);
    const std::size_t before = qs_test::rss_kib(server.pid());
    // In five rounds, so that growth that keeps going shows apart from a plateau.
    Figures frames;
    std::string rounds;
    for (int round = 0; round < 5; ++round) {
        Figures part = load(server.port(), frame, 8, requests / 5);
        frames.ms.insert(frames.ms.end(), part.ms.begin(), part.ms.end());
        frames.seconds += part.seconds;
        frames.failures += part.failures;
        rounds += (round ? ", " : "") + std::to_string(qs_test::rss_kib(server.pid()));
    }
    std::sort(frames.ms.begin(), frames.ms.end());
    print("frame, 8 keep-alive clients", frames);
    const std::size_t after = qs_test::rss_kib(server.pid());
    std::this_thread::sleep_for(3s);
    const std::size_t idle = qs_test::rss_kib(server.pid());
    std::printf("frame: server memory %zu KiB before, %zu KiB after %d requests, %zu KiB after 3 s idle (%+.1f %%)\n",
                before, after, requests, idle, 100.0 * (double(idle) - double(before)) / double(before));
    std::printf("frame: server memory after each fifth: %s KiB\n", rounds.c_str());
    std::fflush(stdout);

    const std::string tree = server.api("/tree/0");
    std::size_t tree_bytes = 0;
    Connection(server.port()).get(tree, &tree_bytes);
    std::printf("GET /tree/0 (%zu bytes of JSON)\n", tree_bytes);
    Figures tree_one = load(server.port(), tree, 1, share(2'000));
    print("tree, 1 client", tree_one);
    Figures tree_eight = load(server.port(), tree, 8, requests);
    print("tree, 8 clients", tree_eight);
    return frame_one.failures + frames.failures + full_one.failures + list_one.failures + tree_one.failures +
                       tree_eight.failures ==
                   0
               ? 0
               : 1;
}

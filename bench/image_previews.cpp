// Concurrent previews of one scene whose one image is a 16,384 × 8,192 PNG
// (2^27 pixels, 512 MiB decoded), through the shared server fixture: 16
// GET /frame at once, three rounds. Prints the wall time of each round and
// the server's peak resident memory (VmHWM). IMAGE_PREVIEWS_SERVER names
// another build's server program, so that two builds compare in one run.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "../server/tests/service/animation_runs.hpp"
#include "common/large_png.hpp"

namespace {

using Clock = std::chrono::steady_clock;


bool write_large_png(const std::filesystem::path& path) {
    const std::string script = test_common::large_png_script();
    const auto script_file = path.parent_path() / "write_large_png.py";
    std::ofstream(script_file) << script;
    const std::string command = "/usr/bin/python3 '" + script_file.string() + "' '" + path.string() + "'";
    return std::system(command.c_str()) == 0;
}

}  // namespace

int main() {
    qs_test::ServerOptions options;
    options.path_prefix = qs_test::fixture_python_dir() / "bin";
    if (const char* binary = std::getenv("IMAGE_PREVIEWS_SERVER")) options.binary = binary;
    qs_test::ServerProcess server(options);
    if (!server.started()) {
        std::fprintf(stderr, "server did not start: %s\n", server.failure().c_str());
        return 1;
    }
    const auto png = server.project() / "large.png";
    if (!write_large_png(png)) return 1;
    const std::string image = R"({"id":1,"kind":"image","x":0,"y":0,"width":64,"height":32,"z_level":0,"alpha":1,"path":")" +
                              png.string() + R"(","keep_aspect":false})";
    if (!qs_test::load_animation(server, "[" + qs_test::anim_scene("s", 4, 64, 32, "[1]", "[" + image + "]") + "]")) {
        std::fprintf(stderr, "the scene did not load\n%s", server.out().c_str());
        return 1;
    }
    std::printf("idle: %zu MiB resident\n", qs_test::rss_kib(server.pid()) / 1024);
    int failed = 0;
    for (int round = 0; round < 3; ++round) {
        const auto start = Clock::now();
        std::vector<int> statuses(16);
        std::vector<std::thread> clients;
        for (std::size_t i = 0; i < statuses.size(); ++i)
            clients.emplace_back([&, i] {
                statuses[i] = qs_test::http_get(server.port(), server.api("/frame/" + std::to_string(i % 4))).status;
            });
        for (auto& t : clients) t.join();
        for (int s : statuses) failed += s != 200;
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        std::printf("round %d: 16 concurrent GET /frame in %.2f s, peak %zu MiB resident\n", round + 1, seconds,
                    qs_test::peak_rss_kib(server.pid()) / 1024);
    }
    return failed ? 1 : 0;
}

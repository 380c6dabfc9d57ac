// One long GET /frames through the shared server fixture: 1,000 frames of a
// noisy 1280 x 720 picture, read by a client as they come. Prints the time to
// the first byte and to the last, the bytes read and the server's peak
// resident memory (VmHWM). A server past 4 GiB resident is stopped and said
// so. FRAME_LISTS_SERVER names another build's server program, so that two
// builds compare in one run; FRAME_LISTS_FRAMES another frame count.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "../server/tests/service/animation_runs.hpp"
#include "../server/tests/service/streamed_reply.hpp"

int main() {
    using Clock = std::chrono::steady_clock;
    const int frames = std::getenv("FRAME_LISTS_FRAMES") ? std::atoi(std::getenv("FRAME_LISTS_FRAMES")) : 1000;
    constexpr std::size_t kLimitKib = 4ull * 1024 * 1024;
    qs_test::ServerOptions options;
    options.path_prefix = qs_test::fixture_python_dir() / "bin";
    if (const char* binary = std::getenv("FRAME_LISTS_SERVER")) options.binary = binary;
    qs_test::ServerProcess server(options);
    if (!server.started()) {
        std::fprintf(stderr, "server did not start: %s\n", server.failure().c_str());
        return 1;
    }
    const auto png = server.project() / "noise.png";
    if (frames < 1 || !qs_test::write_noise_png(png, 1280, 720)) return 1;
    const std::string image = R"({"id":1,"kind":"image","x":0,"y":0,"width":1280,"height":720,"z_level":0,"alpha":1,)"
                              R"("path":")" + png.string() + R"(","keep_aspect":false})";
    if (!qs_test::load_animation(server, "[" + qs_test::anim_scene("s", frames, 1280, 720, "[1]", "[" + image + "]") + "]")) {
        std::fprintf(stderr, "the scene did not load\n%s", server.out().c_str());
        return 1;
    }
    const pid_t pid = server.pid();
    std::atomic<bool> done{false}, stopped{false};
    std::thread watch([&] {
        while (!done) {
            if (qs_test::rss_kib(pid) > kLimitKib) {
                stopped = true;
                ::kill(pid, SIGKILL);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const auto start = Clock::now();
    double first = -1;
    std::size_t bytes = 0;
    const auto reply = qs_test::read_streamed(
        server.port(), server.api("/frames", "from=0&to=" + std::to_string(frames - 1)), [&](std::string_view piece) {
            if (first < 0) first = std::chrono::duration<double>(Clock::now() - start).count();
            bytes += piece.size();
        });
    const double total = std::chrono::duration<double>(Clock::now() - start).count();
    const std::size_t peak = stopped ? 0 : qs_test::peak_rss_kib(pid);
    done = true;
    watch.join();
    if (stopped) {
        std::printf("%d frames: stopped past 4 GiB resident after %.1f s, %zu bytes read\n", frames, total, bytes);
        return 0;
    }
    std::printf("%d frames: status %d, %zu bytes, first byte %.2f s, last %.2f s, peak %zu MiB\n", frames, reply.status,
                bytes, first, total, peak / 1024);
    return reply.status == 200 && reply.error.empty() ? 0 : 1;
}

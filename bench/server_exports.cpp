// The exports of the project server end to end, against the batch commands
// on the same document, side by side in one run:
//  1. POST /export-video of the reference scene (request to "done" event)
//     against `server render-video` of the same document (whole command);
//  2. POST /export-pdf of the reference scene, every frame (120 pages),
//     against `server render-pdf`.
// The reference scene is QS_REFERENCE_SCENE or the one the build writes to
// build/bench/reference/scene.json. The server gets it through the scripted python3
// of the tests, which copies it into place as the script's animation.
// EXPORTS_SERVER names another build's server program to serve the exports
// (the batch commands stay this build's), for a before-and-after pair.
//   build/bench/server_exports [RUNS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "reference_scene_path.hpp"
#include "server_fixture/server_fixture.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

bool run_command(const std::vector<std::string>& args) {
    auto r = qs_test::run_server_command(args, {{"QUILLSPAR_LOG", "warn"}});
    if (r.status != 0) std::fprintf(stderr, "%s failed: %s\n", args[0].c_str(), r.err.c_str());
    return r.status == 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const fs::path scene = bench_common::reference_scene_path();
    if (!fs::exists(scene)) {
        std::fprintf(stderr, "no reference scene at %s (build the bench_reference_scene target)\n", scene.c_str());
        return 1;
    }
    qs_test::ServerOptions options;
    options.path_prefix = qs_test::fixture_python_dir() / "bin";
    options.env.emplace_back("QUILLSPAR_LOG", "warn");
    if (const char* binary = std::getenv("EXPORTS_SERVER")) options.binary = binary;
    qs_test::ServerProcess server(options);
    if (!server.started()) {
        std::fprintf(stderr, "server did not start: %s\n", server.failure().c_str());
        return 1;
    }
    const fs::path project = server.project();
    std::ofstream(project / "scenes" / "reference.qspy")
        << "import shutil\nshutil.copyfile(" << '"' << scene.string() << '"' << ", OUTPUT)\n";
    std::ofstream(project / "sequences" / "reference.qssq") << R"({"scene_files":["scenes/reference.qspy"]})";
    {
        qs_test::WsClient ws(server.port(), server.api("/ws"));
        ws.send_text(R"({"type":"run","path":"scenes/reference.qspy"})");
        if (!ws.until(R"("type":"tree")")) {
            std::fprintf(stderr, "the reference scene did not load\n");
            return 1;
        }
    }
    const auto post = [&](std::string_view route, const std::string& body) {
        return qs_test::http_request(server.port(), "POST", server.api(route), body,
                                     {{"Content-Type", "application/json"}});
    };
    const fs::path out = server.root() / "batch";
    fs::create_directories(out);

    std::vector<double> export_video, render_video, export_pdf, render_pdf;
    for (int i = 0; i < runs; ++i) {
        auto start = Clock::now();
        auto video = post("/export-video", R"({"filename":"bench.mp4"})");
        export_video.push_back(seconds_since(start));
        if (video.body.find(R"("type":"done")") == std::string::npos) {
            std::fprintf(stderr, "export-video failed: %s\n", video.body.substr(video.body.size() - 300).c_str());
            return 1;
        }
        start = Clock::now();
        if (!run_command({"render-video", scene.string(), (out / "bench.mp4").string()})) return 1;
        render_video.push_back(seconds_since(start));

        start = Clock::now();
        auto pdf = post("/export-pdf",
                        R"({"seq_path":"sequences/reference.qssq","filename":"bench","fps":24,"frame_selection":"all"})");
        export_pdf.push_back(seconds_since(start));
        if (pdf.status != 200) {
            std::fprintf(stderr, "export-pdf failed: %s\n", pdf.body.c_str());
            return 1;
        }
        start = Clock::now();
        if (!run_command({"render-pdf", scene.string(), (out / "bench.pdf").string()})) return 1;
        render_pdf.push_back(seconds_since(start));
    }
    const double ev = median(export_video), rv = median(render_video), ep = median(export_pdf), rp = median(render_pdf);
    std::printf("reference scene, 120 frames, median of %d runs\n", runs);
    std::printf("export-video  %.3f s   render-video  %.3f s   ratio %.3f\n", ev, rv, ev / rv);
    std::printf("export-pdf    %.3f s   render-pdf    %.3f s   ratio %.3f\n", ep, rp, ep / rp);
    return 0;
}

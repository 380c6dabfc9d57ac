#pragma once
// Running the built program from a test: its path, a run that collects both
// streams, small animation documents and a fake ffmpeg first on PATH.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_run.hpp"

namespace program_test {

namespace fs = std::filesystem;

inline const fs::path kServer = fs::path(QS_BINARY_DIR) / "bin" / "server";

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline support::process::Output run_program(const fs::path& program, std::vector<std::string> args) {
    support::process::SpawnOptions o;
    o.program = program;
    o.args = std::move(args);
    o.pipe_stdout = true;
    o.pipe_stderr = true;
    auto r = support::process::run(o);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : support::process::Output{};
}

inline support::process::Output run_server(std::vector<std::string> args) { return run_program(kServer, std::move(args)); }

// A run of the program with its peak resident size, taken by a python3
// wrapper that runs it: the exit status (-1 when the program did not exit),
// the peak in KiB and what the program printed, both streams together.
struct MeasuredRun {
    int status = -1;
    long max_rss_kib = 0;
    std::string printed;
};

inline MeasuredRun run_server_measured(const std::vector<std::string>& args) {
    std::vector<std::string> wrapper = {"-c",
                                        "import resource, subprocess, sys\n"
                                        "r = subprocess.run(sys.argv[1:], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)\n"
                                        "sys.stderr.buffer.write(r.stdout)\n"
                                        "print(r.returncode, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n",
                                        kServer.string()};
    wrapper.insert(wrapper.end(), args.begin(), args.end());
    const support::process::Output r = run_program("/usr/bin/python3", std::move(wrapper));
    MeasuredRun run;
    std::istringstream in(r.out);
    in >> run.status >> run.max_rss_kib;
    run.printed = r.err;
    return run;
}

// One scene of `frames` frames, 30 x 20, with a red square moving right.
inline std::string scene_doc(int frames, const char* fill = "#336699", int width = 30) {
    return std::string(R"({"scene":{"name":"S","frames":)") + std::to_string(frames) + R"(,"fill_color":")" + fill +
           R"(","width":)" + std::to_string(width) + R"(,"height":20,"children":[1]},"nodes":[)"
           R"({"id":1,"kind":"rect","x":{"values":[{"frame":0,"value":0,"tr":"L"},{"frame":9,"value":20,"tr":"L"}]},)"
           R"("y":5,"width":10,"height":10,"z_level":0,"fill_color":"#ff0000","stroke_color":null,"stroke_width":0,"alpha":1}]})";
}

// Puts `script` (a shell script body) first on PATH as `ffmpeg` for the life
// of the object; "-version" always succeeds. The environment is the test's
// own, so programs started from the test see it.
class FakeFfmpegOnPath {
public:
    FakeFfmpegOnPath(const fs::path& dir, const std::string& script) {
        fs::create_directories(dir);
        std::ofstream(dir / "ffmpeg") << "#!/bin/sh\n[ \"$1\" = -version ] && exit 0\n" << script;
        fs::permissions(dir / "ffmpeg", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec |
                                            fs::perms::group_read | fs::perms::others_read);
        saved_ = std::getenv("PATH");
        setenv("PATH", (dir.string() + ":" + saved_).c_str(), 1);
    }
    ~FakeFfmpegOnPath() { setenv("PATH", saved_.c_str(), 1); }
    FakeFfmpegOnPath(const FakeFfmpegOnPath&) = delete;
    FakeFfmpegOnPath& operator=(const FakeFfmpegOnPath&) = delete;

private:
    std::string saved_;
};

}  // namespace program_test

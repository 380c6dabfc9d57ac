// The program without its window module: a copy of it in a directory of its
// own, whose ../lib holds no module or a broken one. Commands other than
// `play` start and run without ever loading SDL2; `play` says what failed.

#include <gtest/gtest.h>

#include "../player_fixtures.hpp"
#include "common/temp_dir.hpp"
#include "player/package.hpp"
#include "support/child_run.hpp"

namespace {

using namespace player_test;
namespace fs = std::filesystem;

class WithoutWindowModule : public ::testing::Test {
protected:
    WithoutWindowModule() {
        fs::create_directories(program.parent_path());
        fs::copy_file(fs::path(QS_BINARY_DIR) / "bin" / "server", program);
    }

    // The copy run without a display, with `assignments` (NAME=value) added
    // to its environment.
    support::process::Output run(const std::vector<std::string>& assignments, const std::vector<std::string>& args) {
        std::vector<std::string> env_args{"-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "TMPDIR=" + tmp.path().string()};
        env_args.insert(env_args.end(), assignments.begin(), assignments.end());
        env_args.push_back(program.string());
        env_args.insert(env_args.end(), args.begin(), args.end());
        auto ran = support::process::run({"/usr/bin/env", env_args, std::nullopt, true, true});
        EXPECT_TRUE(ran) << (ran ? "" : ran.error().text());
        return ran ? *ran : support::process::Output{};
    }

    fs::path package() {
        const fs::path doc = dir.path() / "red.json", out = dir.path() / "red.qspkg";
        write_bytes(doc, scene_doc(4));
        EXPECT_TRUE(player::write_package(std::vector<fs::path>{doc}, 24, out));
        return out;
    }

    test_common::TempDir dir;
    test_common::TempDir tmp;  // the program's system temporary directory
    const fs::path program = dir.path() / "bin" / "server";
    const fs::path module = dir.path() / "lib" / "libquillspar_window.so";
};

TEST_F(WithoutWindowModule, OtherCommandsNeverLoadSdl) {
    const fs::path frames = dir.path() / "frames";
    struct Case {
        std::vector<std::string> args;
        fs::path made;
    };
    const Case cases[] = {
        {{"--help"}, {}},
        {{"render-png", (fs::path(QS_SOURCE_DIR) / "examples" / "demo.json").string(), frames.string(), "--frames",
          "0"},
         frames / "frame0.png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        // The dynamic loader's trace names every library the program loads.
        auto ran = run({"LD_DEBUG=libs"}, c.args);
        EXPECT_EQ(ran.status.code, 0) << ran.err;
        EXPECT_NE(ran.err.find("libc.so"), std::string::npos) << "the loader traced the start";
        EXPECT_EQ(ran.err.find("SDL"), std::string::npos);
        EXPECT_EQ(ran.err.find("libquillspar_window"), std::string::npos);
        if (!c.made.empty()) {
            EXPECT_TRUE(fs::is_regular_file(c.made));
        }
    }
}

TEST_F(WithoutWindowModule, PlayWithABrokenModuleSaysWhatFailed) {
    fs::create_directories(module.parent_path());
    write_bytes(module, "not a library\n");
    auto ran = run({}, {"play", package().string()});
    EXPECT_EQ(ran.status.code, 1);
    const std::string start = "error: failed to load the player window: " + module.string() + ": ";
    EXPECT_TRUE(ran.err.starts_with(start)) << ran.err;
    EXPECT_GT(ran.err.size(), start.size() + 1) << "the loader's own words follow";
    EXPECT_EQ(std::count(ran.err.begin(), ran.err.end(), '\n'), 1) << ran.err;
    EXPECT_TRUE(ran.err.ends_with('\n'));
    EXPECT_TRUE(entries_with_prefix(tmp.path(), "quillspar-player-").empty()) << "the package's directory is removed";
}

// Nothing beside the copy: the build's own module is loaded, and the player
// goes on to look for a display.
TEST_F(WithoutWindowModule, PlayFallsBackToTheBuildsModule) {
    auto ran = run({}, {"play", package().string()});
    EXPECT_EQ(ran.status.code, 1);
    EXPECT_EQ(ran.err, "error: no display to open the player window on (neither DISPLAY nor WAYLAND_DISPLAY is set)\n");
}

}  // namespace

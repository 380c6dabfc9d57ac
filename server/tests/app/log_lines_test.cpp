// Log lines as users meet them on standard output: the spans of a frame's
// evaluation before the target, and values from outside escaped.
#include <gtest/gtest.h>

#include <sstream>

#include "../common/program.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace program_test;

namespace {

class LogLines : public ::testing::Test {
protected:
    void SetUp() override { dir_ = *support::create_temp_dir("quillspar-log-lines-test-"); }
    void TearDown() override { support::remove_tree_quietly(dir_); }

    // The server with a log filter of its own (the tests' environment keeps warnings only).
    static support::process::Output run_logged(const std::string& filter, std::vector<std::string> args) {
        args.insert(args.begin(), {"QUILLSPAR_LOG=" + filter, "NO_COLOR=1", kServer.string()});
        return run_program("/usr/bin/env", std::move(args));
    }
    // The lines of `out` without their time stamps.
    static std::vector<std::string> untimed_lines(const std::string& out) {
        std::vector<std::string> lines;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) {
            const auto space = line.find("Z ");
            lines.push_back(space == std::string::npos ? line : line.substr(space + 2));
        }
        return lines;
    }
    static bool has_line(const std::vector<std::string>& lines, const std::string& wanted) {
        return std::find(lines.begin(), lines.end(), wanted) != lines.end();
    }

    fs::path dir_;
};

TEST_F(LogLines, KeyframeEventsStandInsideTheirValueNodeAndFrame) {
    std::ofstream(dir_ / "anim.json") << scene_doc(10);
    auto r = run_logged("trace", {"render-png", (dir_ / "anim.json").string(), (dir_ / "out").string(), "--frames", "3"});
    ASSERT_EQ(r.status.code, 0) << r.err;
    const auto lines = untimed_lines(r.out);
    const std::string expected = "TRACE frame{frame=3}:node.eval{node_id=1}:av.eval: engine::avalue: interpolating frame=3 "
                                 "left_f=0 right_f=9 t=0.3333333333333333";
    EXPECT_TRUE(has_line(lines, expected)) << r.out;
    // Outside the frame's evaluation no span is shown.
    EXPECT_TRUE(has_line(lines, " INFO server::render: rendering frames count=1")) << r.out;

    // A span the filter leaves out is not shown, and the events it holds still are.
    auto values_only = run_logged("warn,engine::avalue=trace",
                                  {"render-png", (dir_ / "anim.json").string(), (dir_ / "out").string(), "--frames", "3"});
    ASSERT_EQ(values_only.status.code, 0) << values_only.err;
    EXPECT_TRUE(has_line(untimed_lines(values_only.out),
                         "TRACE av.eval: engine::avalue: interpolating frame=3 left_f=0 right_f=9 t=0.3333333333333333"))
        << values_only.out;
}

// An output path with a line break, an escape sequence and bytes that are not
// UTF-8 stays on its line, in the message and in the fields alike.
TEST_F(LogLines, OutsideValuesAreEscapedInMessagesAndFields) {
    std::ofstream(dir_ / "anim.json") << scene_doc(1);
    const fs::path out = dir_ / "out\nWARN forged\x1b[2K\xff";
    auto r = run_logged("info", {"render-png", (dir_ / "anim.json").string(), out.string()});
    ASSERT_EQ(r.status.code, 0) << r.err;
    const std::string shown = (dir_ / "out\\nWARN forged\\u{1b}[2K\xEF\xBF\xBD").string();
    EXPECT_TRUE(has_line(untimed_lines(r.out), " INFO server::render: wrote " + shown + "/frame0.png frame=0")) << r.out;
    // So is the closing line of the command.
    EXPECT_TRUE(has_line(untimed_lines(r.out), "rendered 1 frame(s) to " + shown)) << r.out;
    EXPECT_EQ(r.out.find("\nWARN forged"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\xff'), std::string::npos) << r.out;
}

}  // namespace

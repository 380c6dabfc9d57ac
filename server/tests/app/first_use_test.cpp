// What a new user meets first: the make targets, the `quillspar` link and the
// README's usage lines, each run as written from a checkout.
#include <gtest/gtest.h>

#include "../common/program.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace program_test;

namespace {

const fs::path kSource = QS_SOURCE_DIR;

// The command lines of the README's "Using the program" block, comments dropped.
std::vector<std::string> readme_usage_lines() {
    std::istringstream in(read_file(kSource / "README.md"));
    std::vector<std::string> lines;
    bool in_section = false, in_block = false;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("## ")) in_section = line == "## Using the program";
        if (!in_section) continue;
        if (line.starts_with("```")) {
            in_block = !in_block;
            continue;
        }
        if (!in_block || line.empty() || line.starts_with("#")) continue;
        if (auto comment = line.find("  #"); comment != std::string::npos) line.resize(comment);
        while (!line.empty() && line.back() == ' ') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> make_dry_run(const std::string& target) {
    auto make = support::process::find_in_path("make");
    if (!make) return {};
    std::vector<std::string> args = {"-n", "-C", kSource.string(), "BUILD=" + std::string(QS_BINARY_DIR)};
    if (!target.empty()) args.push_back(target);
    auto r = run_program(*make, args);
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

bool any_line_has(const std::vector<std::string>& lines, std::string_view text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

TEST(FirstUse, PlainMakeBuildsTheProgramAndDemoOnlyWhatItRuns) {
    auto plain = make_dry_run("");
    if (plain.empty()) GTEST_SKIP() << "make missing";
    EXPECT_TRUE(any_line_has(plain, "--target server_main")) << "plain make does not build the program";
    auto demo = make_dry_run("demo");
    EXPECT_TRUE(any_line_has(demo, "--target server_main"));
    EXPECT_TRUE(any_line_has(demo, "scripts/demo.sh"));
    // The full build (tests, benchmarks) is a cmake --build without a target.
    for (const auto& l : demo) {
        if (l.find("cmake --build") != std::string::npos) {
            EXPECT_NE(l.find("--target"), std::string::npos) << l;
        }
    }
}

TEST(FirstUse, QuillsparLinkRunsTheProgram) {
    fs::path link = kServer.parent_path() / "quillspar";
    ASSERT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), "server");
    auto help = run_program(link, {"--help"});
    EXPECT_EQ(help.status.code, 0);
    EXPECT_TRUE(help.out.starts_with("Usage: quillspar <COMMAND>") || help.out.find("Usage: quillspar") != std::string::npos)
        << help.out;
}

// Each usage line runs as written, from a directory laid out like a checkout
// (build/ and examples/), so the README never names a file a clone lacks.
TEST(FirstUse, ReadmeUsageLinesRunAsWritten) {
    auto lines = readme_usage_lines();
    ASSERT_GE(lines.size(), 5u);
    fs::path work = *support::create_temp_dir("quillspar-readme-test-");
    fs::create_directory_symlink(QS_BINARY_DIR, work / "build");
    fs::create_directory_symlink(kSource / "examples", work / "examples");
    const bool have_ffmpeg = support::process::find_in_path("ffmpeg").has_value();
    auto sh = support::process::find_in_path("sh");
    ASSERT_TRUE(sh);
    for (const auto& line : lines) {
        SCOPED_TRACE(line);
        if (line.find("render-video") != std::string::npos && !have_ffmpeg) continue;
        // PATH as the README says to set it, so `quillspar ...` lines run too.
        auto r = run_program(*sh, {"-c", "cd \"$0\" && export PATH=\"$PWD/build/bin:$PATH\" && " + line, work.string()});
        EXPECT_EQ(r.status.code, 0) << r.err;
    }
    EXPECT_TRUE(fs::exists(work / "out"));
    support::remove_tree_quietly(work);
}

}  // namespace

/*
 * Tests project initialization. kInitTemplates must match four files written out here by hand.
 * run_init, driven with string streams, must create the directories, write each missing template
 * and skip any path already there, symbolic links included. Small helpers rebuild its exact
 * colored lines, so each test compares whole outputs: the header and created lines on stdout,
 * warnings and errors on stderr, and the closing only after success. A fixture gives each test a
 * fresh temporary root. write_new_file is also tested alone for refusing paths that appear after
 * the check.
 */
#include "server/templates.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "server/config.hpp"

namespace server {
namespace {

namespace fs = std::filesystem;

// The four files as the user gets them, written out independently of the code.
const std::vector<std::pair<std::string, std::string>> kExpectedFiles = {
    {"quillspar.toml",
     "fps = 24\n\n# Prologue is automatically included into any scene file\nprologue = \"prologue.py\"\n"},
    {"prologue.py",
     "from quillspar import *\n\nset_default_scene(width=300, height=200, color=\"white\", cue_at_start=True)\n"},
    {"scenes/scene1.qspy", "with Scene():\n    stext(\"Hello world!\").fade_out()\n"},
    {"sequences/sequence1.qssq", "{\n  \"scene_files\": [\n    \"scenes/scene1.qspy\"\n  ]\n}\n"},
};

// Bold and color escapes, each reset after its word; this header opens stdout even on runs that
// fail.
const std::string kHeader = "\n  \x1b[1m\x1b[95mQuill\x1b[0m\n  \x1b[1m\x1b[94m   Spar\x1b[0m\n\n";

// The directory appears twice, exactly as given to run_init, with no normalizing.
std::string closing(const std::string& dir) {
    return "\n  \x1b[1m\x1b[92minitialized\x1b[0m project in \x1b[1m" + dir +
           "\x1b[0m\n\n  open your project with:\n\n     \x1b[1mquillspar open " + dir + "\x1b[0m\n\n";
}
// Each created line goes to stdout in template order with the full joined path; each skip warning
// goes to stderr.
std::string created(const std::string& path) { return "  \x1b[92mcreated\x1b[0m " + path + "\n"; }
std::string skipped(const std::string& path) {
    return "  \x1b[93m\x1b[1mwarning:\x1b[0m " + path + " already exists, skipping\n";
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct InitRun {
    int status;
    std::string out, err;
};

// Stands in string streams for stdout and stderr, so no subprocess is needed.
InitRun init(const fs::path& dir) {
    std::ostringstream out, err;
    const int status = run_init(dir, out, err);
    return {status, out.str(), err.str()};
}

class RunInit : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::path(::testing::TempDir()) / "qs-init-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        // The non-throwing form of permissions does nothing when "locked" is missing. Otherwise it
        // undoes the read-only mode one test leaves, so remove_all can delete inside.
        fs::permissions(root_ / "locked", fs::perms::owner_all, ec);
        fs::remove_all(root_);
    }
    fs::path root_;
};

TEST(InitTemplates, TextsAndByteLengths) {
    ASSERT_EQ(kInitTemplates.size(), kExpectedFiles.size());
    // Lengths are pinned separately, so a change made to both a template and its copy above is
    // still caught.
    const std::size_t lengths[] = {92, 100, 51, 52};
    for (std::size_t i = 0; i < kInitTemplates.size(); ++i) {
        EXPECT_EQ(kInitTemplates[i].path, kExpectedFiles[i].first);
        EXPECT_EQ(kInitTemplates[i].text, kExpectedFiles[i].second);
        EXPECT_EQ(kInitTemplates[i].text.size(), lengths[i]) << kInitTemplates[i].path;
    }
    // The configuration template reads back as fps 24 with the prologue.
    auto config = parse_project_config(kInitTemplates[0].text);
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(*config, (ProjectConfig{24, "prologue.py", {}}));
}

// Every missing parent is created, and all four files are reported and written in template order.
TEST_F(RunInit, NewNestedDirectory) {
    const fs::path dir = root_ / "a" / "b" / "proj";
    const InitRun run = init(dir);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    std::string expected = kHeader;
    for (const auto& [path, text] : kExpectedFiles) expected += created((dir / path).string());
    expected += closing(dir.string());
    EXPECT_EQ(run.out, expected);
    for (const auto& [path, text] : kExpectedFiles) EXPECT_EQ(read_file(dir / path), text) << path;
    EXPECT_TRUE(fs::is_directory(dir / "scenes"));
    EXPECT_TRUE(fs::is_directory(dir / "sequences"));
}

// On the second run every file is skipped and reported, stdout holds only the header and closing,
// the user's edit survives, and the status is still 0.
TEST_F(RunInit, SecondRunSkipsEveryFileAndKeepsEdits) {
    const fs::path dir = root_ / "proj";
    ASSERT_EQ(init(dir).status, 0);
    std::ofstream(dir / "prologue.py", std::ios::trunc) << "edited\n";

    const InitRun again = init(dir);
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, kHeader + closing(dir.string()));
    std::string warnings;
    for (const auto& [path, text] : kExpectedFiles) warnings += skipped((dir / path).string());
    EXPECT_EQ(again.err, warnings);
    EXPECT_EQ(read_file(dir / "prologue.py"), "edited\n");
    EXPECT_EQ(read_file(dir / "quillspar.toml"), kExpectedFiles[0].second);
}

// Any existing path counts as present, even a directory; the two skips are listed in template
// order and only the missing files are written.
TEST_F(RunInit, OnlyMissingFilesAreWritten) {
    const fs::path dir = root_ / "proj";
    fs::create_directories(dir / "prologue.py");  // a directory where a file belongs
    std::ofstream(dir / "quillspar.toml") << "fps = 60\n";

    const InitRun run = init(dir);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, skipped((dir / "quillspar.toml").string()) + skipped((dir / "prologue.py").string()));
    EXPECT_EQ(run.out, kHeader + created((dir / "scenes/scene1.qspy").string()) +
                           created((dir / "sequences/sequence1.qssq").string()) + closing(dir.string()));
    EXPECT_EQ(read_file(dir / "quillspar.toml"), "fps = 60\n");
    EXPECT_TRUE(fs::is_directory(dir / "prologue.py"));
    EXPECT_EQ(read_file(dir / "scenes/scene1.qspy"), kExpectedFiles[2].second);
}

// The presence check must not follow links: both links are skipped, the dangling one's target is
// never created, and the linked file keeps its content.
TEST_F(RunInit, NeverWritesThroughSymbolicLinks) {
    const fs::path dir = root_ / "proj";
    fs::create_directories(dir / "scenes");
    // A dangling link where a template goes: following it would create the target.
    const fs::path target = root_ / "outside.qspy";
    fs::create_symlink(target, dir / "scenes/scene1.qspy");
    // A link to an existing file: its content must stay.
    const fs::path existing = root_ / "existing.toml";
    std::ofstream(existing) << "mine\n";
    fs::create_symlink(existing, dir / "quillspar.toml");

    const InitRun run = init(dir);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, skipped((dir / "quillspar.toml").string()) + skipped((dir / "scenes/scene1.qspy").string()));
    EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
    EXPECT_TRUE(fs::is_symlink(dir / "scenes/scene1.qspy"));
    EXPECT_EQ(read_file(existing), "mine\n");
    EXPECT_EQ(read_file(dir / "prologue.py"), kExpectedFiles[1].second);
}

TEST_F(RunInit, WriteNewFileRefusesWhatAppearedMeanwhile) {
    // The check before writing can be outrun; the creation itself must refuse.
    const fs::path dangling = root_ / "dangling";
    fs::create_symlink(root_ / "nowhere", dangling);
    const fs::path file = root_ / "file";
    std::ofstream(file) << "old";

    // The result is false for a dangling link or an existing file, with nothing written, and true
    // for a new path. A missing parent directory gives an error holding the system's text.
    EXPECT_EQ(write_new_file(dangling, "new"), false);
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "nowhere")));
    EXPECT_EQ(write_new_file(file, "new"), false);
    EXPECT_EQ(read_file(file), "old");
    EXPECT_EQ(write_new_file(root_ / "fresh", "new"), true);
    EXPECT_EQ(read_file(root_ / "fresh"), "new");
    EXPECT_EQ(write_new_file(root_ / "no" / "dir", "x").error(), "No such file or directory");
}

// The target is a regular file, so creating the directory fails. The status is 1, stdout has only
// the header, and the error is one line.
TEST_F(RunInit, DirectoryThatIsAFileFails) {
    const fs::path dir = root_ / "file";
    std::ofstream(dir) << "x";
    const InitRun run = init(dir);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, kHeader);
    EXPECT_TRUE(run.err.starts_with("  \x1b[91m\x1b[1merror:\x1b[0m failed to create directory " + dir.string() + ": "))
        << run.err;
    EXPECT_TRUE(run.err.ends_with("\n"));
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1);
}

// The subdirectories are made before any file, so a failure there leaves no template written and
// stops before sequences.
TEST_F(RunInit, SubdirectoryThatIsAFileFails) {
    const fs::path dir = root_ / "proj";
    fs::create_directories(dir);
    std::ofstream(dir / "scenes") << "x";
    const InitRun run = init(dir);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, kHeader);
    EXPECT_TRUE(run.err.starts_with("  \x1b[91m\x1b[1merror:\x1b[0m failed to create directory " +
                                    (dir / "scenes").string() + ": "))
        << run.err;
    EXPECT_FALSE(fs::exists(dir / "quillspar.toml"));
    EXPECT_FALSE(fs::exists(dir / "sequences"));
}

TEST_F(RunInit, UnwritableFileStopsWithAnError) {
    // Root bypasses the read-only mode, so the expected failure would not happen.
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
    const fs::path dir = root_ / "locked";
    fs::create_directories(dir / "scenes");
    fs::create_directories(dir / "sequences");
    std::ofstream(dir / "quillspar.toml") << "fps = 1\n";
    // Read and search only: the existing toml is still found and skipped, but creating prologue.py
    // fails.
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);

    const InitRun run = init(dir);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, skipped((dir / "quillspar.toml").string()) + "  \x1b[91m\x1b[1merror:\x1b[0m failed to create " +
                           (dir / "prologue.py").string() + ": Permission denied\n");
    // The failed run prints neither created lines nor the closing.
    EXPECT_EQ(run.out, kHeader);
}

TEST_F(RunInit, WriteFailureKeepsEarlierFilesAndStops) {
    // A directory in which nobody, root included, can create files.
    if (!fs::is_directory("/proc/self/fdinfo")) GTEST_SKIP() << "no /proc";
    const fs::path dir = root_ / "proj";
    fs::create_directories(dir);
    // scenes links to a system directory where creation fails, so the first two files are written
    // before the third fails.
    fs::create_directory_symlink("/proc/self/fdinfo", dir / "scenes");

    const InitRun run = init(dir);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, kHeader + created((dir / "quillspar.toml").string()) + created((dir / "prologue.py").string()));
    const std::string prefix =
        "  \x1b[91m\x1b[1merror:\x1b[0m failed to create " + (dir / "scenes/scene1.qspy").string() + ": ";
    // Only the prefix is fixed; the system's reason must follow it, longer than just the newline.
    EXPECT_TRUE(run.err.starts_with(prefix) && run.err.size() > prefix.size() + 1) << run.err;
    EXPECT_EQ(read_file(dir / "prologue.py"), kExpectedFiles[1].second);
    EXPECT_FALSE(fs::exists(dir / "sequences/sequence1.qssq"));
}

TEST_F(RunInit, RelativeDirectoryIsShownAsTyped) {
    const fs::path previous = fs::current_path();
    // Paths are joined to the relative directory as typed, and the working directory is put back
    // before the checks.
    fs::current_path(root_);
    const InitRun run = init("proj");
    const InitRun trailing = init("other/");
    fs::current_path(previous);

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, kHeader + created("proj/quillspar.toml") + created("proj/prologue.py") +
                           created("proj/scenes/scene1.qspy") + created("proj/sequences/sequence1.qssq") +
                           closing("proj"));
    EXPECT_TRUE(trailing.out.find(created("other/quillspar.toml")) != std::string::npos) << trailing.out;
    // A trailing slash stays in the closing and gives no doubled separator in the created paths.
    EXPECT_TRUE(trailing.out.ends_with(closing("other/")));
    EXPECT_EQ(read_file(root_ / "proj/sequences/sequence1.qssq"), kExpectedFiles[3].second);
}

}  // namespace
}  // namespace server

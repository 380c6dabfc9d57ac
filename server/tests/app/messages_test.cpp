// Error lines as users meet them: the system's own line in place of library
// text, one line per error whatever the document holds, and the program's
// own multi-line messages on their lines.
#include <gtest/gtest.h>

#include <regex>

#include "../common/program.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace program_test;

namespace {

// Fixture for the error-line tests: each test gets its own fresh temporary directory holding
// anim.json, a scene document whose frame count is 3, and TearDown removes the whole tree whatever
// the test left in it.
class Messages : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = *support::create_temp_dir("quillspar-messages-test-");
        std::ofstream(dir_ / "anim.json") << scene_doc(3, "#336699", 32);
    }
    void TearDown() override { support::remove_tree_quietly(dir_); }
    fs::path dir_;
};

// TMPDIR names a directory that does not exist, so creating the video's frame directory fails
// before ffmpeg runs, and the line must name the full path the program tried.
TEST_F(Messages, MissingTemporaryDirectoryNamesTheDirectory) {
    FakeFfmpegOnPath fake(dir_ / "bin", "exit 0\n");
    setenv("TMPDIR", (dir_ / "missing").c_str(), 1);
    auto r = run_server({"render-video", (dir_ / "anim.json").string(), (dir_ / "v.mp4").string()});
    // TMPDIR is reset at once so no later test in this process inherits the missing directory.
    unsetenv("TMPDIR");
    EXPECT_EQ(r.status.code, 1);
    // The numeric suffix of the frame directory differs per run, hence a regex; regex_match must
    // cover the whole of stderr, so a second line would fail it, e.g. "error: failed to create
    // output directory <dir>/missing/quillspar-video-4711: No such file or directory\n".
    std::regex line("error: failed to create output directory " + (dir_ / "missing").string() +
                    "/quillspar-video-[0-9]+: No such file or directory\n");
    EXPECT_TRUE(std::regex_match(r.err, line)) << r.err;
}

// Two fake ffmpeg outcomes that must each end with exit code 1, one error line holding exactly one
// line break, no "Success" text, and an untouched earlier output file.
TEST_F(Messages, FfmpegOutcomesAreNeverSuccess) {
    struct Case {
        std::string name;
        std::string script;
        fs::path output;
        std::string error_prefix;
    };
    // A directory in place of the output file makes the fake's printf into it fail, so the script
    // exits 1 the way a real ffmpeg would refuse.
    fs::create_directories(dir_ / "a-dir.mp4");
    // The directory case checks only the prefix because ffmpeg's own reason follows it; the
    // no-output case exits 0 without writing, so the whole line is known.
    const Case cases[] = {
        // The output is a directory: written in place, so ffmpeg itself says why it cannot.
        {"directory", "for last; do :; done\nprintf video > \"$last\" || exit 1\n", dir_ / "a-dir.mp4", "error: ffmpeg failed: "},
        {"no output", "exit 0\n", dir_ / "none.mp4", "error: ffmpeg wrote no output to " + (dir_ / "none.mp4").string() + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // &c - cases is the case's index, giving bin-0 and bin-1, so each fake ffmpeg has a
        // directory of its own.
        FakeFfmpegOnPath fake(dir_ / ("bin-" + std::to_string(&c - cases)), c.script);
        if (!fs::is_directory(c.output)) std::ofstream(c.output) << "previous";
        auto r = run_server({"render-video", (dir_ / "anim.json").string(), c.output.string()});
        EXPECT_EQ(r.status.code, 1);
        EXPECT_TRUE(r.err.starts_with(c.error_prefix)) << r.err;
        EXPECT_EQ(r.err.find("Success"), std::string::npos) << r.err;
        // Exactly one line break means the message did not spill onto a second line, whatever text
        // ffmpeg or the system supplied.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        if (!fs::is_directory(c.output)) {
            EXPECT_EQ(read_file(c.output), "previous");
        }
    }
}

// A frame count of 4294967295 must be handled as a range: the PNG run stops at the first failing
// frame, and the PDF run refuses before writing anything.
TEST_F(Messages, HugeFrameCountsAreRangesNotLists) {
    std::string doc = scene_doc(3, "#336699", 32);
    // Ten characters is the length of "\"frames\":3", so exactly the count written by scene_doc is
    // replaced.
    doc.replace(doc.find("\"frames\":3"), 10, "\"frames\":4294967295");
    std::ofstream(dir_ / "long.json") << doc;
    // The first frame cannot be written, so the run ends at once.
    fs::create_directories(dir_ / "out" / "frame0.png");
    // A directory named frame0.png makes the very first frame's write fail, so the run ends
    // quickly with the system's "Is a directory" line and not after billions of frames.
    auto png = run_server({"render-png", (dir_ / "long.json").string(), (dir_ / "out").string(), "-t", "1"});
    EXPECT_EQ(png.status.code, 1);
    EXPECT_EQ(png.err, "error: Is a directory\n");
    auto pdf = run_server({"render-pdf", (dir_ / "long.json").string(), (dir_ / "long.pdf").string()});
    EXPECT_EQ(pdf.status.code, 1);
    EXPECT_EQ(pdf.err, "error: 4294967295 frames are too many for one PDF document (at most 1000000 pages)\n");
    EXPECT_FALSE(fs::exists(dir_ / "long.pdf"));
}

TEST_F(Messages, ControlAndLineSeparatorCharactersAreEscaped) {
    std::string doc = scene_doc(3);
    doc.replace(doc.find("\"kind\":\"rect\""), 13, "\"kind\":\"x\\u0000\\r\\n\\u2028\\u001b[2Kerror: forged\"");
    std::ofstream(dir_ / "forged.json") << doc;
    auto r = run_server({"render-png", (dir_ / "forged.json").string(), (dir_ / "out").string()});
    EXPECT_EQ(r.status.code, 1);
    // One line break in all, the final one: none of the parsed characters may start a new console
    // line.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find("x\\0\\r\\n\\u{2028}\\u{1b}[2Kerror: forged"), std::string::npos) << r.err;
    EXPECT_TRUE(r.err.starts_with("error: failed to parse animation JSON: ")) << r.err;

    // A command-line error is escaped the same way.
    auto usage = run_server({"render-png", (dir_ / "anim.json").string(), "out", "--frames", "1\nerror: forged"});
    // Command-line errors end with code 2, while failures during a run end with code 1 throughout
    // this file.
    EXPECT_EQ(usage.status.code, 2);
    EXPECT_EQ(usage.err.find("\nerror: forged"), std::string::npos) << usage.err;
}

// The TOML error's frame stands on its own lines after the program's words,
// followed by the empty line that its last line break leaves; the file's own
// characters in it are escaped (all but TAB, which breaks no line), and the
// carets stand under the characters as they are shown.
TEST_F(Messages, ProjectConfigurationErrorsPrintTheirFrame) {
    struct Case {
        const char* name;
        std::string toml;
        std::string frame;
    };
    // Each case pairs a configuration with the exact frame expected; the column is 1-based and the
    // carets span the shown value, e.g. "fps = -1" gives column 7 and two carets under "-1".
    const Case cases[] = {
        {"negative", "fps = -1\n",
         "TOML parse error at line 1, column 7\n  |\n1 | fps = -1\n  |       ^^\n"
         "invalid value: integer `-1`, expected u32\n"},
        {"too large", "fps = 4294967296\n",
         "TOML parse error at line 1, column 7\n  |\n1 | fps = 4294967296\n  |       ^^^^^^^^^^\n"
         "invalid value: integer `4294967296`, expected u32\n"},
        {"float", "fps = 24.0\n",
         "TOML parse error at line 1, column 7\n  |\n1 | fps = 24.0\n  |       ^^^^\n"
         "invalid type: floating point `24.0`, expected u32\n"},
        {"boolean", "fps = true\n",
         "TOML parse error at line 1, column 7\n  |\n1 | fps = true\n  |       ^^^^\n"
         "invalid type: boolean `true`, expected u32\n"},
        {"string", "fps = \"24\"\n",
         "TOML parse error at line 1, column 7\n  |\n1 | fps = \"24\"\n  |       ^^^^\n"
         "invalid type: string \"24\", expected u32\n"},
        {"date", "fps = 1979-05-27\n",
         "TOML parse error at line 1, column 7\n  |\n1 | fps = 1979-05-27\n  |       ^^^^^^^^^^\n"
         "invalid type: map, expected u32\n"},
        {"table header", "[fps]\n",
         "TOML parse error at line 1, column 1\n  |\n1 | [fps]\n  | ^^^^^\ninvalid type: map, expected u32\n"},
        {"prologue integer", "prologue = 5\n",
         "TOML parse error at line 1, column 12\n  |\n1 | prologue = 5\n  |            ^\n"
         "invalid type: integer `5`, expected a string\n"},
        {"font_directories string", "font_directories = \"fonts\"\n",
         "TOML parse error at line 1, column 20\n  |\n1 | font_directories = \"fonts\"\n  |                    ^^^^^^^\n"
         "invalid type: string \"fonts\", expected a sequence\n"},
        {"font_directories element", "font_directories = [\"a\", 1]\n",
         "TOML parse error at line 1, column 26\n  |\n1 | font_directories = [\"a\", 1]\n  |                          ^\n"
         "invalid type: integer `1`, expected a string\n"},
        {"duplicate at the root", "fps = 1\nfps = 2\n",
         "TOML parse error at line 2, column 7\n  |\n2 | fps = 2\n  |       ^\nduplicate key `fps` in document root\n"},
        {"duplicate in a table", "[t]\na = 1\na = 2\n",
         "TOML parse error at line 3, column 5\n  |\n3 | a = 2\n  |     ^\nduplicate key `a` in table `t`\n"},
        {"first in document order", "x = 1\nprologue = 5\nfps = -1\n",
         "TOML parse error at line 2, column 12\n  |\n2 | prologue = 5\n  |            ^\n"
         "invalid type: integer `5`, expected a string\n"},
        {"syntax error after bad values", "fps = -1\nprologue = 5\nx = \n",
         "TOML parse error at line 3, column 5\n  |\n3 | x = \n  |     ^\n"
         "Error while parsing key-value pair: expected value, saw '\\n'\n"},
        {"line 10", std::string(9, '\n') + "prologue = [1,\n 2]\n",
         "TOML parse error at line 10, column 12\n   |\n10 | prologue = [1,\n   |            ^^^\n"
         "invalid type: sequence, expected a string\n"},
        // Characters of the file that could end or rewrite a console line.
        {"escape in a comment", "fps = 1 # \x1b[2K\n",
         "TOML parse error at line 1, column 11\n  |\n1 | fps = 1 # \\u{1b}[2K\n  |           ^^^^^^\n"
         "Error while parsing comment: control characters other than TAB (U+0009) are explicitly prohibited in "
         "comments\n"},
        {"carriage return inside a line", "fps = 1 \r x = 2\n",
         "TOML parse error at line 1, column 10\n  |\n1 | fps = 1 \\r x = 2\n  |           ^\n"
         "Error while parsing key-value pair: expected '\\n' after '\\r', saw ' '\n"},
        {"line separator in a string", "fps = \"a\xE2\x80\xA8" "b\"\n",
         "TOML parse error at line 1, column 7\n  |\n1 | fps = \"a\\u{2028}b\"\n  |       ^^^^^^^^^^^^\n"
         "invalid type: string \"a\\u{2028}b\", expected u32\n"},
        {"tabs", "fps\t=\t-1\n",
         "TOML parse error at line 1, column 7\n  |\n1 | fps\t=\t-1\n  |    \t \t^^\n"
         "invalid value: integer `-1`, expected u32\n"},
        {"tab before an escape", "\tfps = 1 # \x7f\n",
         "TOML parse error at line 1, column 12\n  |\n1 | \tfps = 1 # \\u{7f}\n  | \t          ^^^^^^\n"
         "Error while parsing comment: control characters other than TAB (U+0009) are explicitly prohibited in "
         "comments\n"},
        {"control character in a duplicate key", "\"a\\u001bb\" = 1\n\"a\\u001bb\" = 2\n",
         "TOML parse error at line 2, column 14\n  |\n2 | \"a\\u001bb\" = 2\n  |              ^\n"
         "duplicate key `a\\u{1b}b` in document root\n"},
    };
    // Each case gets its own project directory, project-0, project-1 and so on, so no
    // configuration carries over between cases.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path project = dir_ / ("project-" + std::to_string(&c - cases));
        fs::create_directories(project);
        // Binary mode keeps bytes such as CR, ESC and 0x7f exactly as written, so the parser sees
        // them unchanged.
        std::ofstream(project / "quillspar.toml", std::ios::binary) << c.toml;
        auto r = run_server({"open", project.string()});
        EXPECT_EQ(r.status.code, 1);
        // The frame already ends with a line break and one more follows, which gives the empty
        // line the comment above the test describes.
        EXPECT_EQ(r.err, "error: failed to load quillspar.toml: " + c.frame + "\n");
    }

    // Errors that are no frame stay one line.
    fs::create_directories(dir_ / "latin1");
    // The lone byte 0xE9 is not valid UTF-8, so reading fails before any TOML parsing and the
    // message has no frame, only a single line.
    std::ofstream(dir_ / "latin1" / "quillspar.toml", std::ios::binary) << "prologue = \"\xE9\"\n";
    auto r = run_server({"open", (dir_ / "latin1").string()});
    EXPECT_EQ(r.status.code, 1);
    EXPECT_EQ(r.err, "error: failed to load quillspar.toml: stream did not contain valid UTF-8\n");
}

// Usage errors keep their own multi-line layout but must end with code 2 and print nothing on
// standard output.
TEST_F(Messages, UsageErrorsKeepTheirLinesAndEscapeWhatWasTyped) {
    // Builds the required-argument message: a header, one "  <NAME>" line per missing value, a
    // blank line, the usage line, a blank line and the help hint; for render-png given only a.json
    // just <OUTPUT_DIR> is listed.
    auto missing = [](const std::string& sub, const std::vector<std::string>& values, const std::string& usage) {
        std::string err = "error: the following required arguments were not provided:\n";
        for (const auto& v : values) err += "  <" + v + ">\n";
        return err + "\nUsage: server " + sub + " [OPTIONS] " + usage + "\n\nFor more information, try '--help'.\n";
    };
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{"open"}, missing("open", {"DIRECTORY"}, "<DIRECTORY>")},
        {{"render-png"}, missing("render-png", {"JSON_PATH", "OUTPUT_DIR"}, "<JSON_PATH> <OUTPUT_DIR>")},
        {{"render-png", "a.json"}, missing("render-png", {"OUTPUT_DIR"}, "<JSON_PATH> <OUTPUT_DIR>")},
        {{"render-video"}, missing("render-video", {"JSON_PATH", "OUTPUT_FILE"}, "<JSON_PATH> <OUTPUT_FILE>")},
        {{"render-pdf", "--frames", "1"},
         missing("render-pdf", {"JSON_PATH", "OUTPUT_FILE"}, "<JSON_PATH> <OUTPUT_FILE>")},
        {{"init"}, missing("init", {"DIRECTORY"}, "<DIRECTORY>")},
        {{"play"}, missing("play", {"PACKAGE"}, "<PACKAGE>")},
        // A typed word is escaped both where the message quotes it and inside the value parser's reason.
        {{"render-png", "a.json", "out", "--target-resolution", "1\n2\x1b"},
         "error: invalid value '1\\n2\\u{1b}' for '--target-resolution <TARGET_RESOLUTION>': expected WxH format, "
         "got '1\\n2\\u{1b}'\n\nUsage: server render-png [OPTIONS] <JSON_PATH> <OUTPUT_DIR>\n\n"
         "For more information, try '--help'.\n"},
        {{"open\r\nerror: forged"},
         "error: unrecognized subcommand 'open\\r\\nerror: forged'\n\nUsage: server <COMMAND>\n\n"
         "For more information, try '--help'.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        auto r = run_server(c.args);
        EXPECT_EQ(r.status.code, 2);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
}

// A path holding a line break or bytes that are not UTF-8 still yields a single error line with
// exit code 1.
TEST_F(Messages, PathsWithLineBreaksOrBytesThatAreNotUtf8AreEscapedInErrorLines) {
    const std::string forged = (dir_ / "a\nerror: forged").string();
    // The shown path holds a backslash and the letter n where the real path has a line break.
    const std::string shown = (dir_ / "a\\nerror: forged").string();
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // The two invalid bytes 0xff and 0xc3 each appear as one U+FFFD replacement character in the
    // expected line, while the readable parts of the path stay as typed.
    const Case cases[] = {
        {{"open", forged},
         "error: " + shown + " does not contain quillspar.toml \u2014 run `quillspar init " + shown + "` first\n"},
        {{"render-png", forged, (dir_ / "out").string()},
         "error: failed to read " + shown + ": No such file or directory\n"},
        // Bytes that are not UTF-8 are no character a console could show.
        {{"render-png", (dir_ / "a\xff\xc3.json").string(), (dir_ / "out").string()},
         "error: failed to read " + (dir_ / "a\xEF\xBF\xBD\xEF\xBF\xBD.json").string() + ": No such file or directory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        auto r = run_server(c.args);
        EXPECT_EQ(r.status.code, 1);
        EXPECT_EQ(r.err, c.err);
    }
}

}  // namespace

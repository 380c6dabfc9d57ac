/*
 * Checks how the exports take their inputs: file names, sequence files, the prologue path, the
 * frame rate and the temporary directories. shared_file_name_rows reads a table of names from a
 * fixture file, and each row's expected results are checked against both is_plain_export_filename
 * and validate_export_filename. The sequence tests cover both the parsing of text and the reading
 * of files, with their exact error texts. The prologue tests change the process's working
 * directory, so they restore it before making any check.
 */
#include "server/export_sequence.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/temp_dir.hpp"
#include "export_test_scenes.hpp"
#include "support/json_reader.hpp"
#include "server/served_error.hpp"
#include "support/temp_dir.hpp"

namespace {

// One row of the table of export file names that the page's own check
// (web/dist/js/checks.js) is held to as well: the name, whether the video
// export takes it as it is, and what the sequence exports make of it.
struct FileNameRow {
    std::string name;
    // Whether is_plain_export_filename should accept the name unchanged.
    bool plain = false;
    // The name that validate_export_filename should return; empty when the name must be refused.
    std::optional<std::string> trimmed;
};

// Each row of the table is a JSON array: the name, the plain flag, and either the trimmed name or
// null.
std::vector<FileNameRow> shared_file_name_rows() {
    std::ifstream in(std::filesystem::path(QS_FIXTURES_DIR) / "export_file_names.json", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    support::JsonReader reader(text);
    std::vector<FileNameRow> rows;
    auto read_row = [&rows](support::JsonReader& element) -> support::JsonStatus {
        FileNameRow row;
        std::size_t field = 0;
        auto read_field = [&row, &field](support::JsonReader& value) -> support::JsonStatus {
            // Fields are matched by position: the first is the name, the second is the flag, and
            // every later one is read as the trimmed name.
            switch (field++) {
                case 0: {
                    auto name = value.read_string();
                    if (name) row.name = std::string(*name);
                    return support::status_of(name);
                }
                case 1: {
                    auto plain = value.read_bool();
                    if (plain) row.plain = *plain;
                    return support::status_of(plain);
                }
                default: {
                    auto null = value.read_if_null();
                    // Returns early on a read error or when the value was null; in both cases
                    // trimmed stays empty.
                    if (!null || *null) return support::status_of(null);
                    auto trimmed = value.read_string();
                    if (trimmed) row.trimmed = std::string(*trimmed);
                    return support::status_of(trimmed);
                }
            }
        };
        support::JsonStatus read = support::read_array(element, "a row", read_field);
        // A row is kept only when all of its fields were read.
        if (read) rows.push_back(std::move(row));
        return read;
    };
    support::JsonStatus read = support::read_array(reader, "a table of names", read_row);
    // finish fails if anything follows the table, so trailing text counts as a broken fixture.
    if (read) read = reader.finish();
    // ADD_FAILURE does not stop the test, so the rows read so far are still returned. The size
    // check in the test then catches a table that was cut short.
    if (!read) ADD_FAILURE() << "export_file_names.json: " << reader.error_text(read.error());
    return rows;
}

TEST(ExportFilename, TrimsUnicodeWhiteSpaceAndRefusesPathsAndNul) {
    const std::vector<FileNameRow> rows = shared_file_name_rows();
    ASSERT_GT(rows.size(), 20u);
    for (const FileNameRow& row : rows) {
        EXPECT_EQ(server::is_plain_export_filename(row.name), row.plain) << row.name;
        auto r = server::validate_export_filename(row.name);
        if (row.trimmed) {
            ASSERT_TRUE(r) << row.name;
            EXPECT_EQ(*r, *row.trimmed);
        } else {
            ASSERT_FALSE(r) << row.name;
            // Every refused name gets the same text, whatever the reason it was refused.
            EXPECT_EQ(r.error(), "Invalid filename");
        }
    }
}

TEST(ExportFilename, ExtensionsAreComparedByteForByte) {
    EXPECT_EQ(server::with_extension("talk", ".pdf"), "talk.pdf");
    EXPECT_EQ(server::with_extension("talk.pdf", ".pdf"), "talk.pdf");
    // The comparison is case-sensitive: ".PDF" does not match ".pdf", so the extension is appended
    // again.
    EXPECT_EQ(server::with_extension("talk.PDF", ".pdf"), "talk.PDF.pdf");
    EXPECT_EQ(server::with_extension("deck.QSPKG", ".qspkg"), "deck.QSPKG.qspkg");
}

TEST(SequenceFile, TextsAndTheirScenes) {
    struct Case {
        std::string text;
        std::vector<std::string> scenes;
        std::string error;
    };
    const Case cases[] = {
        {R"({"scene_files":["scenes/scene1.qspy"]})", {"scenes/scene1.qspy"}, ""},
        {R"({"x":1,"scene_files":[1,null,"scenes/a.qspy",{},"scenes/b.qspy",[]]})", {"scenes/a.qspy", "scenes/b.qspy"}, ""},
        {R"({"scene_files":"scenes/a.qspy"})", {}, "Sequence has no scene_files"},
        {R"({"other":[]})", {}, "Sequence has no scene_files"},
        {R"(["scenes/a.qspy"])", {}, "Sequence has no scene_files"},
        {"null", {}, "Sequence has no scene_files"},
        {R"({"scene_files":[]})", {}, "Sequence has no scene files"},
        {R"({"scene_files":[1,2]})", {}, "Sequence has no scene files"},
        {"{", {}, "Failed to parse sequence: EOF while parsing an object at line 1 column 1"},
    };
    for (const Case& c : cases) {
        auto r = server::parse_sequence_text(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.text << ": " << r.error();
            EXPECT_EQ(*r, c.scenes);
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

TEST(SequenceFile, UnreadableFiles) {
    test_common::TempDir dir;
    auto missing = server::read_sequence_file(dir.path() / "none.qssq");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ENOENT);
    // Read errors carry the prefix "Failed to read sequence: " before the system message and its
    // code.
    EXPECT_EQ(server::served_error_text(missing.error()), "Failed to read sequence: No such file or directory (os error 2)");
    // The byte 0xff can never appear in UTF-8, so reading this file fails.
    export_test::write_file(dir.path() / "bad.qssq", "{\"scene_files\":[\"\xff\"]}");
    auto bad = server::read_sequence_file(dir.path() / "bad.qssq");
    ASSERT_FALSE(bad);
    EXPECT_EQ(server::served_error_text(bad.error()), "Failed to read sequence: stream did not contain valid UTF-8");
}

TEST(ExportSteps, PrologueIsMadeAbsoluteAgainstTheWorkingDirectory) {
    EXPECT_FALSE(server::absolute_prologue(std::nullopt));
    // A relative prologue is joined to the current working directory; an absolute one is returned
    // unchanged.
    EXPECT_EQ(server::absolute_prologue("prologue.py"), (std::filesystem::current_path() / "prologue.py").string());
    EXPECT_EQ(server::absolute_prologue("/abs/p.py"), "/abs/p.py");
    // A frame rate of 0 is raised to 1; other values such as 30 pass through.
    EXPECT_EQ(server::clamp_export_fps(0), 1u);
    EXPECT_EQ(server::clamp_export_fps(30), 30u);
}

// getcwd fails once the working directory is removed: then no prologue is
// given at all, absolute or not, rather than one that might not be meant.
TEST(ExportSteps, NoPrologueWhenTheWorkingDirectoryCannotBeRead) {
    const std::filesystem::path back = std::filesystem::current_path();
    test_common::TempDir dir;
    const std::filesystem::path gone = dir.path() / "gone";
    std::filesystem::create_directory(gone);
    std::filesystem::current_path(gone);
    // The process's working directory now no longer exists, so reading it fails.
    std::filesystem::remove(gone);
    const std::optional<std::string> got[] = {server::absolute_prologue("prologue.py"),
                                              server::absolute_prologue("/abs/p.py"),
                                              server::absolute_prologue(std::nullopt)};
    // The working directory is restored before the checks, so a failing check does not leave later
    // tests in a removed directory.
    std::filesystem::current_path(back);
    // Even the absolute path and the null input give nothing once the working directory cannot be
    // read.
    for (const auto& g : got) EXPECT_FALSE(g) << *g;
}

TEST(ExportSteps, TemporaryDirectoriesOfOneMillisecondAreApart) {
    std::vector<std::filesystem::path> made;
    for (int i = 0; i < 5; ++i) {
        // Five calls in quick succession, which must still give five distinct paths.
        auto dir = server::export_temp_dir("quillspar-pdf-");
        ASSERT_TRUE(dir) << server::served_error_text(dir.error());
        made.push_back(*dir);
    }
    std::sort(made.begin(), made.end());
    // After sorting, unique returns end() only if no two paths are equal.
    EXPECT_EQ(std::unique(made.begin(), made.end()), made.end());
    for (const auto& d : made) {
        EXPECT_EQ(d.parent_path(), support::system_temp_dir());
        EXPECT_TRUE(d.filename().string().starts_with("quillspar-pdf-"));
        // Each directory is removed at once so that the checks leave nothing behind.
        support::remove_tree_quietly(d);
    }
}

}  // namespace

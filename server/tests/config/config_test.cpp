/*
 * Tests the project configuration reader at two levels. parse_project_config turns TOML text into
 * a ProjectConfig, or into an error string framed with the line and column, the quoted source
 * line, a caret run and a final message. load_project_config reads a file first and reports both
 * read and parse faults as an error that carries a system code. Most cases are tables run in a
 * loop, comparing either the whole result or only the message's last line, so the frame and the
 * message are checked apart. A closing test ties kProjectSettings and the default fps to a shared
 * JSON fixture.
 */
#include "server/config.hpp"
#include "support/json_reader.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace server {
namespace {

// Returns the text after the last newline, ignoring one trailing newline, so a framed error ending
// in "\n" yields its final message line; "a\nb\n" gives "b", and text with no newline comes back
// whole.
std::string last_line(const std::string& text) {
    std::string_view t = text;
    if (t.ends_with('\n')) t.remove_suffix(1);
    const auto at = t.rfind('\n');
    return std::string(at == std::string_view::npos ? t : t.substr(at + 1));
}

// With no newline, find returns npos and substr keeps the whole string.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// A document, the ProjectConfig it must parse to, and a name used only to label failures.
struct ValidCase {
    const char* name;
    std::string doc;
    ProjectConfig expected;
};

TEST(ParseProjectConfig, ValidDocuments) {
    // Differently cased keys, unknown keys and keys under other tables leave every default, as the
    // {} expectations show. The "empty prologue" case shows the default fps is 24 and that an
    // empty string is kept as "" rather than read as absent.
    const std::vector<ValidCase> cases = {
        {"empty", "", {}},
        {"only comments", "# nothing\n   # here\n\n", {}},
        {"template", "fps = 24\n\n# Prologue is automatically included into any scene file\nprologue = \"prologue.py\"\n",
         {24, "prologue.py", {}}},
        {"fps zero", "fps = 0", {0, std::nullopt, {}}},
        {"fps max", "fps = 4294967295", {4294967295u, std::nullopt, {}}},
        {"key case matters", "FPS = 30\nPrologue = 1\n", {}},
        {"quoted key", "\"fps\" = 30\n'prologue' = 'p.py'", {30, "p.py", {}}},
        {"empty prologue", "prologue = \"\"", {24, "", {}}},
        {"multi-line prologue", "prologue = '''a\nb'''", {24, "a\nb", {}}},
        {"empty list", "font_directories = []", {}},
        {"list in order", "font_directories = [\"b\", 'a', \"\"\"c d\"\"\",\n  \"../é\",\n]",
         {24, std::nullopt, {"b", "a", "c d", "../é"}}},
        {"other keys ignored",
         "title = 1979-05-27\nx = [1, {a = 2}]\n[other]\nfps = \"no\"\n[[more]]\nprologue = 5\n"
         "[fps_like.fps]\nfps = true\n",
         {}},
        {"root keys before tables", "fps = 60\n[sub]\nfps = 1\n", {60, std::nullopt, {}}},
        {"byte-order mark", "\xEF\xBB\xBF" "fps = 25\n", {25, std::nullopt, {}}},
        {"crlf", "fps = 30\r\nprologue = \"p\"\r\n", {30, "p", {}}},
    };
    // ASSERT ends the loop at the first document that fails to parse, so later cases go unchecked
    // until it passes.
    for (const auto& c : cases) {
        auto config = parse_project_config(c.doc);
        ASSERT_TRUE(config.has_value()) << c.name << ": " << config.error();
        EXPECT_EQ(*config, c.expected) << c.name;
    }
}

// Columns are 1-based and point at the value: "fps = " is six characters, so -1 starts at column 7
// and the two carets cover its width.
TEST(ParseProjectConfig, ExactFrameOfAMappingError) {
    EXPECT_EQ(parse_project_config("fps = -1").error(),
              "TOML parse error at line 1, column 7\n"
              "  |\n"
              "1 | fps = -1\n"
              "  |       ^^\n"
              "invalid value: integer `-1`, expected u32\n");
    // An array element is marked by itself; columns count characters, not bytes.
    EXPECT_EQ(parse_project_config("fps = 2\nfont_directories = [\"é\", 1]\n").error(),
              "TOML parse error at line 2, column 26\n"
              "  |\n"
              "2 | font_directories = [\"é\", 1]\n"
              "  |                          ^\n"
              "invalid type: integer `1`, expected a string\n");
    // A value running over several lines is marked up to the end of its first line;
    // the gutter widens with the line number.
    std::string doc(9, '\n');
    doc += "prologue = [1,\n 2]\n";
    EXPECT_EQ(parse_project_config(doc).error(),
              "TOML parse error at line 10, column 12\n"
              "   |\n"
              "10 | prologue = [1,\n"
              "   |            ^^^\n"
              "invalid type: sequence, expected a string\n");
}

// Only the last line of each message is compared; the frame is checked just by its opening words
// and its closing newline.
TEST(ParseProjectConfig, MappingErrorMessages) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"fps = 4294967296", "invalid value: integer `4294967296`, expected u32"},
        {"fps = -1", "invalid value: integer `-1`, expected u32"},
        {"fps = 24.0", "invalid type: floating point `24.0`, expected u32"},
        {"fps = 0.5", "invalid type: floating point `0.5`, expected u32"},
        {"fps = -0.0", "invalid type: floating point `-0.0`, expected u32"},
        {"fps = 1e3", "invalid type: floating point `1000.0`, expected u32"},
        {"fps = 1.5e-7", "invalid type: floating point `0.00000015`, expected u32"},
        {"fps = inf", "invalid type: floating point `inf`, expected u32"},
        {"fps = -inf", "invalid type: floating point `-inf`, expected u32"},
        {"fps = nan", "invalid type: floating point `NaN`, expected u32"},
        {"fps = true", "invalid type: boolean `true`, expected u32"},
        {"fps = \"24\"", "invalid type: string \"24\", expected u32"},
        {"fps = \"a\\\"b\\\\c\\td\\u0001\\u007f\\nü\"", "invalid type: string \"a\\\"b\\\\c\\td\\u{1}\\u{7f}\\nü\", expected u32"},
        // Combining and invisible characters show as escapes, as in the JSON reader's messages.
        {"fps = \"e\\u0301\\u00a0\\u200b\\u0085\"", "invalid type: string \"e\\u{301}\\u{a0}\\u{200b}\\u{85}\", expected u32"},
        {"fps = 1979-05-27", "invalid type: map, expected u32"},
        {"fps = 07:32:00", "invalid type: map, expected u32"},
        {"fps = 1979-05-27T07:32:00Z", "invalid type: map, expected u32"},
        {"fps = [24]", "invalid type: sequence, expected u32"},
        {"fps = {a = 1}", "invalid type: map, expected u32"},
        {"[fps]\n", "invalid type: map, expected u32"},
        {"fps.x = 1\n", "invalid type: map, expected u32"},
        {"prologue = 5", "invalid type: integer `5`, expected a string"},
        {"prologue = []", "invalid type: sequence, expected a string"},
        {"font_directories = \"fonts\"", "invalid type: string \"fonts\", expected a sequence"},
        {"font_directories = [\"a\", 1]", "invalid type: integer `1`, expected a string"},
        {"font_directories = [[\"a\"]]", "invalid type: sequence, expected a string"},
        {"[[font_directories]]\nx = 1\n", "invalid type: map, expected a string"},
    };
    // Floats are echoed in a normal form (1e3 as 1000.0, nan as NaN), and dates, times, inline
    // tables, table headers and dotted keys all report as a map.
    for (const auto& [doc, message] : cases) {
        auto config = parse_project_config(doc);
        ASSERT_FALSE(config.has_value()) << doc;
        EXPECT_EQ(last_line(config.error()), message) << doc;
        EXPECT_TRUE(config.error().starts_with("TOML parse error at line ")) << doc;
        EXPECT_TRUE(config.error().ends_with("\n")) << doc;
    }
}

TEST(ParseProjectConfig, FirstFailingEntryInDocumentOrder) {
    // toml++ sorts keys; the alphabetically first key must not win.
    auto a = parse_project_config("prologue = 5\nx = 1\nfps = -1\n");
    EXPECT_EQ(first_line(a.error()), "TOML parse error at line 1, column 12");
    EXPECT_EQ(last_line(a.error()), "invalid type: integer `5`, expected a string");

    auto b = parse_project_config("fps = -1\nfont_directories = 1\n");
    EXPECT_EQ(last_line(b.error()), "invalid value: integer `-1`, expected u32");

    // A syntax error anywhere wins over bad values before it.
    auto c = parse_project_config("fps = -1\nprologue = 5\nx = \n");
    EXPECT_EQ(first_line(c.error()), "TOML parse error at line 3, column 5");
    EXPECT_NE(last_line(c.error()).find("expected"), std::string::npos);
}

TEST(ParseProjectConfig, DuplicateKeys) {
    // The second occurrence is the one marked, at its value.
    EXPECT_EQ(parse_project_config("fps = 24\nfps = 30\n").error(),
              "TOML parse error at line 2, column 7\n"
              "  |\n"
              "2 | fps = 30\n"
              "  |       ^\n"
              "duplicate key `fps` in document root\n");
    // The message names the enclosing table path, or "document root" at top level. Quoted and bare
    // spellings of a key collide, and so do dotted keys and repeated headers. Each [[list]]
    // element is a table of its own, so only the repeat inside the second one fails.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"fps=1\n  \"fps\"\t=  2\n", "duplicate key `fps` in document root"},
        {"[t]\nk = 1\nk = 2\n", "duplicate key `k` in table `t`"},
        {"[a.b]\nk = 1\n'k' = 2\n", "duplicate key `k` in table `a.b`"},
        {"[[list]]\nk = 1\n[[list]]\nk = 1\nk = 2\n", "duplicate key `k` in table `list`"},
        {"a.b = 1\na . \"b\" = 2\n", "duplicate key `b` in table `a`"},
        {"[t]\nx.y = 1\nx.y = 2\n", "duplicate key `y` in table `t.x`"},
        {"[t]\n[t]\n", "duplicate key `t` in document root"},
        {"[a.b]\n[a.b]\n", "duplicate key `b` in table `a`"},
    };
    for (const auto& [doc, message] : cases) {
        auto config = parse_project_config(doc);
        ASSERT_FALSE(config.has_value()) << doc;
        EXPECT_EQ(last_line(config.error()), message) << doc;
    }
}

// Each document is one line, so the frame must quote it exactly after "1 | ", between gutter lines
// two wide; only the presence of a caret and of a message is checked.
TEST(ParseProjectConfig, SyntaxErrorsKeepTheFrame) {
    for (const std::string doc : {"fps = ", "fps = \"abc", "= 1", "fps = 24 25", "x = {a = 1, a = 2}"}) {
        auto config = parse_project_config(doc);
        ASSERT_FALSE(config.has_value()) << doc;
        const std::string& text = config.error();
        EXPECT_TRUE(text.starts_with("TOML parse error at line 1, column ")) << text;
        EXPECT_NE(text.find("\n  |\n1 | " + doc + "\n  |"), std::string::npos) << text;
        EXPECT_NE(text.find('^'), std::string::npos) << text;
        EXPECT_FALSE(last_line(text).empty()) << text;
    }
}

TEST(ParseProjectConfig, InvalidUtf8) {
    // Malformed UTF-8 anywhere, even inside a comment, gives one flat message with no frame and no
    // position.
    for (const std::string doc : {"fps = 24\n# \xff\n", "prologue = \"\xc3\"", "\xed\xa0\x80", "\xc0\xaf"}) {
        auto config = parse_project_config(doc);
        ASSERT_FALSE(config.has_value());
        EXPECT_EQ(config.error(), "stream did not contain valid UTF-8");
    }
}

// Gives each test a fresh directory from mkdtemp under gtest's temporary directory, and removes it
// with all its contents afterwards.
class LoadProjectConfig : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::path(::testing::TempDir()) / "qs-config-XXXXXX").string();
        // A failed ASSERT in SetUp stops the test before it can use an empty path.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path dir_;
};

TEST_F(LoadProjectConfig, ReadsTheFile) {
    const auto path = dir_ / "quillspar.toml";
    std::ofstream(path) << "fps = 12\nfont_directories = [\"fonts\"]\n";
    // The file round-trip gives the same value the parser would give from the text.
    auto config = load_project_config(path);
    ASSERT_TRUE(config.has_value()) << config.error().text();
    EXPECT_EQ(*config, (ProjectConfig{12, std::nullopt, {"fonts"}}));
}

// A read error keeps the system's code for the server's form; the file's own
// faults have none.
TEST_F(LoadProjectConfig, ReadErrorsKeepTheSystemsCode) {
    // A file that reads fine but holds a wrongly typed value, for comparison with the read
    // failures below.
    const auto invalid = dir_ / "invalid.toml";
    std::ofstream(invalid) << "fps = \"twelve\"\n";
    struct Case {
        std::filesystem::path path;
        int code;
        std::string text;
    };
    // A missing file and a directory opened as a file. Each keeps errno as its code, and text()
    // gives the system's plain wording.
    const Case cases[] = {
        {dir_ / "missing.toml", ENOENT, "No such file or directory"},
        {dir_, EISDIR, "Is a directory"},
    };
    for (const Case& c : cases) {
        const auto config = load_project_config(c.path);
        ASSERT_FALSE(config) << c.path;
        EXPECT_EQ(config.error().code, c.code);
        EXPECT_EQ(config.error().text(), c.text);
        // The Reply form adds "(os error N)" after the system's wording.
        EXPECT_EQ(config.error().text(support::StepErrorForm::Reply),
                  fmt::format("{} (os error {})", c.text, c.code));
    }
    const auto toml = load_project_config(invalid);
    ASSERT_FALSE(toml);
    // A parse failure has code 0, the same text in both forms, and exactly the message
    // parse_project_config gives for the same text.
    EXPECT_EQ(toml.error().code, 0);
    EXPECT_EQ(toml.error().text(support::StepErrorForm::Reply), toml.error().text());
    EXPECT_EQ(toml.error().text(), parse_project_config("fps = \"twelve\"\n").error());
}

}  // namespace
}  // namespace server

namespace server {
namespace {

// The page checks a saved quillspar.toml against its own copy of the
// settings; both copies are held to one table.
TEST(ProjectSettings, AreTheSharedTable) {
    std::ifstream in(std::filesystem::path(QS_FIXTURES_DIR) / "config_settings.json", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    support::JsonReader reader(text);
    // Two fields: settings is field 0 and default_fps is field 1, and the callback is given that
    // index.
    static constexpr support::RecordField kFields[] = {{"settings"}, {"default_fps"}};
    static constexpr support::RecordSpec kSpec{"the settings table", kFields, false};
    std::vector<std::string> settings;
    std::uint32_t default_fps = 0;
    auto read = support::read_record(reader, kSpec, [&](std::size_t field, support::JsonReader& value) -> support::JsonStatus {
        if (field == 1) {
            auto fps = value.read_u32();
            if (fps) default_fps = *fps;
            return support::status_of(fps);
        }
        // Names are kept in fixture order, since the comparison with kProjectSettings is
        // order-sensitive.
        return support::read_array(value, "names", [&](support::JsonReader& element) -> support::JsonStatus {
            auto name = element.read_string();
            if (name) settings.emplace_back(*name);
            return support::status_of(name);
        });
    });
    // finish runs only when the record was read, so the first failure is the one reported.
    if (read) read = reader.finish();
    ASSERT_TRUE(read) << reader.error_text(read.error());
    EXPECT_EQ(settings, std::vector<std::string>(std::begin(kProjectSettings), std::end(kProjectSettings)));
    EXPECT_EQ(default_fps, ProjectConfig{}.fps);
    // Each setting of the table is read: given a value of the wrong kind, it is refused.
    for (const std::string& key : settings) {
        // An inline table is refused for each setting, which shows the parser really reads that
        // key.
        EXPECT_FALSE(parse_project_config(key + " = {a = 1}\n")) << key;
    }
    // The control case: an unknown key given the same value is accepted, so each refusal above
    // comes from the key and not from the value.
    EXPECT_TRUE(parse_project_config("not_a_setting = {a = 1}\n"));
}

}  // namespace
}  // namespace server

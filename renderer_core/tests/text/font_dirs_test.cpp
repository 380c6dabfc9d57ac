// Font directory walks and registration, on trees built in temp folders.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "renderer_core/glyph_cache.hpp"
#include "renderer_core/resources.hpp"
#include "support/log.hpp"
#include "text_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace renderer_core;
using support::log::Event;
using support::log::Level;
using support::log::ScopedCapture;
using text_test::TempDir;
using text_test::write_file;

// Only events logged under this target are counted, so log lines from elsewhere do not disturb the
// expected lists.
constexpr const char* kTarget = "renderer_core::resources";

class FontDirsTest : public ::testing::Test {
protected:
    // The fixture fonts are set up once for the suite, before any test loads directories or reads
    // a database.
    static void SetUpTestSuite() { text_test::init_fixture_resources(); }

    // The font events of one call, as "DEBUG path" / "WARN message" lines.
    static std::vector<std::string> events_of(const ScopedCapture& capture) {
        // Each font event must carry its detail in the message alone, so an event with fields is
        // flagged. The lines are sorted, so expectations do not depend on logging order.
        std::vector<std::string> out;
        for (const Event& e : capture.events()) {
            if (e.target != kTarget) continue;
            EXPECT_TRUE(e.fields.empty()) << e.message;
            out.push_back((e.level == Level::Warn ? "WARN " : e.level == Level::Debug ? "DEBUG " : "OTHER ") +
                          e.message);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    // Across these tests, the result is true when the call registered at least one directory not
    // seen before, even a missing one. It is false for an empty list or when every entry was
    // already registered.
    static bool load(std::vector<fs::path> dirs) { return load_font_directories(std::span<const fs::path>(dirs)); }
};

TEST_F(FontDirsTest, WalkListsEveryRegularFileOnceAndEndsOnLinkLoops) {
    // The tree has directory links to itself, to a parent and to a sibling, plus links to a device
    // and to a missing file, and a FIFO. Only regular files and the broken link are listed, each
    // exactly once. Non-font names such as notes.txt are returned too, since the extension test
    // comes when loading.
    TempDir tmp;
    const fs::path root = tmp.path() / "fonts";
    write_file(root / "a.ttf");
    write_file(root / "notes.txt");
    write_file(root / "sub1" / "c.ttf");
    write_file(root / "sub1" / "deep" / "d.otf");
    write_file(root / "sub2" / "e.ttf");
    fs::create_directory_symlink(".", root / "loop");
    fs::create_directory_symlink("..", root / "sub1" / "deep" / "up");
    fs::create_directory_symlink("sub2", root / "again");
    fs::create_symlink("/dev/null", root / "null.ttf");
    fs::create_symlink("missing.ttf", root / "broken.ttf");
    ASSERT_EQ(::mkfifo((root / "pipe.ttf").c_str(), 0644), 0);

    const std::vector<fs::path> found = walk_font_dir(root);
    std::map<std::string, int> names;
    for (const auto& p : found) ++names[p.filename().string()];
    const std::map<std::string, int> expected = {{"a.ttf", 1},  {"notes.txt", 1}, {"broken.ttf", 1},
                                                 {"c.ttf", 1},  {"d.otf", 1},     {"e.ttf", 1}};
    EXPECT_EQ(names, expected);

    // Files directly in a directory come before those of its subdirectories.
    auto index = [&](const std::string& name) {
        // A name that is absent gives found.size(), which makes the EXPECT_LT checks fail instead
        // of reading out of range.
        return std::find_if(found.begin(), found.end(), [&](const fs::path& p) { return p.filename() == name; }) -
               found.begin();
    };
    EXPECT_LT(index("a.ttf"), index("c.ttf"));
    EXPECT_LT(index("c.ttf"), index("d.otf"));
    EXPECT_LT(index("a.ttf"), index("e.ttf"));
    // Each result keeps the root prefix as passed in, even for files several directories deep.
    for (const auto& p : found) EXPECT_EQ(p.parent_path().string().rfind(root.string(), 0), 0u) << p;
}

TEST_F(FontDirsTest, WalkOfAMissingDirectoryIsEmpty) {
    TempDir tmp;
    // A missing path and a path to a regular file both yield an empty list.
    EXPECT_TRUE(walk_font_dir(tmp.path() / "absent").empty());
    write_file(tmp.path() / "file.ttf");
    EXPECT_TRUE(walk_font_dir(tmp.path() / "file.ttf").empty());
}

TEST_F(FontDirsTest, OnlyFontExtensionsAreLoaded) {
    // Extensions match case-insensitively against ttf, otf, ttc, otc, woff and woff2, taking the
    // last extension as std::filesystem reports it. So "c.ttf.bak" ends in .bak and ".ttf" is a
    // dot-file with no extension, while "..ttf" does end in .ttf.
    TempDir tmp;
    const fs::path dir = tmp.path() / "ext";
    for (const char* name : {"A.TTF", "b.Woff2", "c.ttf.bak", "readme", ".ttf", "d.OtC", "e.ttc", "f.otf", "g.woff",
                             "h.fon", "..ttf"})
        write_file(dir / name);
    ScopedCapture capture;
    EXPECT_TRUE(load({dir}));
    std::vector<std::string> expected;
    for (const char* name : {"A.TTF", "b.Woff2", "d.OtC", "e.ttc", "f.otf", "g.woff", "..ttf"})
        expected.push_back("DEBUG loaded font " + (dir / name).string());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(events_of(capture), expected);
}

TEST_F(FontDirsTest, DirectoriesAreLoadedOnce) {
    TempDir tmp;
    const fs::path dir = tmp.path() / "dup";
    write_file(dir / "x.ttf");
    const std::string line = "DEBUG loaded font " + (dir / "x.ttf").string();
    {
        ScopedCapture capture;
        EXPECT_TRUE(load({dir, dir}));  // the second is skipped: the first was recorded before its walk
        EXPECT_EQ(events_of(capture), std::vector<std::string>{line});
    }
    {
        ScopedCapture capture;
        const std::string s = dir.string();
        // All four strings name dir through trailing slashes, doubled slashes or "." parts. Each
        // one matches the registered directory, so nothing is walked and the call returns false.
        EXPECT_FALSE(load({s + "/", s + "//", tmp.path().string() + "//dup", tmp.path().string() + "/./dup/."}));
        EXPECT_TRUE(events_of(capture).empty());
    }
    {
        // A backslash is an ordinary file-name character here: another (absent) directory.
        ScopedCapture capture;
        // Being new, it counts as loaded and returns true even though nothing exists there to
        // walk.
        EXPECT_TRUE(load({dir.string() + "\\"}));
        EXPECT_TRUE(events_of(capture).empty());
    }
    {
        // The same strings through the list-of-strings form.
        ScopedCapture capture;
        const std::vector<std::string> texts = {dir.string(), dir.string() + "/"};
        // The string overload checks against the same registrations as the path overload, so both
        // spellings are skipped.
        EXPECT_FALSE(load_font_directories(std::span<const std::string>(texts)));
        EXPECT_TRUE(events_of(capture).empty());
    }
}

// One folder by many spellings, as a quillspar.toml may list it: its fonts
// are registered once, and the folder is never walked again.
TEST_F(FontDirsTest, EverySpellingOfALoadedDirectoryIsSkipped) {
    // Every spelling reaches the same folder: relative ones against the working directory at call
    // time, the dot-dot form through the existing directory a, and "linked" through the symlink.
    // Only the first spelling is walked, and its log line shows the path as given, relative/r.ttf.
    TempDir tmp;
    const fs::path dir = tmp.path() / "relative";
    write_file(dir / "r.ttf");
    fs::create_directories(tmp.path() / "a");
    fs::create_directory_symlink("relative", tmp.path() / "linked");
    const fs::path old_cwd = fs::current_path();
    fs::current_path(tmp.path());
    std::vector<std::vector<std::string>> events;
    std::vector<bool> loaded;
    const std::vector<std::vector<fs::path>> calls = {
        {"relative", "./relative", "relative/", "a/../relative", "./a/./../relative//"},
        {dir, "linked", tmp.path() / "linked" / "."},
        {"relative"},
    };
    for (const auto& call : calls) {
        ScopedCapture capture;
        loaded.push_back(load(call));
        events.push_back(events_of(capture));
    }
    // The old working directory is restored before the results are checked, so later tests run
    // from where they started.
    fs::current_path(old_cwd);
    EXPECT_EQ(loaded, (std::vector<bool>{true, false, false}));
    EXPECT_EQ(events[0], std::vector<std::string>{"DEBUG loaded font relative/r.ttf"});
    EXPECT_TRUE(events[1].empty());
    EXPECT_TRUE(events[2].empty());

    // A directory that does not exist yet is one directory by its spellings too.
    const fs::path later = tmp.path() / "not-yet";
    // later/x/.. names later even though neither exists yet, and it is registered. Once late.ttf
    // is added, both spellings of later are still skipped, so the folder is not walked again to
    // pick up new files.
    EXPECT_TRUE(load({later / "x" / ".."}));
    write_file(later / "late.ttf");
    EXPECT_FALSE(load({later, later.string() + "/"}));
}

TEST_F(FontDirsTest, EmptyListChangesNothing) {
    // An empty list returns false, logs nothing and keeps the same database handle, so no rebuild
    // takes place.
    const FontDatabaseHandle before = current_font_database();
    ScopedCapture capture;
    EXPECT_FALSE(load({}));
    EXPECT_TRUE(events_of(capture).empty());
    EXPECT_EQ(current_font_database(), before);
}

TEST_F(FontDirsTest, MissingDirectoryCountsAsLoaded) {
    TempDir tmp;
    const fs::path dir = tmp.path() / "later";
    const FontDatabaseHandle before = current_font_database();
    EXPECT_TRUE(load({dir}));
    // Registering a missing directory still replaces the handle. Loading it again returns false
    // and keeps the handle, so late.ttf is never picked up.
    EXPECT_NE(current_font_database(), before);  // rebuilt: a new directory came
    write_file(dir / "late.ttf");
    const FontDatabaseHandle rebuilt = current_font_database();
    ScopedCapture capture;
    EXPECT_FALSE(load({dir}));
    EXPECT_TRUE(events_of(capture).empty());
    EXPECT_EQ(current_font_database(), rebuilt);
}

TEST_F(FontDirsTest, UnreadableFilesWarnOnceAndTheRestLoads) {
    TempDir tmp;
    const fs::path dir = tmp.path() / "bad";
    write_file(dir / "good.ttf");
    fs::create_symlink("gone.ttf", dir / "vanished.ttf");
    ASSERT_EQ(::mkfifo((dir / "pipe.ttf").c_str(), 0644), 0);  // would block a plain read
    fs::create_symlink("/dev/zero", dir / "zero.otf");           // would never end
    // A sparse file over the size limit: refused without reading it.
    write_file(dir / "huge.ttf", "");
    // The size is 256 << 20 = 268435456 bytes plus one, just over the limit named in the warning.
    fs::resize_file(dir / "huge.ttf", (std::uintmax_t{256} << 20) + 1);

    ScopedCapture capture;
    EXPECT_TRUE(load({dir}));
    // The FIFO and the link to a device produce no event at all, as in the walk test. The broken
    // link warns with the system error text, the oversized file warns on its size, and good.ttf
    // still loads.
    std::vector<std::string> expected = {
        "DEBUG loaded font " + (dir / "good.ttf").string(),
        "WARN failed to load font " + (dir / "huge.ttf").string() +
            ": file is larger than the 256 MiB limit for font files",
        "WARN failed to load font " + (dir / "vanished.ttf").string() + ": No such file or directory",
    };
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(events_of(capture), expected);
}

TEST_F(FontDirsTest, RegisteredFontsReachNewDatabasesAndSurviveASecondInit) {
    TempDir tmp;
    // A handle works as a snapshot: loading puts a new handle in place that has the extra family,
    // while the handle taken before still lacks it. A second Resources::init leaves the current
    // handle as it is.
    const FontDatabaseHandle before = current_font_database();
    EXPECT_TRUE(text_test::has_family(*before, "Quill Fixture"));
    ASSERT_FALSE(text_test::has_family(*before, "Quill Extra"));

    text_test::copy_extra_font("QuillExtra-Regular.ttf", tmp.path() / "extra" / "QuillExtra-Regular.ttf");
    EXPECT_TRUE(load({tmp.path() / "extra"}));
    const FontDatabaseHandle after = current_font_database();
    EXPECT_TRUE(text_test::has_family(*after, "Quill Extra"));
    EXPECT_FALSE(text_test::has_family(*before, "Quill Extra"));  // old holders keep the old fonts

    Resources::init();
    EXPECT_EQ(current_font_database(), after);

    // A fresh build over the same directory sees the same fonts.
    const std::vector<fs::path> dirs = {tmp.path() / "extra"};
    // build_font_database over the same list finds the family again, independent of the current
    // handle.
    EXPECT_TRUE(text_test::has_family(*build_font_database(dirs), "Quill Extra"));
}

TEST_F(FontDirsTest, WoffFilesAreLoggedButNeverMakeTextVanish) {
    TempDir tmp;
    const fs::path dir = tmp.path() / "woff";
    text_test::copy_extra_font("QuillWoff-Regular.woff", dir / "QuillWoff-Regular.woff");
    text_test::copy_extra_font("QuillWoff2-Regular.woff2", dir / "QuillWoff2-Regular.woff2");
    // A WOFF file behind a TrueType name is a WOFF file all the same.
    text_test::copy_extra_font("QuillWoff-Regular.woff", dir / "disguised.ttf");
    ScopedCapture capture;
    EXPECT_TRUE(load({dir}));
    // One event for each of the three files, the WOFF data named disguised.ttf included. Neither
    // WOFF family ends up in the database.
    EXPECT_EQ(events_of(capture).size(), 3u);

    const FontDatabaseHandle db = current_font_database();
    EXPECT_FALSE(text_test::has_family(*db, "Quill Woff"));
    EXPECT_FALSE(text_test::has_family(*db, "Quill Woff2"));

    for (const char* family : {"Quill Woff", "Quill Woff2"}) {
        std::vector<TextSpan> spans = {text_test::make_span({"woff text", 10, family})};
        auto context = TEXT_CONTEXT.borrow();
        // Text requested in a family that never loaded still lays out, with eight glyphs and a
        // positive width.
        const auto layout = cached_layout(*context, text_test::refs(spans));
        EXPECT_EQ(layout->glyphs.size(), 8u) << family;
        EXPECT_GT(layout->width, 0.0f) << family;
    }
}

}  // namespace

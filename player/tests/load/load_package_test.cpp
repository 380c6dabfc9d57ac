// Loading packages for playback: refusals with their exact texts, what is
// unpacked and what never is, image paths, and the temporary directory.

#include <cstdlib>
#include <unistd.h>

#include <gtest/gtest.h>

#include "../player_fixtures.hpp"
#include "common/temp_dir.hpp"
#include "engine/eval.hpp"
#include "player/load.hpp"

namespace {

using namespace player;
using namespace player_test;
namespace fs = std::filesystem;

// Counts the entries of /proc/self/fd, one per open descriptor. The iterator's own descriptor is
// in every count, so comparing two counts still shows whether a load left a file open.
std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Each test gets its own system temporary directory, so the player's
// directories can be counted while other tests run.
class LoadPackage : public ::testing::Test {
protected:
    // TMPDIR points at this test's own directory before the baseline is taken, so only directories
    // the player makes there show up in player_dirs. The baseline is counted after both TempDir
    // members already exist.
    void SetUp() override {
        ::setenv("TMPDIR", tmp.path().c_str(), 1);
        fds_before = open_descriptors();
    }
    // A value returned by load_package lives only in the test body, which has ended by now. So any
    // player directory still present, or any descriptor above the baseline, means a load did not
    // release what it opened, whether it succeeded or failed.
    void TearDown() override {
        EXPECT_TRUE(player_dirs().empty()) << "the player's directory outlived the load";
        EXPECT_EQ(open_descriptors(), fds_before);
    }
    // Packages are written under `files`, not `tmp`, so the archives themselves never count as
    // player directories.
    fs::path package(std::string_view name, const std::vector<ZipEntryRecord>& entries) {
        fs::path p = files.path() / name;
        write_bytes(p, zip_of(entries));
        return p;
    }
    std::vector<std::string> player_dirs() const { return entries_with_prefix(tmp.path(), "quillspar-player-"); }

    test_common::TempDir tmp;
    test_common::TempDir files;
    std::size_t fds_before = 0;
};

// Each refusal must come back with exactly this text and leave no directory behind. The archives
// are written while the array is built, before any load runs.
TEST_F(LoadPackage, RefusalsBeforeAnyWindow) {
    const std::string good = scene_doc(3);
    const fs::path missing = files.path() / "absent.qspkg";
    const fs::path not_zip = files.path() / "notes.qspkg";
    write_bytes(not_zip, "these are not the frames you are looking for");
    struct Case {
        const char* name;
        fs::path path;
        std::string error;
    };
    const Case cases[] = {
        {"Missing", missing, "cannot open " + missing.string() + ": No such file or directory"},
        {"NotAZip", not_zip, "Unrecognized archive format"},
        {"NoManifest", package("a.qspkg", {deflated("scenes/s0.json", good)}), "specified file not found in archive"},
        {"ManifestNotJson", package("b.qspkg", {deflated("qspackage.json", "{")}), "EOF while parsing an object at line 1 column 1"},
        {"NoScenes", package("c.qspkg", {deflated("images/a.png", "png"), deflated("qspackage.json", manifest({}))}),
         "package contains no scenes"},
        {"SceneMissing", package("d.qspkg", {deflated("qspackage.json", manifest({"scenes/s0.json"}))}),
         "specified file not found in archive"},
        {"SceneBadCrc", package("e.qspkg", {with_bad_crc(deflated("scenes/s0.json", good)), deflated("qspackage.json", manifest({"scenes/s0.json"}))}),
         "Invalid checksum"},
        {"ImageBadCrc", package("f.qspkg", {with_bad_crc(stored("images/a.png", "png bytes")), deflated("qspackage.json", manifest({}))}),
         "Invalid checksum"},
        {"EncryptedEntry", package("g.qspkg", {deflated("scenes/s0.json", good), encrypted(deflated("notes.txt", "x")),
                                               deflated("qspackage.json", manifest({"scenes/s0.json"}))}),
         "entry notes.txt is encrypted"},
        {"SceneNotUtf8", package("h.qspkg", {deflated("scenes/s0.json", "{\"\xff\"}"), deflated("qspackage.json", manifest({"scenes/s0.json"}))}),
         "stream did not contain valid UTF-8"},
        {"SceneNotAnAnimation", package("i.qspkg", {deflated("s", "[]"), deflated("qspackage.json", manifest({"s"}))}),
         "animation must contain at least one scene"},
        {"NoFrames", package("j.qspkg", {deflated("s", scene_doc(0)), deflated("t", scene_doc(0)), deflated("qspackage.json", manifest({"s", "t"}))}),
         "package has no frames to play"},
    };
    // The directory check inside the loop makes sure each refused load cleans up at once, not just
    // by the end of the test. An unexpected success stops the whole test at the ASSERT.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto loaded = load_package(c.path);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error(), c.error);
        EXPECT_TRUE(player_dirs().empty());
    }
}

// The frames of both scenes are joined in manifest order: 10 + 5 = 15. The second scene's cues at
// 0 and 2 move by the first scene's 10 frames, giving cues 3, 10 and 12. The fps of 0 is the
// manifest's own, passed as the second argument.
TEST_F(LoadPackage, ZstdAndStoredEntriesAreRead) {
    const fs::path p = package("z.qspkg", {zstd_compressed("scenes/s0.json", scene_doc(10, {3})),
                                           stored("scenes/s1.json", scene_doc(5, {0, 2})),
                                           zstd_compressed("qspackage.json", manifest({"scenes/s0.json", "scenes/s1.json"}, 0))});
    auto loaded = load_package(p);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->animations.size(), 2u);
    EXPECT_EQ(loaded->order.frames.size(), 15u);
    EXPECT_EQ(std::vector<std::uint32_t>(loaded->order.cue_frames.sorted().begin(), loaded->order.cue_frames.sorted().end()),
              (std::vector<std::uint32_t>{3, 10, 12}));
    EXPECT_EQ(loaded->fps, 0u);
    // While the loaded value is alive, exactly one player directory exists.
    EXPECT_EQ(player_dirs().size(), 1u);
    EXPECT_TRUE(player_dirs()[0].starts_with("quillspar-player-"));
}

// Only file entries under images/ are written. "images/./c.png" lands as images/c.png, and
// images/sub appears only because b.png needs it. The directory entries, including the empty
// images/sub2/, make nothing. Entries that climb out with ".." under either separator are skipped,
// as are the link entry and other/d.png.
TEST_F(LoadPackage, OnlyRegularImageFilesInsideTheDirectoryAreUnpacked) {
    const fs::path outside = files.path() / "outside";
    const fs::path p = package("img.qspkg", {
        stored("images/a.png", "A"),
        deflated("images/sub/b.png", "B"),
        stored("images/./c.png", "C"),
        stored("images/", ""),
        stored("images/sub2/", ""),
        stored("images/../x.png", "X"),
        stored("images/a/../../y.png", "Y"),
        stored("images\\..\\z.png", "Z"),
        link_entry("images/link.png", outside.string()),
        stored("other/d.png", "D"),
        deflated("scenes/s0.json", scene_doc(2)),
        deflated("qspackage.json", manifest({"scenes/s0.json"})),
    });
    auto loaded = load_package(p);
    ASSERT_TRUE(loaded) << loaded.error();
    const fs::path dir = loaded->temp_dir.path();
    std::vector<std::string> made;
    for (const auto& e : fs::recursive_directory_iterator(dir)) made.push_back(fs::relative(e.path(), dir).string());
    std::sort(made.begin(), made.end());
    EXPECT_EQ(made, (std::vector<std::string>{"images", "images/a.png", "images/c.png", "images/sub", "images/sub/b.png"}));
    EXPECT_EQ(read_bytes(dir / "images/sub/b.png"), "B");
    // The link entry's target outside the package must not have been created through the link.
    EXPECT_FALSE(fs::exists(outside));
    EXPECT_FALSE(fs::exists(tmp.path() / "x.png"));
    // The unpacked directory has mode 0700, with no access for group or others.
    EXPECT_EQ((fs::status(dir).permissions() & fs::perms::all), fs::perms::owner_all) << "private to this user";
}

// From the error texts, the first three limits are an entry count, a byte cap on unpacked images
// and a byte cap on scene text. Eight entries against a limit of 5 are refused.
TEST_F(LoadPackage, EntryCountAndUnpackedSizeAreCapped) {
    std::vector<ZipEntryRecord> many;
    for (int i = 0; i < 6; ++i) many.push_back(stored(fmt::format("n{}", i), ""));
    many.push_back(deflated("scenes/s0.json", scene_doc(2)));
    many.push_back(deflated("qspackage.json", manifest({"scenes/s0.json"})));
    auto too_many = load_package(package("many.qspkg", many), UnpackLimits{5, 1000, 1000});
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error(), "package has more than 5 entries");

    // A small archive that inflates far past the cap.
    const std::string zeros(1 << 20, '\0');
    // Two MiB of zeros deflate to a few kilobytes, so the archive stays under 8000 bytes.
    // Unpacked, the images come to 2 × 1,048,576 = 2,097,152 bytes, which is over the 1,500,000
    // cap.
    const fs::path bomb = package("bomb.qspkg", {deflated("images/a.bin", zeros), deflated("images/b.bin", zeros),
                                                 deflated("scenes/s0.json", scene_doc(2)),
                                                 deflated("qspackage.json", manifest({"scenes/s0.json"}))});
    EXPECT_LT(fs::file_size(bomb), 8000u);
    auto too_big = load_package(bomb, UnpackLimits{100, 1'500'000, 1000});
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error(), "package images exceed 1500000 bytes");
    // Once the image cap is lifted to 1 GiB, the scene document, which is far over 10 bytes, trips
    // the scene cap instead.
    auto scene_too_big = load_package(bomb, UnpackLimits{100, 1u << 30, 10});
    ASSERT_FALSE(scene_too_big);
    EXPECT_EQ(scene_too_big.error(), "package scenes exceed 10 bytes");
    // A manifest that would parse into millions of scene names.
    std::string names = "{\"scenes\":[";
    // Each repeated name is 17 characters, so the manifest is about 17,000 bytes. The fourth limit
    // of 1000 refuses it by size, before its list is built.
    for (int i = 0; i < 1000; ++i) names += "\"scenes/s0.json\",";
    const fs::path long_list = package("list.qspkg", {deflated("scenes/s0.json", scene_doc(2)),
                                                      deflated("qspackage.json", names + "\"a\"],\"fps\":1,\"image_map\":{}}")});
    auto manifest_too_big = load_package(long_list, UnpackLimits{100, 1000, 1u << 30, 1000});
    ASSERT_FALSE(manifest_too_big);
    EXPECT_EQ(manifest_too_big.error(), "entry qspackage.json is larger than 1000 bytes");
}

// The cap on scene text holds for all scenes together, each counted once per
// use in the manifest's list, and lets a package of exactly the cap through.
TEST_F(LoadPackage, SceneTextIsCappedInAll) {
    const std::string doc = scene_doc(2);
    // Every cap in the cases below is a whole multiple of this one document's length, give or take
    // one byte.
    const std::uint64_t size = doc.size();
    // Both entries hold the same document, so any list costs size bytes per name in it.
    const auto with = [&](std::string_view name, const std::vector<std::string>& list) {
        return package(name, {deflated("a", doc), deflated("b", doc), deflated("qspackage.json", manifest(list))});
    };
    struct Case {
        const char* name;
        std::vector<std::string> list;
        std::uint64_t cap;
        std::size_t animations;  // 0: refused
    };
    // OneUsedThriceAtTheCap lists four names, so it needs 4 × size. With exactly that cap it loads
    // four animations, since a scene listed again is loaded again.
    const Case cases[] = {
        {"OneAtTheCap", {"a"}, size, 1},
        {"OneOverTheCap", {"a"}, size - 1, 0},
        {"TwoOverTheCap", {"a", "b"}, 2 * size - 1, 0},
        {"OneUsedTwiceOverTheCap", {"a", "a"}, 2 * size - 1, 0},
        {"OneUsedThriceAtTheCap", {"a", "b", "a", "a"}, 4 * size, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The entry and image limits are set high enough that only the scene cap can refuse.
        auto loaded = load_package(with(std::string(c.name) + ".qspkg", c.list), UnpackLimits{100, 1000, c.cap});
        if (c.animations == 0) {
            ASSERT_FALSE(loaded);
            EXPECT_EQ(loaded.error(), fmt::format("package scenes exceed {} bytes", c.cap));
            continue;
        }
        ASSERT_TRUE(loaded) << loaded.error();
        EXPECT_EQ(loaded->animations.size(), c.animations);
        // Each document has 2 frames, so the order holds twice as many frames as there are
        // animations.
        EXPECT_EQ(loaded->order.frames.size(), 2 * c.animations);
    }
}

// The scene names images by their keys in the image map. Loading rewrites each key to the path of
// the unpacked file, and build_scene then sees those paths.
TEST_F(LoadPackage, ImageReferencesPointAtTheUnpackedFiles) {
    const std::string doc = scene_doc(2, {}, "#ff0000", image_node(1, "\"pics/a.png\"") + "," + image_node(2, "\"pics/q.png\""), "1,2");
    const fs::path p = package("refs.qspkg", {stored("images/a.png", "A"), stored("images/q\"uote.png", "Q"),
                                              deflated("scenes/s0.json", doc),
                                              deflated("qspackage.json", manifest({"scenes/s0.json"}, 24,
                                                  R"({"pics/a.png":"images/a.png","pics/q.png":"images/q\"uote.png"})"))});
    auto loaded = load_package(p);
    ASSERT_TRUE(loaded) << loaded.error();
    auto scene = engine::build_scene(loaded->animations[0], 0, engine::SceneSelector::Global());
    ASSERT_TRUE(scene) << scene.error();
    ASSERT_EQ(scene->children.size(), 2u);
    const fs::path dir = loaded->temp_dir.path();
    EXPECT_EQ(std::string(std::get<renderer_core::ImageNode>(scene->children[0].kind).path), (dir / "images/a.png").string());
    // The entry name's quote must be escaped when it is put into the scene text, or the document
    // would no longer parse.
    EXPECT_EQ(std::string(std::get<renderer_core::ImageNode>(scene->children[1].kind).path), (dir / "images/q\"uote.png").string())
        << "a quote in the entry name stays inside the JSON string";
    EXPECT_EQ(read_bytes(dir / "images/q\"uote.png"), "Q");
}

// Each pair's pattern is the key as a quoted JSON string. Its replacement is the directory joined
// to the entry, with backslashes turned into slashes, quoted the same way.
TEST(ImageReplacements, PatternsAndReplacements) {
    const auto pairs = image_replacements({{"a.png", "images/a.png"}, {"b", "images\\w\\b.png"}}, "/tmp/qp");
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"\"a.png\"", "\"/tmp/qp/images/a.png\""}));
    EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"\"b\"", "\"/tmp/qp/images/w/b.png\""}));
    // Only whole quoted strings match. "xa.png" and the bare a.png stay as they are, and three
    // adjacent occurrences are all replaced.
    EXPECT_EQ(apply_replacements(R"({"p":"a.png","q":"xa.png","r":a.png,"s":"nothing"})", pairs),
              R"({"p":"/tmp/qp/images/a.png","q":"xa.png","r":a.png,"s":"nothing"})");
    EXPECT_EQ(apply_replacements(R"("b""b""b")", pairs), R"("/tmp/qp/images/w/b.png""/tmp/qp/images/w/b.png""/tmp/qp/images/w/b.png")");
    // A control character in the entry name is escaped in the replacement, here a newline written
    // as \n.
    const auto control = image_replacements({{"c", "images/\n.png"}}, "/d");
    EXPECT_EQ(control[0].second, "\"/d/images/\\n.png\"");
}

// A name is unpacked only if it starts with "images/", names a file rather than a directory, and
// has no ".." part under either separator. "..a.png" is an ordinary name, but "images/.." is
// refused.
TEST(ImageEntryNames, WhichAreUnpacked) {
    struct Case {
        const char* name;
        bool unpacked;
    };
    const Case cases[] = {{"images/a.png", true},      {"images/sub/b.png", true}, {"images/./a.png", true},
                          {"images/..a.png", true},    {"images/", false},         {"images/sub/", false},
                          {"images", false},           {"images/../x.png", false}, {"images/a/../../x.png", false},
                          {"images\\..\\x.png", false}, {"images/a\\..\\..\\x", false}, {"imagesx/a.png", false},
                          {"other/images/a.png", false}, {"images/..", false}};
    for (const Case& c : cases) EXPECT_EQ(is_image_entry_name(c.name), c.unpacked) << c.name;
}

}  // namespace

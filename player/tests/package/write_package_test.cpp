// write_package: the archive as other zip readers see it, and its failures.

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include "../player_fixtures.hpp"
#include "engine/animdef.hpp"
#include "common/temp_dir.hpp"
#include "player/package.hpp"
#include "player/zip_reader.hpp"
#include "support/json_writer.hpp"
#include "support/child_run.hpp"

namespace {

using namespace player;
using namespace player_test;
namespace fs = std::filesystem;

// Reads a little-endian unsigned value of `bytes` bytes (2 or 4 here) at offset `at`, taking the
// highest byte first and shifting it up. For example, the bytes 50 4b 05 06 give 0x06054b50. The
// caller keeps `at + bytes` within `b`.
std::uint32_t le(std::string_view b, std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
    return v;
}

// The central directory as written.
struct CentralRecord {
    // The fields hold raw values from a ZIP central directory header. The high byte of `made_by`
    // is the host system, and the high 16 bits of `external` are the Unix mode.
    std::string name;
    std::uint32_t made_by, flags, method, time, date, crc, compressed, size, external, offset;
};

// Assumes the end-of-central-directory record fills exactly the last 22 bytes. That holds only
// when the archive comment is empty, which is why the comment length is checked. The record count
// comes from offset 10 and the directory start from offset 16, and each record is then walked in
// turn.
std::vector<CentralRecord> central_directory(std::string_view zip) {
    const std::size_t end = zip.size() - 22;
    EXPECT_EQ(le(zip, end, 4), 0x06054b50u);
    EXPECT_EQ(le(zip, end + 20, 2), 0u) << "no archive comment";
    std::vector<CentralRecord> out;
    std::size_t at = le(zip, end + 16, 4);
    for (std::uint32_t i = 0, n = le(zip, end + 10, 2); i < n; ++i) {
        EXPECT_EQ(le(zip, at, 4), 0x02014b50u);
        // The name follows the 46-byte fixed header, and its length is stored at offset 28.
        CentralRecord r{std::string(zip.substr(at + 46, le(zip, at + 28, 2))),
                        le(zip, at + 4, 2), le(zip, at + 8, 2), le(zip, at + 10, 2), le(zip, at + 12, 2),
                        le(zip, at + 14, 2), le(zip, at + 16, 4), le(zip, at + 20, 4), le(zip, at + 24, 4),
                        le(zip, at + 38, 4), le(zip, at + 42, 4)};
        // The next record starts after the 46 fixed bytes, the name, the extra field (length at
        // offset 30) and the comment (length at offset 32).
        at += 46 + r.name.size() + le(zip, at + 30, 2) + le(zip, at + 32, 2);
        out.push_back(r);
    }
    return out;
}

// Entry contents read back through the package reader.
std::vector<std::pair<std::string, std::string>> contents(const fs::path& package) {
    // Reads every entry, in archive order, through the player's own ZipReader, so a test sees what
    // the player would load.
    std::vector<std::pair<std::string, std::string>> out;
    const int fd = ::open(package.c_str(), O_RDONLY | O_CLOEXEC);
    ZipReader zip(fd);
    auto pass = zip.for_each_entry([&](ZipEntry& e) -> support::Result<bool> {
        // Each entry is read whole, up to 1 MiB. An error is returned out of the callback so that
        // `pass` carries it.
        auto text = e.read_all(1 << 20);
        if (!text) return std::unexpected(text.error());
        out.emplace_back(std::string(e.name()), *text);
        return true;
    });
    ::close(fd);
    EXPECT_TRUE(pass) << pass.error();
    return out;
}

class WritePackage : public ::testing::Test {
protected:
    // Writes `text` into the fixture's temporary directory and returns the path, so every input
    // and output is removed with the directory.
    fs::path input(std::string_view name, std::string_view text) {
        fs::path p = dir.path() / name;
        write_bytes(p, text);
        return p;
    }
    test_common::TempDir dir;
};

// Two scenes and the manifest are expected in that order: scenes named by input position, then the
// manifest.
TEST_F(WritePackage, EntriesInOrderDeflatedAtLevelSixWithUtcTimeAndRegularFileMode) {
    const std::string a = scene_doc(10, {3}), b = scene_doc(5, {0, 2}, "#0000ff");
    const std::vector<fs::path> files{input("a.json", a), input("b.json", b)};
    const fs::path out = dir.path() / "talk.qspkg";
    // Taken before the write, so the hour check below assumes the write does not cross an hour
    // boundary.
    const std::time_t before = std::time(nullptr);
    ASSERT_TRUE(write_package(files, 30, out));

    const std::string zip = read_bytes(out);
    const auto records = central_directory(zip);
    ASSERT_EQ(records.size(), 3u);
    // The manifest lists scene paths in input order and gives the fps. With no image nodes,
    // `image_map` is empty.
    const std::string expected_manifest = R"({"scenes":["scenes/s0.json","scenes/s1.json"],"fps":30,"image_map":{}})";
    const std::string texts[] = {a, b, expected_manifest};
    const char* names[] = {"scenes/s0.json", "scenes/s1.json", "qspackage.json"};
    std::tm utc{};
    ::gmtime_r(&before, &utc);
    for (std::size_t i = 0; i < 3; ++i) {
        const CentralRecord& r = records[i];
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.name, names[i]);
        EXPECT_EQ(r.method, 8u);
        EXPECT_EQ(r.flags, 0u) << "no encryption, no data descriptor";
        // The upper half of the external attributes is the Unix mode; 0100644 is a regular file
        // with rw-r--r--.
        EXPECT_EQ(r.external >> 16, 0100644u);
        // Host system 3 is Unix, which tells readers to take the mode from the external
        // attributes.
        EXPECT_EQ(r.made_by >> 8, 3u) << "made on Unix, so the mode is read";
        EXPECT_EQ(r.size, texts[i].size());
        EXPECT_EQ(r.crc, crc32(0, reinterpret_cast<const Bytef*>(texts[i].data()), static_cast<uInt>(texts[i].size())));
        // DOS date packing: years since 1980 in bits 9 to 15, month in bits 5 to 8, day in bits 0
        // to 4. Hours sit in bits 11 to 15 of the time.
        EXPECT_EQ(r.date >> 9, static_cast<std::uint32_t>(utc.tm_year + 1900 - 1980));
        EXPECT_EQ(r.date >> 5 & 15, static_cast<std::uint32_t>(utc.tm_mon + 1));
        EXPECT_EQ(r.date & 31, static_cast<std::uint32_t>(utc.tm_mday));
        EXPECT_EQ(r.time >> 11, static_cast<std::uint32_t>(utc.tm_hour)) << "UTC, not local time";
        EXPECT_EQ(r.time, records[0].time) << "one time for every entry";
        // zlib at level 6 on the same bytes gives the same stream.
        z_stream z{};
        // Window bits of -15 give raw deflate with no zlib header or trailer, the form ZIP stores.
        // Memory level 8 is zlib's default.
        deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
        // `deflateBound` sizes the buffer so a single `Z_FINISH` call completes the stream.
        std::string level6(deflateBound(&z, static_cast<uLong>(texts[i].size())), '\0');
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(texts[i].data()));
        z.avail_in = static_cast<uInt>(texts[i].size());
        z.next_out = reinterpret_cast<Bytef*>(level6.data());
        z.avail_out = static_cast<uInt>(level6.size());
        deflate(&z, Z_FINISH);
        // Only the compressed sizes are compared. Equal lengths from level 6 on the same input
        // stand in for the level used.
        EXPECT_EQ(r.compressed, z.total_out);
        deflateEnd(&z);
    }
    const auto read_back = contents(out);
    ASSERT_EQ(read_back.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(read_back[i].second, texts[i]) << names[i];
}

// Needs python3 on PATH. `testzip` returns None only when every entry's CRC matches. The printed
// fields are the name, method (8 is deflate), octal mode, and host system (3 is Unix).
TEST_F(WritePackage, PythonsZipReaderAcceptsTheArchive) {
    const std::vector<fs::path> files{input("a.json", scene_doc(3))};
    const fs::path out = dir.path() / "p.qspkg";
    ASSERT_TRUE(write_package(files, 24, out));
    auto python = support::process::find_in_path("python3");
    ASSERT_TRUE(python);
    auto run = support::process::run({*python,
                                      {"-c",
                                       "import sys, zipfile\n"
                                       "z = zipfile.ZipFile(sys.argv[1])\n"
                                       "assert z.testzip() is None\n"
                                       "for i in z.infolist(): print(i.filename, i.compress_type, oct(i.external_attr >> 16), i.create_system)\n",
                                       out.string()},
                                      std::nullopt, true, true});
    // On a failed run the message is the child's stderr, or the launch error when the process
    // could not run.
    ASSERT_TRUE(run && run->status.success()) << (run ? run->err : run.error().text());
    EXPECT_EQ(run->out, "scenes/s0.json 8 0o100644 3\nqspackage.json 8 0o100644 3\n");
}

// An empty input list still yields an archive holding just the manifest, and fps 0 is written and
// read back as 0.
TEST_F(WritePackage, EmptyListRepeatedInputAndFpsZero) {
    const fs::path empty = dir.path() / "empty.qspkg";
    ASSERT_TRUE(write_package({}, 0, empty));
    auto only = contents(empty);
    ASSERT_EQ(only.size(), 1u);
    EXPECT_EQ(only[0].second, R"({"scenes":[],"fps":0,"image_map":{}})");
    EXPECT_EQ(read_manifest(only[0].second)->fps, 0u);

    const fs::path same = input("same.json", scene_doc(2));
    const fs::path twice = dir.path() / "twice.qspkg";
    // The same path given twice becomes two entries with identical bytes, numbered by position
    // rather than merged.
    ASSERT_TRUE(write_package(std::vector<fs::path>{same, same}, 24, twice));
    auto entries = contents(twice);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].first, "scenes/s0.json");
    EXPECT_EQ(entries[1].first, "scenes/s1.json");
    EXPECT_EQ(entries[0].second, entries[1].second);
    EXPECT_EQ(read_manifest(entries[2].second)->scenes, (std::vector<std::string>{"scenes/s0.json", "scenes/s1.json"}));
}

// Each failing call targets an existing package or a missing directory. Afterwards the package
// must be byte-identical and no stray file may sit beside it.
TEST_F(WritePackage, FailuresNameTheFaultAndLeaveAnExistingPackageWhole) {
    const fs::path good = input("good.json", scene_doc(2));
    const fs::path out = dir.path() / "keep.qspkg";
    ASSERT_TRUE(write_package(std::vector<fs::path>{good}, 24, out));
    const std::string before = read_bytes(out);

    struct Case {
        const char* name;
        std::vector<fs::path> inputs;
        fs::path output;
        std::string error;
    };
    const fs::path not_utf8 = input("latin1.json", "{\"scene\":\"\xe9\"}");
    const fs::path not_animation = input("bad.json", R"({"scene":{}})");
    // The expected text for NotAnAnimation is taken from the parser itself, so the case tracks
    // whatever message it gives.
    const Case cases[] = {
        {"NotUtf8", {good, not_utf8}, out, "stream did not contain valid UTF-8"},
        {"MissingInput", {good, dir.path() / "absent.json"}, out, "No such file or directory (os error 2)"},
        {"NotAnAnimation", {not_animation}, out, engine::parse_animation(R"({"scene":{}})").error()},
        {"NoOutputDirectory", {good}, dir.path() / "no" / "p.qspkg",
         "creating " + (dir.path() / "no" / "p.qspkg").string() + ": No such file or directory (os error 2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto written = write_package(c.inputs, 24, c.output);
        ASSERT_FALSE(written);
        // In the form of the export that writes packages.
        EXPECT_EQ(written.error().text(support::StepErrorForm::Reply), c.error);
    }
    EXPECT_EQ(read_bytes(out), before);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"bad.json", "good.json", "keep.qspkg", "latin1.json"}))
        << "no partial files beside the output";
}

// Image nodes with a plain file path are copied in after the scenes. Node 3 repeats node 1's PNG,
// so it adds no second entry, and node 4's keyframed value is not a path.
TEST_F(WritePackage, ImageFilesGoIntoThePackageAfterTheScenes) {
    const fs::path png = fs::path(QS_FIXTURES_DIR) / "images" / "rgba8.png";
    // The name holds a non-ASCII letter and quotes, so it must pass through JSON escaping.
    const fs::path odd = input("caf\u00e9 \"1\".svg", "<svg/>");
    std::string odd_json;
    support::json::append_string(odd_json, odd.string());
    std::string png_json;
    support::json::append_string(png_json, png.string());
    const std::string keyframed = R"({"values":[{"frame":0,"value":"a.png","tr":"S"}]})";
    const std::string doc = scene_doc(2, {}, "#ff0000",
                                      image_node(1, png_json) + "," + image_node(2, odd_json) + "," + image_node(3, png_json) +
                                          "," + image_node(4, keyframed),
                                      "1,2,3,4");
    const fs::path out = dir.path() / "img.qspkg";
    auto written = write_package(std::vector<fs::path>{input("a.json", doc)}, 24, out);
    ASSERT_TRUE(written) << written.error().text();
    const auto entries = contents(out);
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].first, "scenes/s0.json");
    // Sorted by path: the fixture's directory comes before the test's own.
    const bool png_first = png.string() < odd.string();
    EXPECT_EQ(entries[png_first ? 1 : 2].first, png_first ? "images/0.png" : "images/1.png");
    EXPECT_EQ(entries[png_first ? 1 : 2].second, read_bytes(png));
    EXPECT_EQ(entries[png_first ? 2 : 1].second, "<svg/>");
    EXPECT_EQ(entries[3].first, "qspackage.json");
    auto manifest = read_manifest(entries[3].second);
    ASSERT_TRUE(manifest);
    ASSERT_EQ(manifest->image_map.size(), 2u) << "one entry per file; keyframed paths stay as they are";
    // `substr` drops the enclosing quotes from the JSON string before it is used as a map key.
    EXPECT_EQ(manifest->image_map.at(png_json.substr(1, png_json.size() - 2)), entries[png_first ? 1 : 2].first);
    EXPECT_EQ(manifest->image_map.at(odd_json.substr(1, odd_json.size() - 2)), entries[png_first ? 2 : 1].first);

    // A missing image file refuses the whole package, and the error keeps errno as its code.
    const std::string missing = scene_doc(2, {}, "#ff0000", image_node(1, "\"gone.png\""), "1");
    auto refused = write_package(std::vector<fs::path>{input("m.json", missing)}, 24, dir.path() / "m.qspkg");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ENOENT);
    EXPECT_EQ(refused.error().text(support::StepErrorForm::Reply),
              "reading image gone.png: No such file or directory (os error 2)");
    // The default text form omits the OS error number that the Reply form appends.
    EXPECT_EQ(refused.error().text(), "reading image gone.png: No such file or directory");
}

}  // namespace

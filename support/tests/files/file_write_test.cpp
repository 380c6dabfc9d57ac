// Replacing a file so that no failure loses the old bytes: partial names
// that fit beside the longest names, full disks and inode tables refused,
// and writing in place (a directory that takes no new file) only when the
// new content is sure to fit whole.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/small_tmpfs.hpp"
#include "common/temp_dir.hpp"
#include "support/file_write.hpp"

namespace {

namespace fs = std::filesystem;
using test_common::SmallTmpfs;

void spit(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

ino_t inode_of(const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string repeated(std::string_view piece, std::size_t times) {
    std::string s;
    for (std::size_t i = 0; i < times; ++i) s += piece;
    return s;
}

// Names up to the longest a directory takes: each is replaced by a rename
// (a new inode), and nothing else is left beside it.
TEST(FileWrite, LongNamesAreReplacedWhole) {
    test_common::TempDir dir;
    const std::string names[] = {
        std::string(246, 'a') + ".txt",                  // 250 bytes
        std::string(251, 'b') + ".txt",                  // 255 bytes
        repeated("\xC3\xA9", 125) + ".qspy",             // 255 bytes of two-byte characters
        "c." + std::string(253, 'e'),                    // a 254-byte extension
        "." + std::string(254, 'd'),                     // a hidden name, no extension
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(name.size());
        const fs::path file = dir.path() / name;
        spit(file, "old bytes");
        const ino_t before = inode_of(file);
        ASSERT_NE(before, 0u);
        auto written = support::replace_file(file, "new bytes");
        ASSERT_TRUE(written) << written.error().text();
        EXPECT_EQ(slurp(file), "new bytes");
        EXPECT_NE(inode_of(file), before);
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{name});
        fs::remove(file);
    }
}

// Paths up to the longest the system takes (PATH_MAX with its NUL): a
// destination that fits is replaced whole, though its partial file's name is
// longer, down to a directory that leaves room for the destination's name alone.
TEST(FileWrite, LongPathsAreReplacedWhole) {
    test_common::TempDir dir;
    // A directory whose path is `length` bytes, made of long components.
    auto directory_of_length = [&](std::size_t length) {
        std::string path = dir.path().string();
        while (path.size() < length) {
            std::size_t part = std::min<std::size_t>(200, length - path.size() - 1);
            if (length - path.size() - 1 - part == 1) --part;  // leave no lone separator's worth
            path += "/" + std::string(part, 'd');
        }
        fs::create_directories(path);
        return fs::path(path);
    };
    struct Case {
        const char* name;
        std::size_t room;  // bytes left for the name by the directory's path and its separator
        std::string file;
    };
    const Case cases[] = {
        {"room for the partial file", 100, "frame0.png"},
        {"room for the name and a little more", 20, "frame0.png"},
        {"room for the name alone", 10, "frame0.png"},
        {"a one-byte name", 1, "x"},
        {"a long name, a long extension", 40, "clip." + std::string(34, 'e')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.file.size() <= c.room, true);
        const fs::path folder = directory_of_length(PATH_MAX - 1 - 1 - c.room);
        const fs::path file = folder / c.file;
        ASSERT_LE(file.native().size(), std::size_t{PATH_MAX - 1});
        spit(file, "old bytes");
        const ino_t before = inode_of(file);
        ASSERT_NE(before, 0u);
        auto written = support::replace_file(file, "new bytes");
        ASSERT_TRUE(written) << written.error().text();
        EXPECT_EQ(slurp(file), "new bytes");
        EXPECT_NE(inode_of(file), before);
        EXPECT_EQ(names_in(folder), std::vector<std::string>{c.file});
        // The same for a file that is new.
        fs::remove(file);
        ASSERT_TRUE(support::replace_file(file, "fresh"));
        EXPECT_EQ(slurp(file), "fresh");
        EXPECT_EQ(names_in(folder), std::vector<std::string>{c.file});
        fs::remove(file);
    }
}

class FullDisks : public ::testing::Test {
protected:
    void SetUp() override { old_handler_ = ::signal(SIGXFSZ, SIG_IGN); }
    void TearDown() override { ::signal(SIGXFSZ, old_handler_); }
    test_common::TempDir dir_;
    sighandler_t old_handler_ = SIG_DFL;
};

// Out of blocks or out of inodes: refused with the system's error, the old
// bytes and nothing else left.
TEST_F(FullDisks, ARefusedReplacementKeepsTheOldBytes) {
    struct Case {
        const char* name;
        const char* options;
        bool fill_inodes;
    } cases[] = {{"no free block", "size=64k", false}, {"no free inode", "size=1m,nr_inodes=16", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SmallTmpfs disk(dir_.path() / c.name, c.options);
        if (!disk.mounted()) GTEST_SKIP() << disk.why();
        const fs::path file = disk.path() / "keep.txt";
        const std::string old_text(3000, 'o');
        spit(file, old_text);
        if (c.fill_inodes) {
            SmallTmpfs::fill_inodes(disk.path());
        } else {
            SmallTmpfs::fill_blocks(disk.path() / "filler");
        }
        const auto before = names_in(disk.path());
        auto written = support::replace_file(file, std::string(100'000, 'n'));
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().code, ENOSPC);
        EXPECT_EQ(slurp(file), old_text);
        EXPECT_EQ(names_in(disk.path()), before);
    }
}

// A directory that takes no new file: the file is written in place when
// the new content fits whole (shorter content cut to length), refused with
// the old bytes kept when it cannot fit or its size is not known.
TEST_F(FullDisks, InPlaceOnlyWhenTheContentFits) {
    SmallTmpfs disk(dir_.path() / "disk", "size=64k");
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    const fs::path locked = disk.path() / "locked";
    fs::create_directory(locked);
    const fs::path file = locked / "keep.txt";
    const std::string old_text(3000, 'o');
    spit(file, old_text);
    if (!SmallTmpfs::set_immutable(locked, true)) GTEST_SKIP() << "no immutable directories here";
    struct Cleared {
        fs::path dir;
        ~Cleared() { SmallTmpfs::set_immutable(dir, false); }
    } cleared{locked};
    const ino_t inode = inode_of(file);

    auto unknown = support::FileReplacement::begin(file);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().code, EPERM);

    auto shorter = support::replace_file(file, "short");
    ASSERT_TRUE(shorter) << shorter.error().text();
    EXPECT_EQ(slurp(file), "short");
    EXPECT_EQ(inode_of(file), inode);

    const std::string fits(20'000, 'f');
    ASSERT_TRUE(support::replace_file(file, fits));
    EXPECT_EQ(slurp(file), fits);

    auto too_big = support::replace_file(file, std::string(200'000, 'n'));
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().code, ENOSPC);
    EXPECT_EQ(slurp(file), fits);

    struct rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    struct rlimit limit{10'000, old_limit.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    auto over_limit = support::replace_file(file, std::string(30'000, 'n'));
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
    ASSERT_FALSE(over_limit);
    EXPECT_EQ(over_limit.error().code, EFBIG);
    EXPECT_EQ(slurp(file), fits);
    EXPECT_EQ(names_in(locked), std::vector<std::string>{"keep.txt"});
}

}  // namespace

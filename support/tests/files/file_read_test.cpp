// The guarded whole-file reader: what it takes, what it refuses at once
// (pipes, devices, directories, files over the cap), the system's code kept
// for the server's "(os error N)" form, and the content checks.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "common/temp_dir.hpp"
#include "support/file_read.hpp"
#include "support/owned_fd.hpp"

namespace {

namespace fs = std::filesystem;
using support::StepErrorForm;

// Creates or truncates p and writes bytes unchanged.
void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// A 10-byte cap whose label, "test files", is what the refusal messages name.
constexpr support::ReadLimit kTen{10, "test files"};

// A descriptor is closed once, by its last owner, unless it was handed over.
TEST(OwnedFd, ClosedOnceByItsLastOwner) {
    const auto open_one = [] { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); };
    // F_GETFD fails on a descriptor that is not open, which shows whether an owner closed it.
    const auto is_open = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
    int raw = open_one();
    { support::OwnedFd fd(raw); }
    EXPECT_FALSE(is_open(raw));

    support::OwnedFd first(open_one());
    raw = first.get();
    // Moving leaves the source empty and the descriptor still open.
    support::OwnedFd second(std::move(first));
    EXPECT_FALSE(first.valid());
    EXPECT_TRUE(is_open(raw));
    // The new descriptor is opened before the old one is closed, so it cannot reuse raw's number,
    // and the check below sees raw itself closed.
    second = support::OwnedFd(open_one());
    EXPECT_FALSE(is_open(raw));

    // release hands the descriptor over without closing it, so the test must close it.
    raw = second.release();
    EXPECT_FALSE(second.valid());
    EXPECT_TRUE(is_open(raw));
    ::close(raw);

    support::OwnedFd checked(open_one());
    EXPECT_EQ(checked.close(), 0);
    EXPECT_FALSE(checked.valid());
    // Closing an already empty owner also returns 0.
    EXPECT_EQ(checked.close(), 0);
}

TEST(FileRead, WhatIsReadAndWhatIsRefused) {
    test_common::TempDir dir;
    const fs::path d = dir.path();
    write(d / "ten", "0123456789");
    write(d / "eleven", "0123456789A");
    write(d / "empty", "");
    // The symlink is followed to the ten-byte file.
    fs::create_symlink(d / "ten", d / "link");
    // A FIFO, a symlink to a device and a directory are all expected to be refused.
    ASSERT_EQ(::mkfifo((d / "pipe").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", d / "zero");
    write(d / "sparse", "");
    // Sets a 64 GiB size with no data written, so the size alone must lead to the refusal.
    fs::resize_file(d / "sparse", std::uintmax_t{64} << 30);
    fs::create_directory(d / "dir");
    // A regular file, so a path below it fails with ENOTDIR.
    write(d / "file", "x");

    // Each case sets one outcome: bytes for a whole read, a refusal text with code 0, or a system
    // code with its reply-form text.
    struct Case {
        const char* name;
        support::ReadLimit limit;
        const char* bytes;     // read whole, or
        int code;              // the system's error, or
        const char* refusal;   // our own refusal
        const char* server_text;
    };
    const Case cases[] = {
        {"ten", kTen, "0123456789", 0, nullptr, nullptr},
        {"empty", kTen, "", 0, nullptr, nullptr},
        {"link", kTen, "0123456789", 0, nullptr, nullptr},
        {"eleven", kTen, nullptr, 0, "file is larger than the 10 bytes limit for test files", nullptr},
        {"pipe", kTen, nullptr, 0, "not a regular file", nullptr},
        {"zero", support::kAnimationDocumentLimit, nullptr, 0, "not a regular file", nullptr},
        {"sparse", support::kAnimationDocumentLimit, nullptr, 0,
         "file is larger than the 1 GiB limit for animation documents", nullptr},
        {"sparse", support::kSequenceFileLimit, nullptr, 0, "file is larger than the 16 MiB limit for sequence files",
         nullptr},
        {"dir", kTen, nullptr, EISDIR, nullptr, "Is a directory (os error 21)"},
        {"missing", kTen, nullptr, ENOENT, nullptr, "No such file or directory (os error 2)"},
        {"file/below", kTen, nullptr, ENOTDIR, nullptr, "Not a directory (os error 20)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = support::read_whole_file(d / c.name, c.limit);
        if (c.bytes) {
            ASSERT_TRUE(read) << read.error().text();
            EXPECT_EQ(*read, c.bytes);
            continue;
        }
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().code, c.code);
        if (c.refusal) {
            // A refusal has no code: both forms read the same.
            EXPECT_EQ(read.error().text(), c.refusal);
            EXPECT_EQ(read.error().text(StepErrorForm::Reply), c.refusal);
        } else {
            EXPECT_EQ(read.error().text(StepErrorForm::Reply), c.server_text);
            // The command form is the reply form without the " (os error N)" suffix.
            EXPECT_EQ(read.error().text(), std::string(c.server_text).substr(0, std::string(c.server_text).find(" (os")));
        }
        // The byte-vector reader fails in the same way, with the same text.
        auto bytes = support::read_whole_file_bytes(d / c.name, c.limit);
        ASSERT_FALSE(bytes);
        EXPECT_EQ(bytes.error().text(), read.error().text());
    }
}

// A file whose size the system does not report (procfs gives 0) is still
// read whole, and refused once it passes the cap.
TEST(FileRead, FilesLargerThanTheirReportedSize) {
    struct stat st{};
    ASSERT_EQ(::stat("/proc/self/maps", &st), 0);
    // Precondition: procfs reports size 0 for this file.
    ASSERT_EQ(st.st_size, 0);
    auto whole = support::read_whole_file("/proc/self/maps", support::kSequenceFileLimit);
    ASSERT_TRUE(whole) << whole.error().text();
    EXPECT_GT(whole->size(), 100u);
    // The final newline shows the read went on to the true end, not just to the reported size.
    EXPECT_EQ(whole->back(), '\n');
    auto capped = support::read_whole_file("/proc/self/maps", kTen);
    ASSERT_FALSE(capped);
    // The cap is still enforced here, although the reported size is 0.
    EXPECT_EQ(capped.error().text(), "file is larger than the 10 bytes limit for test files");
}

TEST(FileRead, Utf8Files) {
    test_common::TempDir dir;
    write(dir.path() / "good", "caf\xc3\xa9");
    // 0xFF never occurs in UTF-8.
    write(dir.path() / "bad", "ok\xff");
    EXPECT_EQ(support::read_utf8_file(dir.path() / "good", kTen).value(), "caf\xc3\xa9");
    auto bad = support::read_utf8_file(dir.path() / "bad", kTen);
    ASSERT_FALSE(bad);
    // A UTF-8 failure reads the same in the reply form; it carries no os error code.
    EXPECT_EQ(bad.error().text(StepErrorForm::Reply), "stream did not contain valid UTF-8");
}

// The head check sees the first bytes and the size before the rest is read;
// the block check sees every byte once, head first.
TEST(FileRead, ContentChecks) {
    test_common::TempDir dir;
    // Three heads plus 123 bytes, with a 'b' inside the head at index 7.
    std::string big(3 * support::kReadHeadBytes + 123, 'a');
    big[7] = 'b';
    write(dir.path() / "big", big);
    write(dir.path() / "small", "abc");
    const support::ReadLimit limit{1 << 20, "test files"};

    struct Seen {
        std::size_t head = 0, blocks = 0;
        std::uint64_t size = 0;
        std::string all;
    };
    // Builds checks that record what they see. The head check accepts and keeps the head length
    // and size; the block check appends each block and refuses any block containing refuse_at.
    const auto checks = [](Seen& seen, char refuse_at) {
        return support::ReadChecks{
            [&seen](std::span<const std::uint8_t> head, std::uint64_t size) {
                seen.head = head.size();
                seen.size = size;
                return true;
            },
            [&seen, refuse_at](std::span<const std::uint8_t> block) {
                ++seen.blocks;
                seen.all.append(reinterpret_cast<const char*>(block.data()), block.size());
                return std::find(block.begin(), block.end(), static_cast<std::uint8_t>(refuse_at)) == block.end();
            }};
    };
    Seen whole;
    auto read = support::read_whole_file_bytes(dir.path() / "big", limit, checks(whole, 'z'));
    ASSERT_TRUE(read);
    EXPECT_EQ(std::string(read->begin(), read->end()), big);
    EXPECT_EQ(whole.head, support::kReadHeadBytes);
    EXPECT_EQ(whole.size, big.size());
    // The blocks together are the whole file, once, head included.
    EXPECT_EQ(whole.all, big);

    Seen small;
    EXPECT_EQ(support::read_whole_file(dir.path() / "small", limit, checks(small, 'z')).value(), "abc");
    // A file shorter than the head is seen whole, both as the head and as one block.
    EXPECT_EQ(small.head, 3u);
    EXPECT_EQ(small.blocks, 1u);

    Seen refused;
    auto stopped = support::read_whole_file(dir.path() / "big", limit, checks(refused, 'b'));
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().text(), "refused by its content");
    // The 'b' at index 7 is in the first block, so the read stops after the head's bytes.
    EXPECT_EQ(refused.all.size(), support::kReadHeadBytes) << "refused at the head";

    // A refusal deep in a large file stops the read within a few blocks.
    std::string large(std::size_t{24} << 20, 'a');
    // The 'b' sits 9 MiB in; the bounds below show the read passed it and stopped well before 24
    // MiB.
    large[std::size_t{9} << 20] = 'b';
    write(dir.path() / "large", large);
    Seen deep;
    EXPECT_FALSE(support::read_whole_file(dir.path() / "large", {std::uint64_t{1} << 30, "test files"}, checks(deep, 'b')));
    EXPECT_GT(deep.all.size(), std::size_t{9} << 20);
    EXPECT_LT(deep.all.size(), std::size_t{20} << 20);

    // A head check returning false refuses the read, here with no block check given.
    support::ReadChecks no_head{[](std::span<const std::uint8_t>, std::uint64_t) { return false; }, {}};
    EXPECT_FALSE(support::read_whole_file(dir.path() / "big", limit, no_head));
}

}  // namespace

// How render-pdf and render-video replace OUTPUT_FILE, as a user sees it:
// where the bytes land, the mode afterwards, and that a failing render keeps
// the previous content; and that render-png's frames that fail to be
// written (a full disk, the file-size limit) leave the old frames whole.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "../common/program.hpp"
#include "../common/video_boxes.hpp"
#include "common/small_tmpfs.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace program_test;

namespace {

// The owner given to the read-only-directory case's file; it is the same uid that `run` passes to
// setpriv as --reuid and --regid, so the program, running as that user, owns the file it must
// replace.
constexpr uid_t kNobody = 65534;

// Returns only the permission bits, because 07777 masks out the file-type bits. Since it uses
// stat, a symlink reports its target's mode. A path that cannot be stat'ed gives 0, so a missing
// file fails every mode check.
mode_t mode_of(const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Names of the hidden partial files anywhere below `dir`.
std::vector<std::string> partial_files(const fs::path& dir) {
    std::vector<std::string> found;
    // Any file whose name contains ".qs-tmp-", at any depth, counts as a leftover, so one check
    // covers out/, target/, ro/ and tmp/ together.
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.path().filename().string().find(".qs-tmp-") != std::string::npos) found.push_back(e.path().string());
    return found;
}

// A two-frame scene whose only rect takes its x from "default_x" on node 2, and the nodes list
// holds only node 1. The PDF test expects render-pdf to exit 1 on it, which gives the failing
// render whose earlier output must survive.
const char* kBrokenDoc = R"({"scene":{"frames":2,"fill_color":"#000","width":10,"height":10,"children":[1]},"nodes":[)"
                         R"({"id":1,"kind":"rect","x":{"fn":"default_x","node":2},"y":0,"width":1,"height":1,"z_level":0,)"
                         R"("fill_color":null,"stroke_color":null,"stroke_width":0,"alpha":1}]})";

class Outputs : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = *support::create_temp_dir("quillspar-outputs-test-");
        fs::permissions(dir_, fs::perms::all);  // the read-only-directory case runs as another user
        fs::create_directories(dir_ / "out");
        fs::create_directories(dir_ / "target");
        fs::create_directories(dir_ / "tmp");
        // tmp is opened to everyone because the video tests point TMPDIR at it, and the read-only
        // case may run the program as uid 65534.
        fs::permissions(dir_ / "tmp", fs::perms::all);
        // Three frames, which is why the PDF test expects "rendered 3 frame(s)"; the last argument
        // is 32, while the PNG test's wide scene passes 3000 for frames too large for the small
        // disk.
        std::ofstream(dir_ / "anim.json") << scene_doc(3, "#336699", 32);
        std::ofstream(dir_ / "broken.json") << kBrokenDoc;
        // Both inputs are made readable by others so a run as uid 65534 can open them.
        fs::permissions(dir_ / "anim.json", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
        fs::permissions(dir_ / "broken.json", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    }
    void TearDown() override {
        std::error_code ec;
        // The read-only case leaves ro at 0555, which would stop its file being deleted, so owner
        // rights are put back first. The error_code keeps this quiet in tests that never create
        // ro.
        fs::permissions(dir_ / "ro", fs::perms::owner_all, ec);
        support::remove_tree_quietly(dir_);
    }

    struct Case {
        std::string name;
        std::function<fs::path(const fs::path& dir)> make;  // returns OUTPUT_FILE
        std::function<fs::path(const fs::path& dir)> lands;  // where the bytes must be
        mode_t mode;                                         // of `lands` afterwards
        // The case runs as uid 65534, through setpriv, only when the test itself runs as root.
        bool as_other_user = false;
        // OUTPUT is a FIFO: its bytes are read from the pipe, not from a file, and the
        // failing-render half is skipped.
        bool pipe = false;
    };

    std::vector<Case> cases() const {
        // Writes "previous" and then sets the mode with chmod, so the umask cannot change it; each
        // case expects this exact mode to survive the replacement.
        auto old = [](const fs::path& p, mode_t mode) {
            std::ofstream(p) << "previous";
            ::chmod(p.c_str(), mode);
            return p;
        };
        // The mode a newly created file gets. With umask 022 it is 0666 & ~022 = 0644. Only the
        // dangling symlink uses it, since its target does not exist beforehand.
        mode_t fresh = 0666 & ~current_umask();
        return {
            {"regular file", [=](const fs::path& d) { return old(d / "out" / "a.out", 0644); },
             [](const fs::path& d) { return d / "out" / "a.out"; }, 0644},
            {"0600 file", [=](const fs::path& d) { return old(d / "out" / "secret.out", 0600); },
             [](const fs::path& d) { return d / "out" / "secret.out"; }, 0600},
            {"symlink",
             [=](const fs::path& d) {
                 // The link's relative target resolves from out/, so out/link.out points at
                 // target/real.out. The bytes must land there with 0640 kept, and link.out must
                 // still be a symlink afterwards.
                 old(d / "target" / "real.out", 0640);
                 fs::create_symlink("../target/real.out", d / "out" / "link.out");
                 return d / "out" / "link.out";
             },
             [](const fs::path& d) { return d / "target" / "real.out"; }, 0640},
            {"dangling symlink",
             [](const fs::path& d) {
                 // The target does not exist yet, so the program must create target/new.out
                 // through the link and leave the link itself in place.
                 fs::create_symlink(d / "target" / "new.out", d / "out" / "dangling.out");
                 return d / "out" / "dangling.out";
             },
             [](const fs::path& d) { return d / "target" / "new.out"; }, fresh},
            {"named pipe",
             [](const fs::path& d) {
                 ::mkfifo((d / "out" / "pipe.out").c_str(), 0600);
                 // The pipe must still be a FIFO with mode 0600 afterwards; the PDF is read
                 // through it by `run`.
                 return d / "out" / "pipe.out";
             },
             [](const fs::path& d) { return d / "out" / "pipe.out"; }, 0600, false, true},
            {"file in a read-only directory",
             [=](const fs::path& d) {
                 // The file is written while ro is still writable, and only then does ro become
                 // 0555, so no new entry, such as a partial file beside the output, can be made
                 // there.
                 fs::create_directories(d / "ro");
                 old(d / "ro" / "a.out", 0644);
                 // The chown fails silently when the test is not root. The file then stays the
                 // tester's, and the 0555 directory still refuses new entries to a non-root owner.
                 // As root, directory modes are bypassed, which is why this case runs as 65534.
                 [[maybe_unused]] int r = ::chown((d / "ro" / "a.out").c_str(), kNobody, kNobody);
                 ::chmod((d / "ro").c_str(), 0555);
                 return d / "ro" / "a.out";
             },
             [](const fs::path& d) { return d / "ro" / "a.out"; }, 0644, true},
        };
    }

    // umask can only be read by setting it, so it is set to 0 and immediately set back to the
    // value that call returned.
    static mode_t current_umask() {
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
    }

    // Runs the program, as nobody when asked and running as root, reading a
    // named pipe OUTPUT while it runs. Returns the run and what the pipe gave.
    std::pair<support::process::Output, std::string> run(const Case& c, std::vector<std::string> args,
                                                          const fs::path& output) {
        // Opening the FIFO for reading with O_NONBLOCK returns at once, even with no writer. This
        // gives the program's later open-for-write a reader, so that open does not wait for one.
        int reader = c.pipe ? ::open(output.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
        support::process::Output r;
        // Outside root the case runs as the current user; the 0555 directory already refuses new
        // entries then.
        if (c.as_other_user && ::geteuid() == 0) {
            // setpriv sets both real and effective ids to 65534 and clears supplementary groups
            // before starting the server with the same arguments.
            std::vector<std::string> wrapped = {"--reuid=65534", "--regid=65534", "--clear-groups", kServer.string()};
            wrapped.insert(wrapped.end(), args.begin(), args.end());
            r = run_program(*support::process::find_in_path("setpriv"), wrapped);
        } else {
            r = run_server(args);
        }
        std::string piped;
        if (reader >= 0) {
            char buf[65536];
            // The pipe is drained only after the program has ended; with no writer left, read
            // returns 0 at the end and the loop stops.
            for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) > 0;) piped.append(buf, static_cast<std::size_t>(n));
            ::close(reader);
        }
        return {r, piped};
    }

    bool can_run(const Case& c) const {
        // A case is skipped only when it needs another user, the test runs as root, and setpriv is
        // not on PATH.
        return !c.as_other_user || ::geteuid() != 0 || support::process::find_in_path("setpriv").has_value();
    }

    fs::path dir_;
};

TEST_F(Outputs, RenderPdfReplacesWhatTheUserMeans) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        if (!can_run(c)) continue;
        fs::path output = c.make(dir_);
        auto [ok, piped] = run(c, {"render-pdf", (dir_ / "anim.json").string(), output.string()}, output);
        ASSERT_EQ(ok.status.code, 0) << ok.err;
        // The message names OUTPUT as given, i.e. the link or pipe path, not where the bytes
        // landed.
        EXPECT_EQ(ok.out, "rendered 3 frame(s) to PDF at " + output.string() + "\n");
        std::string landed = c.pipe ? piped : read_file(c.lands(dir_));
        EXPECT_TRUE(landed.starts_with("%PDF-")) << landed.substr(0, 20);
        EXPECT_EQ(mode_of(c.lands(dir_)), c.mode);
        // For the symlink cases OUTPUT differs from where the bytes land, so it must still be a
        // link; for every other case it must not have become one.
        EXPECT_EQ(fs::is_symlink(output), output != c.lands(dir_));
        EXPECT_EQ(fs::is_fifo(output), c.pipe);

        // Files only: rendering broken.json must exit 1 and leave exactly the bytes of the
        // successful run.
        if (!c.pipe) {
            auto failed = run(c, {"render-pdf", (dir_ / "broken.json").string(), output.string()}, output).first;
            EXPECT_EQ(failed.status.code, 1);
            EXPECT_EQ(read_file(c.lands(dir_)), landed);
        }
        EXPECT_EQ(partial_files(dir_), std::vector<std::string>{});
    }
}

TEST_F(Outputs, RenderVideoReplacesWhatTheUserMeans) {
    // The script leaves its last argument in $last. It fails with an error naming that path while
    // dir_/fail exists; otherwise it writes "video" there.
    FakeFfmpegOnPath fake(dir_ / "bin",
                          "for last; do :; done\n"
                          "[ -f \"" + (dir_ / "fail").string() + "\" ] && { echo \"$last: Invalid argument\" >&2; exit 1; }\n"
                          "printf video > \"$last\"\n");
    // bin is opened so the fake can be run by uid 65534.
    fs::permissions(dir_ / "bin", fs::perms::all);
    setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        if (!can_run(c)) continue;
        // Each case's first run must succeed, so a fail marker left by the previous case is
        // removed.
        fs::remove(dir_ / "fail");
        fs::path output = c.make(dir_);
        auto [ok, piped] = run(c, {"render-video", (dir_ / "anim.json").string(), output.string()}, output);
        ASSERT_EQ(ok.status.code, 0) << ok.err;
        // ends_with, because render-video prints other lines before this one.
        EXPECT_TRUE(ok.out.ends_with("video written to " + output.string() + "\n")) << ok.out;
        EXPECT_EQ(c.pipe ? piped : read_file(c.lands(dir_)), "video");
        EXPECT_EQ(mode_of(c.lands(dir_)), c.mode);
        EXPECT_EQ(fs::is_symlink(output), output != c.lands(dir_));
        EXPECT_EQ(fs::is_fifo(output), c.pipe);

        if (!c.pipe) {
            std::ofstream(dir_ / "fail") << "";
            auto failed = run(c, {"render-video", (dir_ / "anim.json").string(), output.string()}, output).first;
            EXPECT_EQ(failed.status.code, 1);
            // ffmpeg's lines name OUTPUT_FILE, never the hidden partial file.
            EXPECT_EQ(failed.err, "error: ffmpeg failed: " + output.string() + ": Invalid argument\n");
            EXPECT_EQ(read_file(c.lands(dir_)), "video");
        }
        EXPECT_EQ(partial_files(dir_), std::vector<std::string>{});
    }
    unsetenv("TMPDIR");
}

// Frames already in OUTPUT_DIR stay whole when the new ones cannot be
// written: on a full disk and over the file-size limit (the program ignores
// SIGXFSZ, so the write fails instead of ending it).
TEST_F(Outputs, RenderPngKeepsTheOldFramesWhenAWriteFails) {
    // A 3000-wide scene whose frames cannot all fit on the 256k disks below. Rendering it to
    // dir_/fresh, on the ordinary disk, measures how large its frames are.
    std::ofstream(dir_ / "wide.json") << scene_doc(3, "#994422", 3000);
    const auto fresh = run_server({"render-png", (dir_ / "wide.json").string(), (dir_ / "fresh").string()});
    ASSERT_EQ(fresh.status.code, 0) << fresh.err;
    // Half of the smallest frame is used as the file-size limit, so every new frame overruns it.
    // For example, a smallest frame of 40000 bytes gives a limit of 20000.
    std::uintmax_t smallest = fs::file_size(dir_ / "fresh" / "frame0.png");
    for (int i = 1; i < 3; ++i) smallest = std::min(smallest, fs::file_size(dir_ / "fresh" / ("frame" + std::to_string(i) + ".png")));

    struct Failure {
        const char* name;
        bool full_disk;  // else the file-size limit
    } failures[] = {{"full disk", true}, {"file-size limit", false}};
    for (const Failure& c : failures) {
        SCOPED_TRACE(c.name);
        // A fresh 256k tmpfs per failure kind; when it cannot be mounted, the test is skipped with
        // the reason.
        test_common::SmallTmpfs disk(dir_ / c.name, "size=256k");
        if (!disk.mounted()) GTEST_SKIP() << disk.why();
        const fs::path out = disk.path() / "frames";
        // The old frames come from the 32-wide scene and must fit on the small disk before the
        // failing run.
        const auto old_run = run_server({"render-png", (dir_ / "anim.json").string(), out.string()});
        ASSERT_EQ(old_run.status.code, 0) << old_run.err;
        std::vector<std::string> old_frames;
        for (int i = 0; i < 3; ++i) old_frames.push_back(read_file(out / ("frame" + std::to_string(i) + ".png")));
        ASSERT_TRUE(old_frames[0].starts_with("\x89PNG"));

        support::process::Output failed;
        if (c.full_disk) {
            // Fills the disk's remaining blocks, so the wide frames cannot be written.
            test_common::SmallTmpfs::fill_blocks(disk.path() / "filler");
            failed = run_server({"render-png", (dir_ / "wide.json").string(), out.string()});
        } else {
            // Set in this process for the child to inherit, then put back.
            struct rlimit saved{};
            ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
            // Only the soft limit is lowered and the hard limit is kept, so the saved value can be
            // restored afterwards.
            struct rlimit limit{static_cast<rlim_t>(smallest / 2), saved.rlim_max};
            // An ignored signal stays ignored across fork and exec. Setting it here means the
            // child's write over the limit fails with EFBIG instead of being killed by SIGXFSZ.
            const sighandler_t old_handler = ::signal(SIGXFSZ, SIG_IGN);
            ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
            failed = run_server({"render-png", (dir_ / "wide.json").string(), out.string()});
            ::setrlimit(RLIMIT_FSIZE, &saved);
            ::signal(SIGXFSZ, old_handler);
        }
        EXPECT_EQ(failed.status.code, 1) << failed.out;
        EXPECT_TRUE(failed.err.starts_with("error: ")) << failed.err;
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(read_file(out / ("frame" + std::to_string(i) + ".png")), old_frames[i]) << "frame " << i;
        EXPECT_EQ(partial_files(disk.path()), std::vector<std::string>{});
    }
}

// An existing video is never cut: out of inodes it stays as it was; in a
// directory that takes no new file the new video is copied over it only when
// its room is there.
TEST_F(Outputs, RenderVideoKeepsAnExistingFileOnFullDisks) {
    // The fake ffmpeg copies this file to its last argument, so every successful run writes
    // exactly these bytes.
    const std::string new_video = video_boxes::whole_mp4(100000);
    std::ofstream(dir_ / "new.mp4", std::ios::binary) << new_video;
    FakeFfmpegOnPath fake(dir_ / "bin", "for last; do :; done\ncat '" + (dir_ / "new.mp4").string() + "' > \"$last\"\n");
    setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
    // fill_inodes and fill_blocks exhaust the disk, locked makes the directory refuse new entries,
    // replaced says whether the new video must win, and error holds the expected message with "{}"
    // standing for OUTPUT.
    struct Disk {
        const char* name;
        const char* options;
        bool fill_inodes, fill_blocks, locked;
        bool replaced;
        const char* error;
    } disks[] = {
        {"no free inode", "size=1m,nr_inodes=16", true, false, false, false,
         "error: failed to replace {}: No space left on device\n"},
        {"locked, fits", "size=1m", false, false, true, true, ""},
        {"locked, no room", "size=64k", false, true, true, false, "error: failed to replace {}: No space left on device\n"},
    };
    // With 16 inodes filled, nowhere on the disk can hold a new file. Locked on 1m, the new video
    // is written over the 3000-byte old one in place. Locked on a full 64k disk, the old one must
    // stay uncut.
    for (const Disk& d : disks) {
        SCOPED_TRACE(d.name);
        test_common::SmallTmpfs disk(dir_ / d.name, d.options);
        if (!disk.mounted()) GTEST_SKIP() << disk.why();
        const fs::path locked = disk.path() / "d";
        fs::create_directory(locked);
        const fs::path output = locked / "talk.mp4";
        const std::string old_video(3000, 'o');
        std::ofstream(output) << old_video;
        if (d.fill_inodes) test_common::SmallTmpfs::fill_inodes(disk.path());
        if (d.fill_blocks) test_common::SmallTmpfs::fill_blocks(disk.path() / "filler");
        // Some systems cannot set the immutable flag; then the test is skipped rather than run
        // without the lock.
        if (d.locked && !test_common::SmallTmpfs::set_immutable(locked, true)) GTEST_SKIP() << "no immutable directories";
        const auto r = run_server({"render-video", (dir_ / "anim.json").string(), output.string()});
        // The flag is cleared right after the run, so the checks and the teardown can read and
        // remove the directory.
        if (d.locked) test_common::SmallTmpfs::set_immutable(locked, false);
        EXPECT_EQ(r.status.code, d.replaced ? 0 : 1) << r.err;
        if (!d.replaced) {
            std::string expected = d.error;
            expected.replace(expected.find("{}"), 2, output.string());
            EXPECT_EQ(r.err, expected);
        }
        // Compared with == so that a mismatch does not print the binary contents.
        EXPECT_TRUE(read_file(output) == (d.replaced ? new_video : old_video));
        EXPECT_EQ(partial_files(disk.path()), std::vector<std::string>{});
    }
    // TMPDIR must also hold nothing afterwards: no partial file was left there either.
    EXPECT_EQ(partial_files(dir_ / "tmp"), std::vector<std::string>{});
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
    unsetenv("TMPDIR");
}

// ffmpeg ends with 0 when the disk fills while it writes the video's index
// (its trailer), and the file it leaves plays nowhere: the playable video
// that was there stays. With a real ffmpeg on a full tmpfs (the index's last
// page missing, and no room at all), and with a stand-in that leaves an MP4
// without its index and ends with 0.
TEST_F(Outputs, RenderVideoOnAFullDiskKeepsThePlayableVideo) {
    if (!support::process::find_in_path("ffmpeg")) GTEST_SKIP() << "no ffmpeg";
    setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
    // 240 frames at 640 give a video spanning several 4096-byte pages, which the checks below
    // require.
    std::ofstream(dir_ / "long.json") << scene_doc(240, "#336699", 640);  // a video of a few pages
    const fs::path roomy = dir_ / "out" / "roomy.mp4";
    const auto first = run_server({"render-video", (dir_ / "long.json").string(), roomy.string()});
    ASSERT_EQ(first.status.code, 0) << first.err;
    const std::string playable = read_file(roomy);
    // Bytes 4 to 7 are the first MP4 box's type, which is "ftyp" in an MP4 file.
    ASSERT_EQ(playable.substr(4, 4), "ftyp");
    // Rounded up to whole pages: 10000 bytes gives (10000 + 4095) / 4096 = 3.
    const std::uint64_t pages = (playable.size() + 4095) / 4096;
    ASSERT_GE(pages, 2u);

    // Room one page short of the video, and no room at all, are the two cases named in the comment
    // above the test.
    for (const std::uint64_t short_by : {std::uint64_t{1}, pages}) {
        SCOPED_TRACE("short by " + std::to_string(short_by) + " of " + std::to_string(pages) + " pages");
        test_common::SmallTmpfs disk(dir_ / ("disk-" + std::to_string(short_by)), "size=" + std::to_string(pages * 8 + 64) + "k");
        if (!disk.mounted()) GTEST_SKIP() << disk.why();
        const fs::path output = disk.path() / "talk.mp4";
        std::ofstream(output, std::ios::binary) << playable;
        test_common::SmallTmpfs::fill_leaving(disk.path() / "filler", pages - short_by);
        const auto r = run_server({"render-video", (dir_ / "long.json").string(), output.string()});
        EXPECT_EQ(r.status.code, 1) << r.out;
        EXPECT_TRUE(r.err.starts_with("error: ffmpeg failed: ")) << r.err;
        // Short by one page, ffmpeg fails only on its trailer (and ends with 0).
        if (short_by == 1)
            EXPECT_EQ(r.err, "error: ffmpeg failed: Error writing trailer of " + output.string() +
                                 ": No space left on device | Error closing file " + output.string() +
                                 ": No space left on device\n");
        EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
        // Error text must never reveal the hidden partial file's name.
        EXPECT_EQ(r.err.find(".qs-tmp-"), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("video written"), std::string::npos) << r.out;
        EXPECT_TRUE(read_file(output) == playable);
        EXPECT_EQ(partial_files(disk.path()), std::vector<std::string>{});
    }

    // Stand-ins that end with 0 and leave what no player reads, beside the
    // real video: cut, its index emptied or cut, or no video at all.
    std::uint64_t moov = 0;  // where the index begins: the top-level boxes walked
    // Each top-level box begins with a 4-byte big-endian size and a 4-byte type. Adding each size
    // walks from box to box, for example an "ftyp" of size 32 at 0 leads to the next box at 32. A
    // size under 8 ends the walk, so it cannot loop in place.
    for (std::uint64_t at = 0; at + 8 <= playable.size();) {
        std::uint64_t size = 0;
        for (int i = 0; i < 4; ++i) size = size << 8 | static_cast<unsigned char>(playable[at + i]);
        if (playable.substr(at + 4, 4) == "moov") moov = at;
        if (size < 8) break;
        at += size;
    }
    ASSERT_GT(moov, 0u) << "the real video has its index at its end";
    std::string index_to_end = playable;
    index_to_end.replace(moov, 4, std::string(4, '\0'));  // a size of 0: the box runs to the end
    // The program must see each of these fake outputs as unplayable, refuse it with exit 1 and
    // keep the playable video that was already there.
    const struct StandIn {
        const char* name;
        std::string content;
    } stand_ins[] = {
        {"cut in half", playable.substr(0, playable.size() / 2)},
        {"seven bytes", playable.substr(0, 7)},
        {"an index running to the end, cut", index_to_end.substr(0, moov + (playable.size() - moov) / 2)},
        {"an index of 8 bytes", playable.substr(0, moov) + std::string("\0\0\0\x08moov", 8)},
        {"3 MB of zeros", std::string(3 << 20, '\0')},
        {"text", "video file"},
    };
    for (const StandIn& c : stand_ins) {
        SCOPED_TRACE(std::string("stand-in: ") + c.name);
        std::ofstream(dir_ / "cut.mp4", std::ios::binary) << c.content;
        FakeFfmpegOnPath fake(dir_ / "bin", "for last; do :; done\ncat '" + (dir_ / "cut.mp4").string() + "' > \"$last\"\n");
        const fs::path output = dir_ / "out" / "talk.mp4";
        std::ofstream(output, std::ios::binary) << playable;
        const auto r = run_server({"render-video", (dir_ / "long.json").string(), output.string()});
        EXPECT_EQ(r.status.code, 1) << r.out;
        EXPECT_EQ(r.err, "error: ffmpeg wrote a cut video to " + output.string() + "\n");
        EXPECT_EQ(r.out.find("video written"), std::string::npos) << r.out;
        EXPECT_TRUE(read_file(output) == playable);
        EXPECT_EQ(partial_files(dir_ / "out"), std::vector<std::string>{});
    }
    {
        // The real video itself, through the same stand-in, is whole.
        std::ofstream(dir_ / "cut.mp4", std::ios::binary) << playable;
        FakeFfmpegOnPath fake(dir_ / "bin", "for last; do :; done\ncat '" + (dir_ / "cut.mp4").string() + "' > \"$last\"\n");
        const fs::path output = dir_ / "out" / "again.mp4";
        const auto r = run_server({"render-video", (dir_ / "long.json").string(), output.string()});
        EXPECT_EQ(r.status.code, 0) << r.err;
        EXPECT_TRUE(read_file(output) == playable);
    }
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
    unsetenv("TMPDIR");
}

// A name that is not UTF-8 is the file written, by its own bytes: the file
// whose name is its U+FFFD spelling is left alone, and no partial file stays.
TEST_F(Outputs, RenderVideoWritesTheFileOfANameThatIsNotUtf8) {
    if (!support::process::find_in_path("ffmpeg")) GTEST_SKIP() << "no ffmpeg";
    setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
    const fs::path output = dir_ / "out" / "talk-\xff\xfe.mp4";
    const fs::path lookalike = dir_ / "out" / "talk-\xEF\xBF\xBD\xEF\xBF\xBD.mp4";
    std::ofstream(lookalike) << "someone else's";
    const auto r = run_server({"render-video", (dir_ / "anim.json").string(), output.string()});
    ASSERT_EQ(r.status.code, 0) << r.err;
    // The last "video written" line prints the name in its replacement-character spelling, which
    // is the lookalike's path, even though the bytes go to the file with the raw name.
    EXPECT_EQ(r.out.substr(r.out.rfind("video written")), "video written to " + lookalike.string() + "\n");
    EXPECT_EQ(read_file(output).substr(4, 4), "ftyp");
    // The lookalike keeps its content, so the printed name was not the file written.
    EXPECT_EQ(read_file(lookalike), "someone else's");
    EXPECT_EQ(partial_files(dir_ / "out"), std::vector<std::string>{});
    unsetenv("TMPDIR");
}

}  // namespace

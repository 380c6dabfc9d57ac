#pragma once
// A small tmpfs for tests of full disks: mounted on a folder inside the
// test's own temporary directory, unmounted when it goes out of scope. Tests
// run as root; where mounting is not permitted, mounted() is false and the
// test skips. Helpers fill its free blocks or its free inodes, and make a
// directory take no new file (immutable) while its files stay writable.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

namespace test_common {

class SmallTmpfs {
public:
    // `options` as for mount -o: "size=64k", "nr_inodes=8".
    SmallTmpfs(const std::filesystem::path& at, const std::string& options) : at_(at) {
        std::error_code ec;
        std::filesystem::create_directories(at_, ec);
        if (::mount("tmpfs", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
            mounted_ = true;
        } else {
            why_ = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
        }
    }
    ~SmallTmpfs() {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }
    const std::filesystem::path& path() const { return at_; }

    // Writes `filler` until no block is left.
    static void fill_blocks(const std::filesystem::path& filler) {
        int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return;
        const std::string chunk(4096, 'f');
        while (::write(fd, chunk.data(), chunk.size()) > 0) {
        }
        while (::write(fd, chunk.data(), 1) > 0) {
        }
        ::close(fd);
    }

    // Writes `filler` until only `pages` pages of 4 KiB are free.
    static void fill_leaving(const std::filesystem::path& filler, std::uint64_t pages) {
        struct statvfs vfs{};
        if (::statvfs(filler.parent_path().c_str(), &vfs) != 0) return;
        const std::uint64_t free_pages = std::uint64_t(vfs.f_bavail) * vfs.f_frsize / 4096;
        if (free_pages <= pages) return;
        int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return;
        const std::string chunk(4096, 'f');
        for (std::uint64_t i = 0; i < free_pages - pages; ++i) {
            if (::write(fd, chunk.data(), chunk.size()) != ssize_t(chunk.size())) break;
        }
        ::close(fd);
    }

    // Creates empty files in `dir` until no inode is left.
    static void fill_inodes(const std::filesystem::path& dir) {
        for (int i = 0; i < 100000; ++i) {
            int fd = ::open((dir / ("inode-" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0) return;
            ::close(fd);
        }
    }

    // Sets or clears the immutable flag of a directory: it then takes no
    // new file (EPERM), while the files in it can still be written.
    static bool set_immutable(const std::filesystem::path& dir, bool on) {
        int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return false;
        int flags = 0;
        bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (ok) {
            flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
            ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
        return ok;
    }

private:
    std::filesystem::path at_;
    bool mounted_ = false;
    std::string why_;
};

}  // namespace test_common

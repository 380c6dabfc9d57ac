/*
 * Hashes FileIdentity by folding each field into the inode's hash, and reads an identity with
 * stat, which follows symbolic links, so a link and its target yield the same identity. A failed
 * stat or a non-regular file gives nothing, and both times become nanoseconds since the epoch.
 */
#include <sys/stat.h>

#include <functional>

#include "cache.hpp"

namespace renderer_core::image_detail {

std::size_t FileIdentityHash::operator()(const FileIdentity& f) const noexcept {
    std::size_t h = std::hash<std::uint64_t>{}(f.inode);
    for (std::uint64_t v : {f.device, f.size, static_cast<std::uint64_t>(f.modified_ns), static_cast<std::uint64_t>(f.changed_ns)})
        h ^= std::hash<std::uint64_t>{}(v) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    return h;
}

std::optional<FileIdentity> file_identity(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                        static_cast<std::uint64_t>(st.st_size),
                        std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                        std::int64_t(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

}  // namespace renderer_core::image_detail

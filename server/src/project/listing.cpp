/*
 * Builds a tree of the entries of a directory, down to a fixed depth, starting from the working
 * directory for the project job. list_dir opens each directory without following a link, reads it
 * through a stream, skips hidden names, and recurses into subdirectories with one level less. Each
 * level is sorted with directories first, then by name. A directory that cannot be opened yields
 * an empty list, not an error.
 */
#include "server/listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>

#include "support/owned_fd.hpp"
#include "support/utf8.hpp"

namespace server {
namespace {

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

// The entry's own type, links not followed; DT_UNKNOWN asks the file system.
bool entry_is_dir(int dir_fd, const dirent& entry) {
    if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
    struct stat st{};
    // A failed stat counts as not a directory, so the entry is listed as a file with no children.
    if (::fstatat(dir_fd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    return S_ISDIR(st.st_mode);
}

}  // namespace

std::vector<renderer_core::FileEntry> list_dir(const std::filesystem::path& dir, std::uint32_t depth) {
    std::vector<renderer_core::FileEntry> entries;
    // With depth 1 the top level is listed and its directories get empty children, since the
    // recursive call receives 0.
    if (depth == 0) return entries;
    // O_NOFOLLOW keeps a link swapped in during the walk from leading elsewhere.
    support::OwnedFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return entries;
    std::unique_ptr<DIR, DirCloser> handle(::fdopendir(fd.get()));
    if (!handle) return entries;
    // Released only once fdopendir succeeded; until then OwnedFd closes the descriptor on failure,
    // and keeping it afterwards would close it twice.
    fd.release();  // the stream owns it now
    while (const dirent* entry = ::readdir(handle.get())) {
        std::string_view raw(entry->d_name);
        if (raw.starts_with('.')) continue;  // also "." and ".."
        renderer_core::FileEntry item;
        item.name = support::to_valid_utf8(raw);
        item.is_dir = entry_is_dir(::dirfd(handle.get()), *entry);
        // The raw bytes, not the UTF-8 display name, build the child path, so a name that is not
        // valid UTF-8 still opens.
        if (item.is_dir) item.children = list_dir(dir / std::string(raw), depth - 1);
        entries.push_back(std::move(item));
    }
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        if (a.is_dir != b.is_dir) return a.is_dir;
        return std::string_view(a.name) < std::string_view(b.name);
    });
    return entries;
}

std::vector<renderer_core::FileEntry> list_project_job() { return list_dir(".", kListingDepth); }

}  // namespace server

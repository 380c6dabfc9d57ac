#pragma once
// Writing output files: in one piece, or beside the target and renamed into place.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "support/interrupts.hpp"
#include "support/owned_fd.hpp"
#include "support/step_error.hpp"

namespace support {

// Writes the bytes in one piece, creating or truncating the file.
StepResult<void> write_whole_file(const std::filesystem::path& path, std::string_view bytes);

// Replacing one output file so that a failed write keeps the previous file,
// without the side effects of a bare rename:
//  - a symbolic link is followed (a dangling one too) and the file it names
//    is replaced, in that file's own directory; the link stays;
//  - an existing file keeps its mode (and, where allowed, its owner);
//  - what is not a regular file (a named pipe, a device) is written in
//    place, as any program would;
//  - an existing file whose directory takes no new file (EACCES, EPERM) is
//    written in place only when the caller gives the new content's size and
//    that many bytes are reserved for it first (or, where the file system
//    reserves none, fit in its free space and the file-size limit); else the
//    error is returned. The writer then writes over the file from its start
//    and cuts it to length (O_TRUNC would give the reservation back);
//  - a partial file that cannot be made for any other reason (a full disk,
//    no free inode, a quota) refuses the replacement: the file stays as it was;
//  - the partial file, ".{stem}.qs-tmp-{pid}-{n}{extension}" beside the
//    destination (the extension kept for writers that go by it; the stem,
//    then the extension, cut so that the name fits the directory's longest
//    name and its path the longest path), is created exclusively and
//    registered for removal on an interrupt. Where the directory's path
//    leaves no room for it, the directory is named through a descriptor of
//    it held by the replacement ("/proc/{pid}/fd/{fd}/..."), a path that
//    this process and its children can use while the replacement lives.
class FileReplacement {
public:
    static StepResult<FileReplacement> begin(const std::filesystem::path& target,
                                           std::optional<std::uint64_t> size = std::nullopt);

    FileReplacement(FileReplacement&& other) noexcept;
    FileReplacement& operator=(FileReplacement&& other) noexcept;
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;
    // Removes the partial file unless committed.
    ~FileReplacement();

    // Where the bytes go: the partial file, or the destination when in place.
    const std::filesystem::path& write_path() const { return in_place() ? destination_ : partial_; }
    const std::filesystem::path& destination() const { return destination_; }
    bool in_place() const { return partial_.empty(); }

    // Gives the partial file the kept mode and renames it over the destination.
    StepResult<void> commit();
    // Removes the partial file now.
    void abandon();

private:
    FileReplacement() = default;
    std::filesystem::path destination_;
    std::filesystem::path partial_;
    interrupts::TemporaryPath registration_;
    std::optional<mode_t> keep_mode_;
    std::optional<std::pair<uid_t, gid_t>> keep_owner_;
    OwnedFd dir_;  // the directory, when the partial path goes through it
};

// Writes the bytes through a FileReplacement (in place only as it allows).
StepResult<void> replace_file(const std::filesystem::path& target, std::string_view bytes);

// The same with the bytes of the regular file `source` (say, an encoder's
// output written elsewhere because the target's directory takes no new file).
StepResult<void> replace_file_from(const std::filesystem::path& target, const std::filesystem::path& source);

}  // namespace support

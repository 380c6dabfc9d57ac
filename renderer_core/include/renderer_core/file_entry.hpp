#pragma once
// JSON of the project listing: entries with optional children.

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace renderer_core {

struct FileEntry {
    std::string name;
    bool is_dir = false;
    // Filled for directories by the listing; absent for files. An absent list
    // writes no "children" member; an empty one writes [].
    std::optional<std::vector<FileEntry>> children;
    friend bool operator==(const FileEntry&, const FileEntry&) = default;
};

// {"name","is_dir"[,"children"]}
void write_file_entry(std::string& out, const FileEntry& entry);
// A JSON array of entries in list order (the body of the listing, and the
// "children" of a directory entry).
void write_ls_entries(std::string& out, std::span<const FileEntry> entries);

}  // namespace renderer_core

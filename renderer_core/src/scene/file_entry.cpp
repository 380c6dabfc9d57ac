// Listing entries for the project file tree.

#include <span>
#include <string>

#include "renderer_core/file_entry.hpp"
#include "support/json_writer.hpp"

namespace renderer_core {

// Writes one entry as a JSON object: "name", then "is_dir", then "children" only when the entry
// has a children list. No list leaves the key out, and an empty list writes "children":[].
void write_file_entry(std::string& out, const FileEntry& entry) {
    out += '{';
    support::json::write_str_field(out, "name", entry.name);
    support::json::write_bool_field(out, "is_dir", entry.is_dir);
    if (entry.children) {
        support::json::write_key(out, "children");
        write_ls_entries(out, *entry.children);
    }
    out += '}';
}

// Writes the entries as a comma-separated JSON array; it and write_file_entry call each other once
// per directory level.
void write_ls_entries(std::string& out, std::span<const FileEntry> entries) {
    out += '[';
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) out += ',';
        write_file_entry(out, entries[i]);
    }
    out += ']';
}

}  // namespace renderer_core

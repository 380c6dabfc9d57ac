/*
 * Checks the JSON that write_file_entry and write_ls_entries produce for directory listings. Each
 * entry is written as name, then is_dir. A children array follows only when the entry holds a
 * child list, so a file given std::nullopt has no children member, while a directory with an empty
 * list gets "children":[]. Entries nest in list order.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json_document.hpp"
#include "renderer_core/file_entry.hpp"

namespace {

using renderer_core::FileEntry;

// Collects write_ls_entries output in a fresh string, so each expectation compares one whole
// array.
std::string json_of(const std::vector<FileEntry>& entries) {
    std::string out;
    renderer_core::write_ls_entries(out, entries);
    return out;
}

TEST(FileEntryJson, FileHasNoChildrenMember) {
    std::string out;
    renderer_core::write_file_entry(out, FileEntry{"scene1.qspy", false, std::nullopt});
    EXPECT_EQ(out, R"({"name":"scene1.qspy","is_dir":false})");
}

TEST(FileEntryJson, DirectoriesNestInListOrder) {
    const std::vector<FileEntry> listing = {
        FileEntry{"scenes", true,
                  std::vector<FileEntry>{FileEntry{"b.qspy", false, std::nullopt},
                                         FileEntry{"nested", true, std::vector<FileEntry>{}}}},
        FileEntry{"quillspar.toml", false, std::nullopt},
    };
    EXPECT_EQ(json_of(listing),
              R"([{"name":"scenes","is_dir":true,"children":[{"name":"b.qspy","is_dir":false},)"
              R"({"name":"nested","is_dir":true,"children":[]}]},{"name":"quillspar.toml","is_dir":false}])");
    // An empty listing still writes the brackets of an array.
    EXPECT_EQ(json_of({}), "[]");
}

// File names on disk need not be UTF-8; the listing stays valid JSON.
TEST(FileEntryJson, NamesAreEscapedAndMadeValidUtf8) {
    const std::string out = json_of({FileEntry{"a\"b\x01\xFF.txt", false, std::nullopt}});
    EXPECT_EQ(out, "[{\"name\":\"a\\\"b\\u0001\xEF\xBF\xBD.txt\",\"is_dir\":false}]");
    EXPECT_TRUE(test_common::is_json_document(out));
}

}  // namespace

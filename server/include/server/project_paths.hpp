#pragma once
// The lexical rule for paths that clients name inside the project. Links
// inside the project are the user's own and are followed as any editor would.

#include <filesystem>
#include <optional>
#include <string_view>

namespace server {

// Split at "/" and "\": no leading separator, no drive letter and ":", no
// ".." component, and no NUL byte (which no file name can hold). "" and "."
// are the project directory.
bool is_project_relative(std::string_view path);

// The path of a new item `name` in the directory `dir`: none when the name is
// empty, ".", "..", holds a separator or a NUL, or when `dir` is not project-relative.
std::optional<std::filesystem::path> safe_join(std::string_view dir, std::string_view name);

}  // namespace server

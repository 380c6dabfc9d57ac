/*
 * Checks that paths a client sends stay inside the project. is_project_relative rejects NUL bytes,
 * rooted paths, drive-letter paths and any parent component. safe_join then puts one plain name
 * under such a directory, rooted at ".".
 */
#include "server/project_paths.hpp"

#include "support/relative_path.hpp"

namespace server {

bool is_project_relative(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) return false;
    if (!path.empty() && (path[0] == '/' || path[0] == '\\')) return false;
    if (path.size() >= 2 && path[1] == ':' &&
        ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')))
        return false;
    return !support::has_parent_component(path);
}

std::optional<std::filesystem::path> safe_join(std::string_view dir, std::string_view name) {
    // The explicit length 3 keeps the NUL among the searched characters.
    if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
        return std::nullopt;
    if (!is_project_relative(dir)) return std::nullopt;
    std::filesystem::path base = ".";
    if (!dir.empty() && dir != ".") base /= std::filesystem::path(std::string(dir));
    return base / std::filesystem::path(std::string(name));
}

}  // namespace server

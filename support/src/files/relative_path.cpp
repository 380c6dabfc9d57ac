/*
 * Reports whether a path has a ".." component, splitting on both slash and backslash.
 */
#include "support/relative_path.hpp"

namespace support {

bool has_parent_component(std::string_view path) {
    std::size_t start = 0;
    // The <= also checks the last component, which is empty after a trailing separator.
    while (start <= path.size()) {
        std::size_t end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

}  // namespace support

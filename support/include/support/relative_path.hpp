#pragma once
// The lexical rule of relative paths named from outside (a client's project
// path, a package's entry name): either separator splits them, whatever the
// system's own, so a name written for another system cannot climb out either.

#include <string_view>

namespace support {

// Whether a component of the path, split at "/" and "\", is "..".
bool has_parent_component(std::string_view path);

}  // namespace support

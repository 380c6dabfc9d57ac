#pragma once
// Python string literals for the programs that write the module's generated files.

#include <cstdio>
#include <string>
#include <string_view>

namespace python_tools {

// `text` as a double-quoted Python literal: quote and backslash escaped,
// control bytes as \xNN.
inline std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + '"';
}

}  // namespace python_tools

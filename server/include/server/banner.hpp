#pragma once
// The fixed colours of the program's own banners (`open`, `init`): unlike the
// log's, they are written whatever NO_COLOR says.

#include <ostream>
#include <string_view>

namespace server::banner {

inline constexpr std::string_view kReset = "\x1b[0m";
inline constexpr std::string_view kBold = "\x1b[1m";
inline constexpr std::string_view kGrey = "\x1b[90m";
inline constexpr std::string_view kRed = "\x1b[91m";
inline constexpr std::string_view kGreen = "\x1b[92m";
inline constexpr std::string_view kYellow = "\x1b[93m";
inline constexpr std::string_view kBlue = "\x1b[94m";
inline constexpr std::string_view kMagenta = "\x1b[95m";

// The name that opens both banners: a blank line, then "Quill" and "Spar".
inline void write_name(std::ostream& out) {
    out << '\n'
        << "  " << kBold << kMagenta << "Quill" << kReset << '\n'
        << "  " << kBold << kBlue << "   Spar" << kReset << '\n';
}

}  // namespace server::banner

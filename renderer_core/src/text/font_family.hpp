#pragma once
// Reading a span's font_family as a CSS font-family list.

#include <string>
#include <string_view>
#include <vector>

namespace renderer_core::fonts {

// Comma-separated family names, quoted ("..." or '...') or not; unquoted
// names have their white space collapsed. Unquoted generic names are
// mapped to the names fontconfig knows (ui-serif -> serif, ...). Empty
// entries are dropped.
std::vector<std::string> parse_font_family_list(std::string_view css);

// The list as Pango's family field takes it ("A,B,C"); "sans-serif" when empty.
std::string pango_family_list(std::string_view css);

}  // namespace renderer_core::fonts

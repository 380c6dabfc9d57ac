#pragma once
// Themes of our own that the highlighter library does not ship.

#include <string_view>

namespace renderer_core::highlight_detail {

// File name and KSyntaxHighlighting theme JSON of the default theme.
extern const std::string_view kInspiredGitHubThemeFile;
extern const std::string_view kInspiredGitHubThemeJson;

}  // namespace renderer_core::highlight_detail

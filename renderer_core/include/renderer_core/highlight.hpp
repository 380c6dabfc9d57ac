#pragma once
// Syntax highlighting of source code shown in text nodes: colour runs over
// the byte offsets of the UTF-8 text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace renderer_core {

// The theme used when a text node names none.
inline constexpr std::string_view kDefaultHighlightTheme = "InspiredGitHub";

struct HighlightColor {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
    friend bool operator==(const HighlightColor&, const HighlightColor&) = default;
};

// One run: its colour applies from `offset` up to the next run's offset
// (the last run's up to text_len).
struct HighlightRun {
    std::uint64_t offset = 0;
    HighlightColor color;
    friend bool operator==(const HighlightRun&, const HighlightRun&) = default;
};

struct CodeHighlight {
    std::vector<HighlightRun> runs;  // offsets never decrease
    std::uint64_t text_len = 0;

    // The colour of the byte at `offset`: that of the last run whose offset is
    // not greater, none before the first run or at or past text_len. Both text
    // renderers map glyph clusters to colours with it.
    std::optional<HighlightColor> color_at(std::uint64_t offset) const;
};

// Highlights `text` as source code of `language` (a file extension or a
// syntax name, in any letter case; unknown languages are plain text) with the
// theme named exactly `theme` (unknown names fall back to "InspiredGitHub").
// Never fails: invalid UTF-8 is highlighted as if each bad byte were U+FFFD,
// and offsets stay those of the original bytes. Safe to call from many
// threads at once.
CodeHighlight highlight_code(std::string_view text, std::string_view language, std::string_view theme);

// Loads the highlighter's syntax definitions and themes, once per process;
// later calls do nothing. A caller that wants the cost paid up front (a
// long-running server) calls it at start-up; highlight_code calls it on first
// use, so it never finds the sets missing.
void init_highlighting();

// What highlight_code can be asked for: every syntax (its name and the file
// extensions or file names it claims) and every theme name, each list sorted
// by name. Both are empty when the highlighter cannot be loaded.
struct HighlightSyntaxName {
    std::string name;
    std::vector<std::string> extensions;
};
struct HighlightNames {
    std::vector<HighlightSyntaxName> syntaxes;
    std::vector<std::string> themes;
};
HighlightNames highlight_names();

}  // namespace renderer_core

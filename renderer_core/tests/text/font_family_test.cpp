/*
 * Checks that CSS font-family lists parse into family names, and that their Pango form joins those
 * names with commas and falls back to sans-serif.
 */
#include <gtest/gtest.h>

#include "font_family.hpp"

namespace {

using renderer_core::fonts::pango_family_list;
using renderer_core::fonts::parse_font_family_list;

// Whitespace inside a name collapses to one space, quoted names keep their commas and escaped
// quotes, generic names are lowercased with any ui- prefix dropped, empty entries vanish, and an
// unterminated quote runs to the end.
TEST(FontFamilyList, ReadsCssFamilyLists) {
    struct Case {
        std::string css;
        std::vector<std::string> families;
    } cases[] = {
        {"Quill Fixture", {"Quill Fixture"}},
        {"  Times   New\tRoman , serif", {"Times New Roman", "serif"}},
        {"\"Fira, Code\", 'It''s', monospace", {"Fira, Code", "It", "monospace"}},
        {"'Quoted \\' mark'", {"Quoted ' mark"}},
        {"SANS-SERIF, Ui-Monospace, ui-serif, system-ui", {"sans-serif", "monospace", "serif", "system-ui"}},
        {"\"serif\"", {"serif"}},
        {",, ,", {}},
        {"", {}},
        {"'unterminated", {"unterminated"}},
    };
    // The CSS text goes into the failure message, so a failing case names itself.
    for (const auto& c : cases) EXPECT_EQ(parse_font_family_list(c.css), c.families) << c.css;
}

TEST(FontFamilyList, PangoFormJoinsWithCommasAndDefaultsToSansSerif) {
    EXPECT_EQ(pango_family_list("A, 'B C'"), "A,B C");
    // A list of only blanks and commas parses to no families, so the sans-serif default fills in.
    EXPECT_EQ(pango_family_list(" , "), "sans-serif");
}

}  // namespace

/*
 * Turns a CSS font-family value into family names for fontconfig and Pango. parse_font_family_list
 * scans the text once. It reads each comma-separated entry either as a quoted name, kept as
 * written apart from backslash escapes, or as an unquoted name, whose white space is collapsed and
 * whose generic keyword generic_name maps. pango_family_list joins the result with commas.
 */
#include "font_family.hpp"

#include <array>
#include <utility>

namespace renderer_core::fonts {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Matching ignores ASCII case, but a name with no match is returned as written. For example,
// "UI-Monospace" gives "monospace", and "Arial Black" stays "Arial Black".
std::string generic_name(const std::string& name) {
    std::string lower;
    for (char c : name) lower.push_back(ascii_lower(c));
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 13> generics{{
        {"serif", "serif"},
        {"sans-serif", "sans-serif"},
        {"monospace", "monospace"},
        {"cursive", "cursive"},
        {"fantasy", "fantasy"},
        {"system-ui", "system-ui"},
        {"emoji", "emoji"},
        {"math", "math"},
        {"fangsong", "fangsong"},
        {"ui-serif", "serif"},
        {"ui-sans-serif", "sans-serif"},
        {"ui-monospace", "monospace"},
        {"ui-rounded", "sans-serif"},
    }};
    for (const auto& [css, fc] : generics)
        if (lower == css) return std::string(fc);
    return name;
}

}  // namespace

std::vector<std::string> parse_font_family_list(std::string_view css) {
    std::vector<std::string> families;
    std::size_t i = 0;
    while (i < css.size()) {
        while (i < css.size() && is_space(css[i])) ++i;
        if (i >= css.size()) break;
        std::string name;
        if (css[i] == '"' || css[i] == '\'') {
            const char quote = css[i++];
            // A quote with no closing quote runs to the end of the text. A backslash is dropped
            // and the next character kept, unless the backslash is the last character, which is
            // then kept itself.
            while (i < css.size() && css[i] != quote) {
                if (css[i] == '\\' && i + 1 < css.size()) ++i;
                name.push_back(css[i++]);
            }
            // Anything after the closing quote up to the comma is skipped, so `"A" x, B` yields A
            // and B.
            if (i < css.size()) ++i;  // closing quote
            while (i < css.size() && css[i] != ',') ++i;
            if (!name.empty()) families.push_back(std::move(name));
        } else {
            // pending_space is set only once the name holds a character and is written only before
            // the next one. So leading and trailing white space vanish and each inner run becomes
            // one space: "  Times   New Roman " gives "Times New Roman".
            bool pending_space = false;
            while (i < css.size() && css[i] != ',') {
                if (is_space(css[i])) {
                    pending_space = !name.empty();
                } else {
                    if (pending_space) name.push_back(' ');
                    pending_space = false;
                    name.push_back(css[i]);
                }
                ++i;
            }
            if (!name.empty()) families.push_back(generic_name(name));
        }
        if (i < css.size() && css[i] == ',') ++i;
    }
    return families;
}

std::string pango_family_list(std::string_view css) {
    std::string joined;
    for (const auto& family : parse_font_family_list(css)) {
        if (!joined.empty()) joined.push_back(',');
        joined += family;
    }
    // Text that yields no names, such as "" or " , ,", gives "sans-serif".
    return joined.empty() ? std::string("sans-serif") : joined;
}

}  // namespace renderer_core::fonts

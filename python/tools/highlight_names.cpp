// Prints python/quillspar/_highlight_names.py: the languages and themes that
// the highlighter knows, which the module checks sh_language and sh_theme
// against and lists in its documentation. A test compares the file with
// this program's output, so the list follows the highlighter.

#include <cstdio>
#include <string>

#include "python_text.hpp"
#include "renderer_core/highlight.hpp"

using python_tools::quoted;

int main() {
    const renderer_core::HighlightNames names = renderer_core::highlight_names();
    if (names.syntaxes.empty() || names.themes.empty()) {
        std::fputs("the highlighter could not be loaded\n", stderr);
        return 1;
    }
    std::string out =
        "\"\"\"The code-highlighting languages (name, file extensions) and themes that the\n"
        "program's highlighter knows. Written by build/bin/quillspar_highlight_names:\n"
        "regenerate with `build/bin/quillspar_highlight_names > "
        "python/quillspar/_highlight_names.py`.\"\"\"\n\nLANGUAGES = (\n";
    for (const auto& syntax : names.syntaxes) {
        out += "    (" + quoted(syntax.name) + ", (";
        for (const auto& extension : syntax.extensions) out += quoted(extension) + ", ";
        out += ")),\n";
    }
    out += ")\n\nTHEMES = (\n";
    for (const auto& theme : names.themes) out += "    " + quoted(theme) + ",\n";
    out += ")\n";
    std::fputs(out.c_str(), stdout);
    return 0;
}

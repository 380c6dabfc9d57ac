#pragma once
// The interface between highlight_code and the highlighter module
// (libquillspar_highlight.so: KSyntaxHighlighting and with it Qt), which is
// loaded on first use so that commands showing no code never load Qt.

#include <string_view>

#include "renderer_core/highlight.hpp"

namespace renderer_core::highlight_detail {

struct HighlightModule {
    void (*init)();
    CodeHighlight (*highlight)(std::string_view text, std::string_view language, std::string_view theme);
    HighlightNames (*names)();
};

// The module's one exported symbol: a function returning its table.
inline constexpr const char* kHighlightModuleEntry = "quillspar_highlight_module";
inline constexpr const char* kHighlightModuleFile = "libquillspar_highlight.so";

}  // namespace renderer_core::highlight_detail

// highlight_code and init_highlighting: the highlighter module is loaded
// the first time either is called.

#include <algorithm>
#include <string>

#include "highlight_module.hpp"
#include "support/log.hpp"
#include "support/program_module.hpp"

namespace renderer_core {

// Needs runs sorted by ascending offset. upper_bound finds the first run starting after offset,
// and the run before it applies. Example: with runs at 0 and 5, offset 4 gives the run at 0 and
// offset 5 the run at 5. An offset before the first run, or at or past text_len, gives nullopt.
std::optional<HighlightColor> CodeHighlight::color_at(std::uint64_t offset) const {
    if (offset >= text_len) return std::nullopt;
    auto it = std::upper_bound(runs.begin(), runs.end(), offset,
                               [](std::uint64_t o, const HighlightRun& run) { return o < run.offset; });
    if (it == runs.begin()) return std::nullopt;
    return std::prev(it)->color;
}

namespace {

using highlight_detail::HighlightModule;

// On failure it logs a warning and returns null; every caller then falls back to plain output.
const HighlightModule* load_module() {
    auto entry = support::open_program_module(highlight_detail::kHighlightModuleFile, QS_HIGHLIGHT_MODULE,
                                              highlight_detail::kHighlightModuleEntry);
    if (!entry) {
        QS_LOG(Warn, "renderer_core::highlight", support::format_message("code is shown without highlighting: {}", entry.error()));
        return nullptr;
    }
    using Entry = const HighlightModule* (*)();
    return reinterpret_cast<Entry>(*entry)();
}

const HighlightModule* highlight_module() {
    // A function-local static, so the load is tried once across threads and a failed load is never
    // retried.
    static const HighlightModule* const module = load_module();
    return module;
}

}  // namespace

void init_highlighting() {
    if (const HighlightModule* m = highlight_module()) m->init();
}

HighlightNames highlight_names() {
    if (const HighlightModule* m = highlight_module()) return m->names();
    return {};
}

CodeHighlight highlight_code(std::string_view text, std::string_view language, std::string_view theme) {
    if (const HighlightModule* m = highlight_module()) return m->highlight(text, language, theme);
    // Without the module there are no runs, only the length, so color_at yields nullopt
    // everywhere.
    CodeHighlight plain;
    plain.text_len = text.size();
    return plain;
}

}  // namespace renderer_core

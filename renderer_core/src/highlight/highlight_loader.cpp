// highlight_code and init_highlighting: the highlighter module is loaded
// the first time either is called.

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>

#include "highlight_module.hpp"
#include "support/log.hpp"

namespace renderer_core {

std::optional<HighlightColor> CodeHighlight::color_at(std::uint64_t offset) const {
    if (offset >= text_len) return std::nullopt;
    auto it = std::upper_bound(runs.begin(), runs.end(), offset,
                               [](std::uint64_t o, const HighlightRun& run) { return o < run.offset; });
    if (it == runs.begin()) return std::nullopt;
    return std::prev(it)->color;
}

namespace {

using highlight_detail::HighlightModule;

// Beside the program (<dir>/../lib), else where the build put it.
std::vector<std::filesystem::path> module_candidates() {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) out.push_back(exe.parent_path().parent_path() / "lib" / highlight_detail::kHighlightModuleFile);
    out.emplace_back(QS_HIGHLIGHT_MODULE);
    return out;
}

const HighlightModule* load_module() {
    std::string errors;
    for (const std::filesystem::path& path : module_candidates()) {
        // Never closed: highlighted runs may be in use until the process ends.
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* e = dlerror();
            errors += std::string(errors.empty() ? "" : "; ") + (e ? e : path.string());
            continue;
        }
        using Entry = const HighlightModule* (*)();
        if (auto entry = reinterpret_cast<Entry>(dlsym(handle, highlight_detail::kHighlightModuleEntry))) return entry();
        errors += std::string(errors.empty() ? "" : "; ") + path.string() + ": no highlighter entry";
    }
    QS_LOG(Warn, "renderer_core::highlight", "code is shown without highlighting: " + errors);
    return nullptr;
}

const HighlightModule* highlight_module() {
    static const HighlightModule* const module = load_module();
    return module;
}

}  // namespace

void init_highlighting() {
    if (const HighlightModule* m = highlight_module()) m->init();
}

CodeHighlight highlight_code(std::string_view text, std::string_view language, std::string_view theme) {
    if (const HighlightModule* m = highlight_module()) return m->highlight(text, language, theme);
    CodeHighlight plain;
    plain.text_len = text.size();
    return plain;
}

}  // namespace renderer_core

#include "highlight_module.hpp"

#include <KSyntaxHighlighting/AbstractHighlighter>
#include <KSyntaxHighlighting/Definition>
#include <KSyntaxHighlighting/Format>
#include <KSyntaxHighlighting/Repository>
#include <KSyntaxHighlighting/State>
#include <KSyntaxHighlighting/Theme>
#include <QColor>
#include <QResource>
#include <QString>
#include <QStringView>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <optional>
#include <stdexcept>
#include <string>

#include "embedded_theme.hpp"
#include "resource_bundle.hpp"
#include "utf8_decode.hpp"

namespace renderer_core {

namespace {

namespace ksh = KSyntaxHighlighting;
using highlight_detail::BundleFile;
using highlight_detail::Utf16Text;

constexpr std::string_view kPlainTextName = "Plain Text";

struct Syntax {
    std::string name;
    std::vector<std::string> extensions;
    // Invalid for plain text, which the library highlights as one piece in
    // the default format per line.
    ksh::Definition definition;
    std::atomic<bool> loaded{false};
};

struct HighlightSets {
    ksh::Repository repository;
    std::deque<Syntax> syntaxes;                            // plain text first, then by priority
    std::map<std::string, ksh::Theme, std::less<>> themes;  // by name, in byte order
};

// The library loads a definition (and the ones it includes) on first use and
// does so without a lock; every such load goes through this mutex.
std::mutex g_definition_load_mutex;

// Definitions are shared between highlighters, and their regular expressions
// must not be matched from two threads at once (that hangs or crashes inside
// Qt), so the library is entered by one thread at a time. Results are cached:
// an animation shows the same code on many frames.
std::mutex g_library_mutex;

class HighlightResultCache {
public:
    static constexpr std::size_t capacity = 512;

    std::optional<CodeHighlight> find(const std::string& key) {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(key);
        if (it == entries_.end()) return std::nullopt;
        return it->second;
    }
    void insert(std::string key, const CodeHighlight& value) {
        std::lock_guard lock(mutex_);
        if (entries_.size() >= capacity) entries_.clear();
        entries_.emplace(std::move(key), value);
    }

private:
    std::mutex mutex_;
    std::unordered_map<std::string, CodeHighlight> entries_;
};

HighlightResultCache& result_cache() {
    static HighlightResultCache* const cache = new HighlightResultCache;
    return *cache;
}

std::string to_utf8(const QString& s) {
    const QByteArray bytes = s.toUtf8();
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// The library lists file-name patterns: "*.py" gives the extension "py", a
// plain name such as "SConstruct" stands for itself, any other glob for none.
std::optional<std::string> extension_of(const QString& pattern) {
    std::string p = to_utf8(pattern);
    if (p.starts_with("*.")) p.erase(0, 2);
    if (p.empty() || p.find_first_of("*?[") != std::string::npos) return std::nullopt;
    return p;
}

void register_embedded_themes() {
    using highlight_detail::kInspiredGitHubThemeFile;
    static const std::vector<unsigned char> bundle = [] {
        const std::u16string name(kInspiredGitHubThemeFile.begin(), kInspiredGitHubThemeFile.end());
        const BundleFile files[] = {{name, highlight_detail::kInspiredGitHubThemeJson}};
        return highlight_detail::make_resource_bundle(files);
    }();
    // The repository reads third-party themes from this resource directory
    // when it is built.
    QResource::registerResource(bundle.data(), QStringLiteral("/org.kde.syntax-highlighting/themes-addons"));
}

HighlightSets* build_sets() {
    register_embedded_themes();
    auto* sets = new HighlightSets;

    // The library has no plain-text definition of its own; searched last.
    Syntax& plain = sets->syntaxes.emplace_back();
    plain.name = kPlainTextName;
    plain.extensions = {"txt"};
    plain.loaded = true;

    // Searched from the last, so the library's priority (which it uses itself
    // to settle file names claimed by several definitions) decides between
    // definitions sharing an extension.
    std::vector<ksh::Definition> definitions;
    for (const ksh::Definition& def : sets->repository.definitions()) {
        if (def.isValid()) definitions.push_back(def);
    }
    std::stable_sort(definitions.begin(), definitions.end(),
                     [](const ksh::Definition& a, const ksh::Definition& b) { return a.priority() < b.priority(); });
    for (const ksh::Definition& def : definitions) {
        Syntax& syntax = sets->syntaxes.emplace_back();
        syntax.name = to_utf8(def.name());
        for (const QString& pattern : def.extensions()) {
            if (auto ext = extension_of(pattern)) syntax.extensions.push_back(std::move(*ext));
        }
        syntax.definition = def;
    }
    for (const ksh::Theme& theme : sets->repository.themes()) {
        sets->themes.emplace(to_utf8(theme.name()), theme);
    }
    return sets;
}

HighlightSets& highlight_sets() {
    // Built once and never destroyed: render threads may still highlight
    // while the process exits, and Qt's own globals go away in no fixed order.
    static HighlightSets* const sets = build_sets();
    return *sets;
}

Syntax& choose_syntax(HighlightSets& sets, std::string_view language) {
    auto& list = sets.syntaxes;
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        for (const auto& ext : it->extensions) {
            if (equals_ignoring_ascii_case(ext, language)) return *it;
        }
    }
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        if (equals_ignoring_ascii_case(it->name, language)) return *it;
    }
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        if (it->name == kPlainTextName) return *it;
    }
    throw std::logic_error("the highlighting syntax set has no plain-text syntax");
}

const ksh::Theme& choose_theme(const HighlightSets& sets, std::string_view name) {
    if (sets.themes.empty()) throw std::logic_error("no highlighting themes are available");
    if (auto it = sets.themes.find(name); it != sets.themes.end()) return it->second;
    if (auto it = sets.themes.find(kDefaultHighlightTheme); it != sets.themes.end()) return it->second;
    return sets.themes.begin()->second;
}

void ensure_loaded(Syntax& syntax) {
    if (syntax.loaded.load(std::memory_order_acquire)) return;
    std::lock_guard lock(g_definition_load_mutex);
    if (syntax.loaded.load(std::memory_order_relaxed)) return;
    (void)syntax.definition.formats();
    for (const ksh::Definition& included : syntax.definition.includedDefinitions()) (void)included.formats();
    syntax.loaded.store(true, std::memory_order_release);
}

HighlightColor to_color(const QColor& c) {
    if (!c.isValid()) return {0, 0, 0, 255};
    return {static_cast<std::uint8_t>(c.red()), static_cast<std::uint8_t>(c.green()),
            static_cast<std::uint8_t>(c.blue()), static_cast<std::uint8_t>(c.alpha())};
}

// Collects the styled pieces of one line, in UTF-16 units.
class PieceCollector final : public ksh::AbstractHighlighter {
public:
    struct Piece {
        qsizetype begin, end;
        HighlightColor color;
    };

    ksh::State highlight(const std::u16string& line, const ksh::State& state) {
        pieces_.clear();
        return highlightLine(QStringView(line.data(), static_cast<qsizetype>(line.size())), state);
    }
    const std::vector<Piece>& pieces() const { return pieces_; }

protected:
    void applyFormat(int offset, int length, const ksh::Format& format) override {
        if (length <= 0) return;
        const qsizetype begin = offset;
        pieces_.push_back({begin, begin + length, to_color(format.textColor(theme()))});
    }

private:
    std::vector<Piece> pieces_;
};

void load_highlight_sets() { (void)highlight_sets(); }

CodeHighlight compute_highlight(std::string_view text, std::string_view language, std::string_view theme) {
    HighlightSets& sets = highlight_sets();
    Syntax& syntax = choose_syntax(sets, language);
    ensure_loaded(syntax);

    PieceCollector highlighter;
    highlighter.setDefinition(syntax.definition);
    highlighter.setTheme(choose_theme(sets, theme));
    // Gaps between the library's pieces, and lines it gives no piece, take
    // the theme's default foreground.
    const HighlightColor default_color = to_color(ksh::Format().textColor(highlighter.theme()));

    CodeHighlight result;
    result.text_len = text.size();
    ksh::State state;
    Utf16Text line;
    std::size_t line_start = 0;
    while (line_start < text.size()) {
        const std::size_t newline = text.find('\n', line_start);
        const std::size_t line_end = newline == std::string_view::npos ? text.size() : newline + 1;
        // The library wants a line without its line break.
        std::size_t content_end = newline == std::string_view::npos ? text.size() : newline;
        if (content_end > line_start && text[content_end - 1] == '\r') --content_end;

        highlight_detail::decode_utf8_lossy(text.substr(line_start, content_end - line_start), line);
        state = highlighter.highlight(line.units, state);

        const std::size_t first_run = result.runs.size();
        const auto units = static_cast<qsizetype>(line.units.size());
        auto add_run = [&](qsizetype unit, HighlightColor color) {
            result.runs.push_back({line_start + line.byte_offsets[static_cast<std::size_t>(unit)], color});
        };
        qsizetype pos = 0;
        for (const auto& piece : highlighter.pieces()) {
            const qsizetype begin = std::clamp<qsizetype>(piece.begin, 0, units);
            const qsizetype end = std::clamp<qsizetype>(piece.end, 0, units);
            if (end <= pos) continue;
            if (begin > pos) add_run(pos, default_color);
            add_run(std::max(begin, pos), piece.color);
            pos = end;
        }
        if (pos < units) add_run(pos, default_color);
        // The line break belongs to the line's last piece; a line that is
        // nothing but a line break still gets one.
        if (result.runs.size() == first_run) result.runs.push_back({line_start, default_color});
        line_start = line_end;
    }
    return result;
}

CodeHighlight highlight_code_cached(std::string_view text, std::string_view language, std::string_view theme) {
    std::string key;
    key.reserve(language.size() + theme.size() + text.size() + 2);
    key.append(language).push_back('\0');
    key.append(theme).push_back('\0');
    key.append(text);
    if (auto hit = result_cache().find(key)) return std::move(*hit);
    CodeHighlight result;
    {
        std::lock_guard lock(g_library_mutex);
        result = compute_highlight(text, language, theme);
    }
    result_cache().insert(std::move(key), result);
    return result;
}

HighlightNames list_highlight_names() {
    const HighlightSets& sets = highlight_sets();
    HighlightNames names;
    for (const Syntax& syntax : sets.syntaxes) names.syntaxes.push_back({syntax.name, syntax.extensions});
    std::stable_sort(names.syntaxes.begin(), names.syntaxes.end(),
                     [](const HighlightSyntaxName& a, const HighlightSyntaxName& b) { return a.name < b.name; });
    for (const auto& [name, theme] : sets.themes) names.themes.push_back(name);
    return names;
}

}  // namespace

}  // namespace renderer_core

extern "C" __attribute__((visibility("default"))) const renderer_core::highlight_detail::HighlightModule*
quillspar_highlight_module() {
    static const renderer_core::highlight_detail::HighlightModule module{renderer_core::load_highlight_sets,
                                                                        renderer_core::highlight_code_cached,
                                                                        renderer_core::list_highlight_names};
    return &module;
}

/*
 * Writes timestamped log lines to stdout, filtered per target by a spec taken from QUILLSPAR_LOG
 * or set_filter, and lets a thread capture events for inspection. The filter sits behind a
 * reader-writer lock. install also publishes the filter's most verbose level in
 * detail::g_most_verbose, which stays at 0 while any ScopedCapture exists. Spans open on a thread
 * form a stack whose names and fields prefix each line, and captures nest per thread through
 * previous_.
 */
#include "support/log.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <type_traits>

#include "support/utf8.hpp"

namespace support::log {
namespace {

struct Directive {
    std::string target;  // empty: every target
    Level level;
};

struct Filter {
    std::vector<Directive> directives;
};

std::shared_mutex g_filter_mutex;
// Before init or set_filter, every target logs at Debug.
Filter g_filter{{Directive{"", Level::Debug}}};
// Counts captures across all threads; the shared threshold is restored only when this count falls
// back to zero.
std::atomic<int> g_active_captures{0};
int g_filter_most_verbose = static_cast<int>(Level::Debug);
bool g_colors = true;
std::mutex g_write_mutex;
// The innermost capture on this thread, or null when there is none.
thread_local ScopedCapture* t_capture = nullptr;

struct OpenSpan {
    const char* name;
    std::vector<std::pair<std::string, std::string>> fields;  // as given
    bool printed;  // passes the filter (a capture alone may have opened it)
};
thread_local std::vector<OpenSpan> t_spans;

std::optional<Level> parse_level(std::string_view text) {
    std::string lower;
    // Lowercases ASCII only, so "WARN" and "Warn" both match.
    for (char c : text) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    if (lower == "trace") return Level::Trace;
    if (lower == "debug") return Level::Debug;
    if (lower == "info") return Level::Info;
    if (lower == "warn" || lower == "warning") return Level::Warn;
    // No event is logged above WARN, so an "error" filter shows nothing.
    if (lower == "error" || lower == "off") return Level::Off;
    return std::nullopt;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Targets take letters, digits, '_', ':', '-' and '.', so a name such as "net::io" is valid.
bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    for (char c : t) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == ':' || c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

// Parses comma-separated parts, so "warn,net=trace" gives {"", Warn} and {"net", Trace}. Empty
// parts are skipped, and one bad part rejects the whole spec.
std::optional<Filter> parse_filter(std::string_view spec) {
    Filter f;
    while (true) {
        auto comma = spec.find(',');
        std::string_view part = trim(spec.substr(0, comma));
        if (!part.empty()) {
            auto eq = part.find('=');
            if (eq == std::string_view::npos) {
                // A bare word is tried as a level first, so "debug" on its own never names a
                // target.
                if (auto lv = parse_level(part)) {
                    f.directives.push_back({"", *lv});
                } else if (valid_target(part)) {
                    f.directives.push_back({std::string(part), Level::Trace});
                } else {
                    return std::nullopt;
                }
            } else {
                std::string_view target = trim(part.substr(0, eq));
                auto lv = parse_level(trim(part.substr(eq + 1)));
                if (!lv || !valid_target(target)) return std::nullopt;
                f.directives.push_back({std::string(target), *lv});
            }
        }
        if (comma == std::string_view::npos) break;
        spec.remove_prefix(comma + 1);
    }
    return f;
}

void install(Filter f) {
    // With no directives the level stays Off.
    int most = static_cast<int>(Level::Off);
    for (const auto& d : f.directives) most = std::min(most, static_cast<int>(d.level));
    std::unique_lock lock(g_filter_mutex);
    g_filter = std::move(f);
    g_filter_most_verbose = most;
    // While any capture is active the threshold stays at 0, and only the saved value changes.
    detail::g_most_verbose.store(g_active_captures.load() > 0 ? 0 : most, std::memory_order_relaxed);
}

const char* level_name(Level l) {
    switch (l) {
        case Level::Trace: return "TRACE";
        case Level::Debug: return "DEBUG";
        // Names are padded to five characters so that bodies line up.
        case Level::Info: return " INFO";
        case Level::Warn: return " WARN";
        case Level::Off: break;
    }
    return "  OFF";
}

const char* level_color(Level l) {
    switch (l) {
        case Level::Trace: return "\x1b[35m";
        case Level::Debug: return "\x1b[34m";
        case Level::Info: return "\x1b[32m";
        case Level::Warn: return "\x1b[33m";
        case Level::Off: break;
    }
    return "";
}

// One place escapes what the lines carry from outside: the values of
// fields, in events and in spans alike.
void append_field(std::string& out, std::string_view name, std::string_view value, bool colors) {
    if (colors) out += "\x1b[3m";
    out.append(name);
    if (colors) out += "\x1b[0m\x1b[2m";
    out.push_back('=');
    if (colors) out += "\x1b[0m";
    // Only the value is escaped; the name is appended as given.
    out += escape_control_characters(value);
}

// "outer{a=1}:inner" of the spans open on this thread, outermost first.
std::string span_prefix(bool printed_only, bool colors) {
    std::string out;
    for (const OpenSpan& span : t_spans) {
        // Captured events list every span; output lines skip the spans the filter did not let
        // through.
        if (printed_only && !span.printed) continue;
        if (!out.empty()) out += colors ? "\x1b[2m:\x1b[0m" : ":";
        if (colors) out += "\x1b[1m";
        out += span.name;
        if (colors) out += "\x1b[0m";
        if (span.fields.empty()) continue;
        out += colors ? "\x1b[1m{\x1b[0m" : "{";
        for (std::size_t i = 0; i < span.fields.size(); ++i) {
            if (i > 0) out.push_back(' ');
            append_field(out, span.fields[i].first, span.fields[i].second, colors);
        }
        out += colors ? "\x1b[1m}\x1b[0m" : "}";
    }
    return out;
}

// Everything after the level: spans, target, message and fields.
template <class Fields>
void append_body(std::string& out, std::string_view spans, std::string_view target, std::string_view message,
                 const Fields& fields, bool colors) {
    if (!spans.empty()) {
        out.append(spans);
        out += colors ? "\x1b[2m:\x1b[0m " : ": ";
    }
    if (colors) out += "\x1b[2m";
    out.append(target);
    out += colors ? ":\x1b[0m " : ": ";
    out.append(message);
    for (const auto& f : fields) {
        out.push_back(' ');
        if constexpr (std::is_same_v<typename Fields::value_type, Field>) {
            append_field(out, f.name, f.value, colors);
        } else {
            append_field(out, f.first, f.second, colors);
        }
    }
}

// The directive with the longest matching target prefix wins, and a later one wins a tie. The
// match is on raw text, so "net" also covers "network". With {"", Info} and {"net", Trace}, Trace
// from "net::io" passes but Trace from "db" does not.
bool filter_allows(Level level, std::string_view target) {
    std::shared_lock lock(g_filter_mutex);
    const Directive* best = nullptr;
    for (const auto& d : g_filter.directives) {
        if (target.starts_with(d.target) && (best == nullptr || d.target.size() >= best->target.size())) best = &d;
    }
    // Levels rise toward Off, so a directive at Off silences its targets, and a target that
    // matches nothing shows nothing.
    return best != nullptr && level >= best->level && best->level != Level::Off;
}

}  // namespace

namespace detail {

std::atomic<int> g_most_verbose{static_cast<int>(Level::Debug)};

bool enabled_slow(Level level, std::string_view target) {
    // Under a capture every event is recorded, whatever the filter says.
    if (t_capture != nullptr) return true;
    return filter_allows(level, target);
}

void write(Level level, std::string_view target, Message message, std::initializer_list<Field> fields) {
    if (ScopedCapture* cap = t_capture) {
        // The record keeps plain text and every open span, printed or not.
        Event e{level, std::string(target), std::string(message.text()), {}, span_prefix(false, false)};
        for (const auto& f : fields) e.fields.emplace_back(std::string(f.name), f.value);
        cap->events_.push_back(std::move(e));
        // Captured events still reach the output when the filter lets them through.
        if (!filter_allows(level, target)) return;
    }
    // The timestamp is UTC: 1234567 microseconds since the epoch give whole second 1 and fraction
    // ".234567".
    auto now = std::chrono::system_clock::now();
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(micros / 1000000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    std::string line = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z ", tm.tm_year + 1900, tm.tm_mon + 1,
                                   tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros % 1000000);
    if (g_colors) line += level_color(level);
    line += level_name(level);
    line += g_colors ? "\x1b[0m " : " ";
    append_body(line, span_prefix(true, g_colors), target, message.text(), fields, g_colors);
    line.push_back('\n');
    // Taking one lock per line keeps lines from different threads from interleaving, and the flush
    // makes each line visible at once.
    std::lock_guard lock(g_write_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace detail

void init() {
    const char* nc = std::getenv("NO_COLOR");
    // NO_COLOR set to anything non-empty turns colors off.
    g_colors = nc == nullptr || nc[0] == '\0';
    const char* spec = std::getenv("QUILLSPAR_LOG");
    std::optional<Filter> f;
    if (spec != nullptr) f = parse_filter(spec);
    // An unset or malformed QUILLSPAR_LOG falls back to Debug for every target.
    if (!f) f = Filter{{Directive{"", Level::Debug}}};
    install(std::move(*f));
}

bool set_filter(std::string_view spec) {
    auto f = parse_filter(spec);
    // A malformed spec leaves the current filter in place.
    if (!f) return false;
    install(std::move(*f));
    return true;
}

std::string format_plain(const Event& e) {
    // Unlike live lines, this has no timestamp and never uses colors.
    std::string out = level_name(e.level);
    out.push_back(' ');
    append_body(out, e.spans, e.target, e.message, e.fields, false);
    return out;
}

void Span::enter(Level level, std::string_view target, const char* name, std::initializer_list<Field> fields) {
    // Without a capture the span counts as printed with no filter lookup; under a capture, the
    // filter decides whether output lines show it.
    OpenSpan span{name, {}, t_capture == nullptr || filter_allows(level, target)};
    span.fields.reserve(fields.size());
    for (const auto& f : fields) span.fields.emplace_back(std::string(f.name), f.value);
    t_spans.push_back(std::move(span));
    entered_ = true;
}

// Pops the last span, so spans on a thread must close in the reverse order of entry.
void Span::exit() { t_spans.pop_back(); }

ScopedCapture::ScopedCapture() : previous_(t_capture) {
    // Captures nest: events go to the innermost one, and the destructor restores previous_, so
    // captures must end in reverse order.
    t_capture = this;
    g_active_captures.fetch_add(1);
    detail::g_most_verbose.store(0, std::memory_order_relaxed);
}

ScopedCapture::~ScopedCapture() {
    t_capture = previous_;
    if (g_active_captures.fetch_sub(1) == 1) {
        // The shared lock makes the restored level match the installed filter, because install
        // writes both under the exclusive lock.
        std::shared_lock lock(g_filter_mutex);
        detail::g_most_verbose.store(g_filter_most_verbose, std::memory_order_relaxed);
    }
}

}  // namespace support::log

#pragma once
// One process-wide structured logger writing text lines to standard output:
// time, level, target, message, then fields as name=value.
//
//   QS_LOG(Warn, "renderer_core::resources", "font directory not found",
//          {"path", path.string()});
//
// The level check comes first and costs one relaxed atomic load when the
// level is off everywhere, so TRACE events in hot paths are free when off.

#include <atomic>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace support::log {

enum class Level : int { Trace = 0, Debug = 1, Info = 2, Warn = 3, Off = 4 };

struct Field {
    std::string_view name;
    std::string value;
    template <typename T>
    Field(std::string_view n, const T& v) : name(n), value(fmt::format("{}", v)) {}
    Field(std::string_view n, std::string v) : name(n), value(std::move(v)) {}
    Field(std::string_view n, std::string_view v) : name(n), value(v) {}
    Field(std::string_view n, const char* v) : name(n), value(v) {}
};

struct Event {
    Level level;
    std::string target;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;
};

namespace detail {
// The most verbose level that any directive enables (or Trace while a capture is active).
extern std::atomic<int> g_most_verbose;
bool enabled_slow(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields);
}  // namespace detail

inline bool enabled(Level level, std::string_view target) {
    if (static_cast<int>(level) < detail::g_most_verbose.load(std::memory_order_relaxed)) return false;
    return detail::enabled_slow(level, target);
}

// Installs the process-wide logger: colours unless NO_COLOR is non-empty,
// the filter from QUILLSPAR_LOG ("debug" when absent or unparsable).
// Safe to call more than once; later calls only re-read the environment.
void init();

// Parses a filter text of comma-separated directives ("level" or "target=level").
// Returns false, changing nothing, when any directive does not parse.
bool set_filter(std::string_view spec);

// Formats one line as the logger prints it (without colours, without the time).
std::string format_plain(const Event& e);

// Collects every event emitted on the calling thread while alive, whatever
// the filter says. For tests.
class ScopedCapture {
public:
    ScopedCapture();
    ~ScopedCapture();
    ScopedCapture(const ScopedCapture&) = delete;
    ScopedCapture& operator=(const ScopedCapture&) = delete;
    const std::vector<Event>& events() const { return events_; }
    void clear() { events_.clear(); }

private:
    friend void detail::write(Level, std::string_view, std::string_view, std::initializer_list<Field>);
    std::vector<Event> events_;
    ScopedCapture* previous_;
};

}  // namespace support::log

#define QS_LOG(level, target, message, ...)                                                          \
    do {                                                                                             \
        if (::support::log::enabled(::support::log::Level::level, target))                                  \
            ::support::log::detail::write(::support::log::Level::level, target, message, {__VA_ARGS__});    \
    } while (0)

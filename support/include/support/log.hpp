#pragma once
// One process-wide structured logger writing text lines to standard output:
// time, level, the open spans, target, message, then fields as name=value.
//
//   QS_LOG(Warn, "renderer_core::resources", support::format_message("font {} skipped", path.string()),
//          {"reason", why});
//
// A message is the program's own words (a string literal) or a MessageText,
// whose outside values are escaped; every field value is escaped by the sink.
// The level check comes first and costs one relaxed atomic load when the
// level is off everywhere, so TRACE events in hot paths are free when off.
//
//   QS_SPAN(span, Trace, "engine::eval", "node.eval", {"node_id", id});
//
// opens a span until the end of the scope: every event of the thread inside
// it shows "node.eval{node_id=7}:" (outermost span first) before its target.
// A span whose level is off everywhere costs the same one load, and its
// fields are never formatted. QS_SPAN is a declaration: give it a scope.

#include <atomic>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "support/message_text.hpp"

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

// The message of an event: the program's own words, or a message whose
// outside values are already escaped in its shown form. A std::string is
// neither, so one built by hand does not compile.
class Message {
public:
    Message(const char* own) : text_(own) {}
    Message(const MessageText& message) : text_(message.shown()) {}
    std::string_view text() const { return text_; }

private:
    std::string_view text_;
};

struct Event {
    Level level;
    std::string target;
    std::string message;  // as shown
    std::vector<std::pair<std::string, std::string>> fields;  // as given
    std::string spans;    // "outer{a=1}:inner", as shown; empty outside every span
};

namespace detail {
// The most verbose level that any directive enables (or Trace while a capture is active).
extern std::atomic<int> g_most_verbose;
bool enabled_slow(Level level, std::string_view target);
void write(Level level, std::string_view target, Message message, std::initializer_list<Field> fields);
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

// One open span of the calling thread (see QS_SPAN); closed when it goes.
class Span {
public:
    Span() = default;
    ~Span() {
        if (entered_) exit();
    }
    Span(const Span&) = delete;
    Span& operator=(const Span&) = delete;
    // Called only when the level is enabled for the target.
    void enter(Level level, std::string_view target, const char* name, std::initializer_list<Field> fields);

private:
    void exit();
    bool entered_ = false;
};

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
    friend void detail::write(Level, std::string_view, Message, std::initializer_list<Field>);
    std::vector<Event> events_;
    ScopedCapture* previous_;
};

}  // namespace support::log

#define QS_LOG(level, target, message, ...)                                                          \
    do {                                                                                             \
        if (::support::log::enabled(::support::log::Level::level, target))                                  \
            ::support::log::detail::write(::support::log::Level::level, target, message, {__VA_ARGS__});    \
    } while (0)

#define QS_SPAN(var, level, target, name, ...)                                                       \
    ::support::log::Span var;                                                                        \
    if (::support::log::enabled(::support::log::Level::level, target))                              \
    var.enter(::support::log::Level::level, target, name, {__VA_ARGS__})

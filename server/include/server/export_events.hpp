#pragma once
// The event queue of one video export: complete JSON texts of the export
// events, sent by the export task and by the render job's workers, taken by
// the response body that streams them as server-sent events.
//
// Unbounded and never blocking: a slow or absent client must not slow the
// rendering threads. Once the receiver is gone every later send is dropped;
// the receiver sees the end once the queue is empty and every sender is gone.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace server {

class ExportEventQueue;
class ExportEventReceiver;
std::pair<class ExportSender, ExportEventReceiver> new_export_event_queue();

// A sender handle; copies count as senders of their own.
class ExportSender {
public:
    ExportSender() = default;
    ExportSender(const ExportSender& other);
    ExportSender& operator=(const ExportSender& other);
    ExportSender(ExportSender&& other) noexcept = default;
    ExportSender& operator=(ExportSender&& other) noexcept;
    ~ExportSender();

    // Queues one event text; dropped silently when the receiver is gone.
    void send(std::string text) const;
    void reset();

private:
    friend std::pair<ExportSender, ExportEventReceiver> new_export_event_queue();
    explicit ExportSender(std::shared_ptr<ExportEventQueue> queue);
    std::shared_ptr<ExportEventQueue> queue_;
};

struct ExportEventsPending {};
struct ExportEventsEnded {};
using ExportEventPoll = std::variant<std::string, ExportEventsPending, ExportEventsEnded>;

// The one receiver; dropping it closes the queue for sending.
class ExportEventReceiver {
public:
    ExportEventReceiver(const ExportEventReceiver&) = delete;
    ExportEventReceiver& operator=(const ExportEventReceiver&) = delete;
    ExportEventReceiver(ExportEventReceiver&&) noexcept = default;
    ExportEventReceiver& operator=(ExportEventReceiver&&) noexcept = default;
    ~ExportEventReceiver();

    ExportEventPoll try_receive();
    // Runs (on the sending thread) after each queued event and when the last
    // sender goes. Set it before waiting; it replaces the previous one.
    void on_change(std::function<void()> wake);

private:
    friend std::pair<ExportSender, ExportEventReceiver> new_export_event_queue();
    explicit ExportEventReceiver(std::shared_ptr<ExportEventQueue> queue) : queue_(std::move(queue)) {}
    std::shared_ptr<ExportEventQueue> queue_;
};

// A queue with its first sender and its receiver.
std::pair<ExportSender, ExportEventReceiver> new_export_event_queue();

// A line that a scene script wrote on standard error and still succeeded
// (a warning of the module: a missing image, a keyframe past the end).
struct ScriptWarning {
    std::string script;  // as the sequence names it
    std::string text;
    friend bool operator==(const ScriptWarning&, const ScriptWarning&) = default;
};

// The member "script_warnings":[{"script":...,"text":...},...], written only
// when there are warnings, so that an export without any reads as before.
void write_script_warnings_field(std::string& out, std::span<const ScriptWarning> warnings);

// The events, members in byte order of their names:
// {"done":3,"total":48,"type":"progress"}, {"message":"...","type":"error"},
// {"type":"ffmpeg"}, {"path":"exports/a.mp4","type":"done"}; a done event of
// a sequence whose scripts warned also holds "script_warnings" (before "type").
std::string progress_event(std::uint64_t done, std::uint64_t total);
std::string error_event(std::string_view message);
std::string ffmpeg_event();
std::string done_event(std::string_view path, std::span<const ScriptWarning> warnings = {});

// One server-sent event carrying the text: "data: {text}\n\n".
std::string sse_data_frame(std::string_view text);

}  // namespace server

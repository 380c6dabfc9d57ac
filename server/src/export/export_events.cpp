/*
 * Carries export progress as text events from any number of senders to one receiver through a
 * shared, mutex-guarded queue. Each live ExportSender counts itself on the queue and copies count
 * again, so the receiver sees Ended only once the queue is empty and the last sender is gone. The
 * receiver polls without blocking and can set a wake callback, called after each push and when the
 * sender count reaches zero. Destroying the receiver closes the queue, so later pushes are
 * dropped. The free functions build the JSON event texts and wrap one as a server-sent-events
 * frame.
 */
#include "server/export_events.hpp"

#include <utility>

#include "support/json_writer.hpp"

namespace server {

class ExportEventQueue {
public:
    void add_sender() {
        std::lock_guard lock(mutex_);
        ++senders_;
    }
    void drop_sender() {
        std::function<void()> wake;
        {
            std::lock_guard lock(mutex_);
            // The callback is copied under the lock and called after releasing it, so a callback
            // that polls does not block on the same mutex.
            if (--senders_ == 0) wake = wake_;
        }
        if (wake) wake();
    }
    void push(std::string text) {
        std::function<void()> wake;
        {
            std::lock_guard lock(mutex_);
            // After close, text is dropped without notice.
            if (closed_) return;
            items_.push_back(std::move(text));
            wake = wake_;
        }
        if (wake) wake();
    }
    ExportEventPoll poll() {
        std::lock_guard lock(mutex_);
        if (!items_.empty()) {
            std::string text = std::move(items_.front());
            items_.pop_front();
            return text;
        }
        // Queued items are still delivered after the last sender goes; Ended comes only once they
        // are drained.
        if (senders_ == 0) return ExportEventsEnded{};
        return ExportEventsPending{};
    }
    void set_wake(std::function<void()> wake) {
        std::lock_guard lock(mutex_);
        wake_ = std::move(wake);
    }
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        items_.clear();
        wake_ = nullptr;
    }

private:
    std::mutex mutex_;
    std::deque<std::string> items_;
    std::size_t senders_ = 0;
    bool closed_ = false;
    std::function<void()> wake_;
};

ExportSender::ExportSender(std::shared_ptr<ExportEventQueue> queue) : queue_(std::move(queue)) {
    if (queue_) queue_->add_sender();
}
ExportSender::ExportSender(const ExportSender& other) : ExportSender(other.queue_) {}
ExportSender& ExportSender::operator=(const ExportSender& other) {
    // The temporary adds a sender, the move drops this one's old count, and the emptied temporary
    // drops nothing, so the net count rises by one.
    if (this != &other) *this = ExportSender(other);
    return *this;
}
ExportSender& ExportSender::operator=(ExportSender&& other) noexcept {
    if (this != &other) {
        reset();
        // The moved-from sender holds null and its destructor drops nothing, so the count carries
        // over.
        queue_ = std::move(other.queue_);
    }
    return *this;
}
ExportSender::~ExportSender() { reset(); }

void ExportSender::reset() {
    // Nulling before the drop makes a second reset do nothing.
    if (queue_) std::exchange(queue_, nullptr)->drop_sender();
}

void ExportSender::send(std::string text) const {
    if (queue_) queue_->push(std::move(text));
}

ExportEventReceiver::~ExportEventReceiver() {
    if (queue_) queue_->close();
}

ExportEventPoll ExportEventReceiver::try_receive() { return queue_->poll(); }

void ExportEventReceiver::on_change(std::function<void()> wake) { queue_->set_wake(std::move(wake)); }

std::pair<ExportSender, ExportEventReceiver> new_export_event_queue() {
    auto queue = std::make_shared<ExportEventQueue>();
    // The pair starts with one sender counted.
    return {ExportSender(queue), ExportEventReceiver(queue)};
}

// In each event the keys come in alphabetical order, with type last.
std::string progress_event(std::uint64_t done, std::uint64_t total) {
    std::string out = "{";
    support::json::write_u64_field(out, "done", done);
    support::json::write_u64_field(out, "total", total);
    support::json::write_str_field(out, "type", "progress");
    return out + "}";
}

std::string error_event(std::string_view message) {
    std::string out = "{";
    support::json::write_str_field(out, "message", message);
    support::json::write_str_field(out, "type", "error");
    return out + "}";
}

std::string ffmpeg_event() { return R"({"type":"ffmpeg"})"; }

// Writes nothing when there are no warnings; an element needs a comma before it unless it directly
// follows the '['.
void write_script_warnings_field(std::string& out, std::span<const ScriptWarning> warnings) {
    if (warnings.empty()) return;
    support::json::write_key(out, "script_warnings");
    out += "[";
    for (const ScriptWarning& warning : warnings) {
        if (out.back() != '[') out += ",";
        out += "{";
        support::json::write_str_field(out, "script", warning.script);
        support::json::write_str_field(out, "text", warning.text);
        out += "}";
    }
    out += "]";
}

std::string done_event(std::string_view path, std::span<const ScriptWarning> warnings) {
    std::string out = "{";
    support::json::write_str_field(out, "path", path);
    write_script_warnings_field(out, warnings);
    support::json::write_str_field(out, "type", "done");
    return out + "}";
}

std::string sse_data_frame(std::string_view text) {
    std::string frame;
    // Eight extra bytes cover "data: " and the closing blank line.
    frame.reserve(text.size() + 8);
    frame += "data: ";
    frame += text;
    frame += "\n\n";
    return frame;
}

}  // namespace server

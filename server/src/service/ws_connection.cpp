// GET /ws after the upgrade: one browser's connection (handle_socket).
#include <utility>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <fmt/format.h>

#include "server/export_sequence.hpp"
#include "server/config_reload.hpp"
#include "server/launcher.hpp"
#include "support/log.hpp"
#include "support/utf8.hpp"
#include "ws_upgrade.hpp"

namespace server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

constexpr std::string_view kTarget = "server::service";
using Socket = websocket::stream<beast::tcp_stream>;


// The client side of the connection: frames are read one at a time and
// handed over; the next is read only once the loop has taken this one.
struct Inbox {
    enum class Kind { Empty, Text, Other, End };
    Kind kind = Kind::Empty;
    std::string text;
    Notifier resume;
    bool reader_done = false;
};

// Reads one whole message. Beast limits messages only, checking each frame
// header it reads against what the message holds so far plus the frame's
// length; moving that limit along with the message bounds every frame too.
asio::awaitable<void> read_message(Socket& ws, const ConnectionLimits& limits, beast::flat_buffer& buffer,
                                   beast::error_code& ec) {
    std::uint64_t received = 0;
    do {
        ws.read_message_max(
            static_cast<std::size_t>(std::min(received + limits.ws_frame_bytes, limits.ws_message_bytes)));
        received += co_await ws.async_read_some(buffer, 0, asio::redirect_error(asio::use_awaitable, ec));
    } while (!ec && !ws.is_message_done());
}

asio::awaitable<void> read_frames(Socket& ws, ConnectionLimits limits, std::shared_ptr<Inbox> inbox,
                                  std::shared_ptr<Notifier> wake) {
    beast::flat_buffer buffer;
    while (true) {
        beast::error_code ec;
        buffer.clear();
        co_await read_message(ws, limits, buffer, ec);
        if (ec) {
            inbox->kind = Inbox::Kind::End;
            inbox->reader_done = true;
            wake->notify();
            co_return;
        }
        if (ws.got_text()) {
            inbox->kind = Inbox::Kind::Text;
            inbox->text = beast::buffers_to_string(buffer.data());
        } else {
            inbox->kind = Inbox::Kind::Other;
        }
        wake->notify();
        co_await inbox->resume.wait();
    }
}

asio::awaitable<bool> send_message(Socket& ws, const ServerMsg& message) {
    std::string text;
    text.reserve(128);
    write_server_msg(text, message);
    beast::error_code ec;
    ws.text(true);
    co_await ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
}

// What a run that cannot start sends: its error, then its end. The messages
// are named before co_await (g++ 12; see the guide).
asio::awaitable<void> refuse_run(std::shared_ptr<MessageQueue> queue, std::string text) {
    ServerMsg error = msg::Error{std::move(text)};
    const bool sent = co_await queue->send(std::move(error));
    ServerMsg done = msg::Done{};
    if (sent) co_await queue->send(std::move(done));
}

int random_start() {
    thread_local std::minstd_rand engine{std::random_device{}()};
    return static_cast<int>(engine() % 3);
}

class Connection {
public:
    Connection(Socket& ws, AppState state, Runtime& runtime, const ConnectionLimits& limits)
        : ws_(ws), state_(std::move(state)), runtime_(runtime), limits_(limits) {}

    asio::awaitable<void> serve() {
        QS_LOG(Info, kTarget, "WebSocket connection established");
        queue_ = std::make_shared<MessageQueue>(kMessageQueueCapacity, [w = wake_] { w->notify(); });
        kill_tx_ = KillSender(4);
        config_rx_ = state_.config_tx.subscribe([w = wake_] { w->notify(); });
        const std::uint32_t fps = copy_config(*state_.config).fps;
        const ServerMsg first = msg::Config{fps};
        if (co_await send_message(ws_, first)) {
            auto ex = co_await asio::this_coro::executor;
            reader_started_ = true;
            asio::co_spawn(ex, read_frames(ws_, limits_, inbox_, wake_), asio::detached);
            co_await loop();
        }
        co_await end();
    }

private:
    // One pass handles at most one result, starting at a random source.
    asio::awaitable<void> loop() {
        bool config_open = true;
        while (true) {
            const int start = random_start();
            bool handled = false;
            bool again = false;
            for (int k = 0; k < 3 && !handled; ++k) {
                switch ((start + k) % 3) {
                    case 0:
                        if (inbox_->kind == Inbox::Kind::Empty) break;
                        handled = true;
                        if (inbox_->kind == Inbox::Kind::End) {
                            QS_LOG(Info, kTarget, "WebSocket closed or errored - exiting handle_socket");
                            co_return;
                        }
                        if (inbox_->kind == Inbox::Kind::Text) co_await handle_client_text(inbox_->text);
                        inbox_->kind = Inbox::Kind::Empty;
                        inbox_->resume.notify();
                        break;
                    case 1:
                        if (auto message = queue_->try_receive()) {
                            handled = true;
                            QS_LOG(Debug, kTarget, "forwarding message to WebSocket", {"kind", server_msg_kind(*message)});
                            if (!co_await send_message(ws_, *message)) {
                                QS_LOG(Warn, kTarget, "WebSocket send failed - exiting handle_socket");
                                co_return;
                            }
                        }
                        break;
                    case 2: {
                        if (!config_open) break;
                        auto received = config_rx_.try_receive();
                        if (!received) break;
                        if (auto* config = std::get_if<ProjectConfig>(&*received)) {
                            handled = true;
                            const ServerMsg changed = msg::Config{config->fps};
                            if (!co_await send_message(ws_, changed)) {
                                QS_LOG(Warn, kTarget, "WebSocket send failed - exiting handle_socket");
                                co_return;
                            }
                        } else if (std::holds_alternative<Lagged>(*received)) {
                            again = true;  // the values still held follow on the next pass
                        } else {
                            config_open = false;
                        }
                        break;
                    }
                }
            }
            if (!handled && !again) co_await wake_->wait();
        }
    }

    // Awaited by the loop, which reads nothing else meanwhile; the text
    // stays until the loop lets the reader go on.
    asio::awaitable<void> handle_client_text(const std::string& text) {
        auto message = read_client_msg(text);
        if (!message) co_return;
        if (message->kind == ClientMsg::Kind::Terminate) {
            QS_LOG(Info, kTarget, "received Terminate request");
            kill_tx_.send(KillSignal{});
            co_return;
        }
        // The path is the client's: shown escaped, it cannot forge log lines.
        const std::string shown_path = support::escape_control_characters(message->path);
        QS_LOG(Info, kTarget, "received Run request", {"path", shown_path});
        const std::uint64_t killed = kill_tx_.send(KillSignal{});
        QS_LOG(Debug, kTarget, "sent kill signal", {"killed_receivers", killed});
        if (message->path.find('\0') != std::string::npos) {
            // python3 would get the path cut at the NUL: another script, or none.
            QS_LOG(Warn, kTarget, "refused Run request: the path holds a NUL byte", {"path", shown_path});
            std::string refusal = fmt::format("Failed to start python3: the script path \"{}\" holds a NUL byte",
                                              support::escape_control_characters(message->path, true));
            asio::co_spawn(asio::make_strand(runtime_.io()), refuse_run(queue_, std::move(refusal)), asio::detached);
            co_return;
        }
        // quillspar.toml changed on disk since it was read: the run gets what it says now.
        auto take_up = [state = state_]() mutable { return take_up_project_config(state, false); };
        (void)co_await runtime_.file_step(std::move(take_up));
        RunArgs args;
        args.path = message->path;
        args.msg_tx = queue_;
        args.wake = std::make_shared<Notifier>();
        args.kill_rx = kill_tx_.subscribe([w = args.wake] { w->notify(); });
        {
            std::lock_guard lock(state_.config->mutex);
            args.prologue = absolute_prologue(state_.config->value.prologue);
            args.fps = state_.config->value.fps;
        }
        args.animation = state_.animation;
        QS_LOG(Debug, kTarget, "subscribed new kill_rx, spawning run_python");
        asio::co_spawn(asio::make_strand(runtime_.io()), run_python(runtime_, std::move(args)), asio::detached);
    }

    // Releases in order: the configuration subscription, the kill channel
    // (runs still waiting on python3 stop it), the outgoing queue, the socket.
    asio::awaitable<void> end() {
        config_rx_.reset();
        kill_tx_.reset();
        if (queue_) queue_->close();
        queue_.reset();
        beast::error_code ec;
        beast::get_lowest_layer(ws_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(ws_).socket().close(ec);
        // The frame reader holds the socket until its read has been aborted.
        while (reader_started_ && !inbox_->reader_done) {
            inbox_->kind = Inbox::Kind::Empty;
            inbox_->resume.notify();
            co_await wake_->wait();
        }
    }

    Socket& ws_;
    AppState state_;
    Runtime& runtime_;
    const ConnectionLimits limits_;
    std::shared_ptr<Notifier> wake_ = std::make_shared<Notifier>();
    std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
    std::shared_ptr<MessageQueue> queue_;
    KillSender kill_tx_;
    Subscription<ProjectConfig> config_rx_;
    bool reader_started_ = false;
};

}  // namespace

asio::awaitable<void> upgrade_and_serve(beast::tcp_stream stream, beast::http::request<beast::http::string_body> request,
                                        AppState state, Runtime& runtime, const ConnectionLimits& limits) {
    Socket ws(std::move(stream));
    ws.read_message_max(limits.ws_message_bytes);
    // The page keeps its connection for hours: an idle connection is pinged
    // after half the idle time and closed when the rest passes without a reply.
    ws.set_option(websocket::stream_base::timeout{limits.header, limits.ws_idle, true});
    // The 101 reply names this program, not the library and its version.
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& response) { response.set(beast::http::field::server, "quillspar"); }));
    beast::error_code ec;
    co_await ws.async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    Connection connection(ws, std::move(state), runtime, limits);
    co_await connection.serve();
}

}  // namespace server

#pragma once
// The WebSocket messages: ClientMsg from the browser, ServerMsg to it, each
// one JSON text in one text frame.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/animdef.hpp"
#include "support/result.hpp"

namespace server {

struct ClientMsg {
    enum class Kind { Run, Terminate };
    Kind kind = Kind::Terminate;
    std::string path;  // Run only
};

// {"type":"run","path":P} (members in any order, others ignored),
// {"type":"terminate"}, or the array forms ["run",P] and ["terminate"].
// The rejection text never leaves the server.
support::Result<ClientMsg> read_client_msg(std::string_view text);

namespace msg {
struct Config {
    std::uint32_t fps = 0;
};
struct Output {
    std::string text;
};
struct Error {
    std::string text;
};
struct Done {
    std::optional<std::int32_t> exit_code;
};
struct Tree {
    std::vector<std::uint32_t> key_frames;
    std::vector<std::uint32_t> cue_frames;
    std::uint32_t frame_count = 0;
    std::vector<engine::SceneSummary> scenes;
};
}  // namespace msg

using ServerMsg = std::variant<msg::Config, msg::Output, msg::Error, msg::Done, msg::Tree>;

// "config", "output", "error", "done" or "tree".
std::string_view server_msg_kind(const ServerMsg& message);

// Compact JSON, "type" first, then the fields in declaration order.
void write_server_msg(std::string& out, const ServerMsg& message);

// The overview of a freshly parsed animation: global key and cue frames,
// the global frame count and the scenes' summaries.
msg::Tree tree_message(const engine::AnimationDef& animation);

// A free JSON value written compactly, object members in ascending byte
// order of their keys (the last of repeated keys wins), integers as
// integers and other numbers in their shortest round-trip form.
void append_sorted_json(std::string& out, std::string_view json);

}  // namespace server

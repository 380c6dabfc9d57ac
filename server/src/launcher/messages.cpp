/*
 * Reads client JSON messages into ClientMsg and writes ServerMsg values as JSON objects whose
 * "type" member names the variant. A client message is first checked by tags_are_text, then read
 * by read_tagged against kClientTag, and must leave no trailing text. Tree messages carry scene
 * summaries whose info JSON is rewritten by write_sorted_value, which sorts object members by key
 * and collapses duplicate keys. tree_message builds the tree message from an animation and moves
 * each scene's cue frames onto the global timeline.
 */
#include "server/messages.hpp"

#include <algorithm>
#include <array>

#include "support/json_reader.hpp"
#include "support/json_writer.hpp"

namespace server {
namespace {

// read_client_msg treats variant index 1 as terminate and any other index as run, so this order
// must not change.
constexpr std::array<std::string_view, 2> kClientVariants = {"run", "terminate"};
constexpr support::TagSpec kClientTag{"internally tagged enum ClientMsg", "type", kClientVariants};
// Run has only the path field, which is why the record callback ignores the field index.
constexpr support::RecordField kRunFields[] = {{"path"}};
constexpr support::RecordSpec kRun{"struct variant ClientMsg::Run", kRunFields};

void write_frame_list_field(std::string& out, std::string_view key, const std::vector<std::uint32_t>& frames) {
    support::json::write_key(out, key);
    out += '[';
    // Commas go only between elements, so an empty list is written as "[]".
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (i) out += ',';
        support::json::append_u64(out, frames[i]);
    }
    out += ']';
}

void write_scene_summaries(std::string& out, const std::vector<engine::SceneSummary>& scenes) {
    support::json::write_key(out, "scenes");
    out += '[';
    for (std::size_t i = 0; i < scenes.size(); ++i) {
        if (i) out += ',';
        const auto& s = scenes[i];
        out += '{';
        support::json::write_str_field(out, "name", std::string_view(s.name));
        write_frame_list_field(out, "key_frames", s.key_frames);
        write_frame_list_field(out, "cue_frames", s.cue_frames);
        support::json::write_u64_field(out, "frame_count", s.frame_count);
        support::json::write_key(out, "info");
        // Info text that cannot be read as one complete JSON value is written as null by
        // append_sorted_json.
        append_sorted_json(out, s.info.text);
        out += '}';
    }
    out += ']';
}

// Copies one JSON value from r to out, recursing into arrays and objects. On a read error it
// returns that status with out partly written, which is why append_sorted_json writes into a
// scratch string first.
support::JsonStatus write_sorted_value(std::string& out, support::JsonReader& r) {
    using support::JsonToken;
    switch (r.peek()) {
        case JsonToken::Null: {
            auto s = r.read_null();
            if (!s) return s;
            support::json::append_null(out);
            return {};
        }
        case JsonToken::True:
        case JsonToken::False: {
            auto b = r.read_bool();
            if (!b) return std::unexpected(std::move(b.error()));
            support::json::append_bool(out, *b);
            return {};
        }
        case JsonToken::Number: {
            auto n = r.read_number("a number");
            if (!n) return std::unexpected(std::move(n.error()));
            switch (n->kind) {
                case support::JsonNumber::Kind::Unsigned: support::json::append_u64(out, n->u); break;
                case support::JsonNumber::Kind::Negative:
                    out += '-';
                    // Negating i + 1 instead of i avoids overflow at the int64 minimum. For i =
                    // -5: -(-4) = 4, plus 1 gives 5, written as "-5". For the minimum, -(min + 1)
                    // is the int64 maximum, and adding 1 after the cast gives 2^63.
                    support::json::append_u64(out, static_cast<std::uint64_t>(-(n->i + 1)) + 1);
                    break;
                case support::JsonNumber::Kind::Float: support::json::append_f64(out, n->f); break;
            }
            return {};
        }
        case JsonToken::String: {
            auto s = r.read_string();
            if (!s) return std::unexpected(std::move(s.error()));
            support::json::append_string(out, *s);
            return {};
        }
        case JsonToken::BeginArray: {
            out += '[';
            bool first_written = true;
            auto st = support::read_array(r, "a sequence", [&](support::JsonReader& element) -> support::JsonStatus {
                if (!first_written) out += ',';
                first_written = false;
                return write_sorted_value(out, element);
            });
            if (!st) return st;
            out += ']';
            return {};
        }
        case JsonToken::BeginObject: {
            // Each member's value is captured as a span and read again after sorting. A repeated
            // key keeps only its last value, so {"b":1,"a":2,"b":3} is written as {"a":2,"b":3}.
            std::vector<std::pair<std::string, support::JsonSpan>> members;
            auto st = support::read_members(r, "a map", [&](std::string_view key, support::JsonReader& value) -> support::JsonStatus {
                std::string k(key);
                auto span = value.capture_value();
                if (!span) return std::unexpected(std::move(span.error()));
                auto same = std::find_if(members.begin(), members.end(), [&](auto& m) { return m.first == k; });
                if (same != members.end()) {
                    same->second = *span;
                } else {
                    members.emplace_back(std::move(k), *span);
                }
                return {};
            });
            if (!st) return st;
            // std::string comparison orders keys by byte value, so "Z" sorts before "a".
            std::sort(members.begin(), members.end(), [](auto& a, auto& b) { return a.first < b.first; });
            out += '{';
            for (std::size_t i = 0; i < members.size(); ++i) {
                if (i) out += ',';
                support::json::append_string(out, members[i].first);
                out += ':';
                // The value is replayed from its captured span, and the recursive call sorts
                // nested objects the same way.
                support::JsonReader value = r.replay(members[i].second);
                if (auto v = write_sorted_value(out, value); !v) return v;
            }
            out += '}';
            return {};
        }
        default: return r.skip_value();
    }
}

// The tag names its variant only as text: every "type" member, or the
// array's first element, must be a string (the tag reader also takes indices).
bool tags_are_text(std::string_view text) {
    support::JsonReader r(text);
    if (r.peek() == support::JsonToken::BeginArray) {
        if (!r.begin_array("a sequence")) return false;
        auto more = r.next_element(true);
        // An empty array, or a failed element read, passes here so that read_tagged reports it in
        // its own words.
        return !more || !*more || r.peek() == support::JsonToken::String;
    }
    if (r.peek() != support::JsonToken::BeginObject) return true;
    bool all_text = true;
    (void)support::read_members(r, "a map", [&](std::string_view key, support::JsonReader& value) -> support::JsonStatus {
        if (key != "type" || value.peek() == support::JsonToken::String) return {};
        all_text = false;
        return std::unexpected(support::JsonError::custom("the tag must be a string"));
    });
    return all_text;
}

}  // namespace

support::Result<ClientMsg> read_client_msg(std::string_view text) {
    if (!tags_are_text(text)) return std::unexpected(std::string("invalid type: the tag must be a string"));
    support::JsonReader reader(text);
    ClientMsg message;
    auto status = support::read_tagged(reader, kClientTag, [&](std::size_t variant, support::TaggedBody& body) -> support::JsonStatus {
        if (variant == 1) {
            message.kind = ClientMsg::Kind::Terminate;
            return {};
        }
        message.kind = ClientMsg::Kind::Run;
        return body.read_record(kRun, [&](std::size_t, support::JsonReader& value) -> support::JsonStatus {
            auto path = value.read_string();
            if (!path) return std::unexpected(std::move(path.error()));
            message.path = std::string(*path);
            return {};
        });
    });
    // finish rejects text after the message. It runs only when reading succeeded, so the first
    // error is the one reported.
    if (status) status = reader.finish();
    if (!status) return std::unexpected(reader.error_text(status.error()));
    return message;
}

std::string_view server_msg_kind(const ServerMsg& message) {
    // The array is indexed by the variant index, so its order must match the order of ServerMsg's
    // alternatives.
    static constexpr std::string_view kKinds[] = {"config", "output", "error", "done", "tree"};
    return kKinds[message.index()];
}

void write_server_msg(std::string& out, const ServerMsg& message) {
    namespace json = support::json;
    out += '{';
    json::write_str_field(out, "type", server_msg_kind(message));
    struct Writer {
        std::string& out;
        void operator()(const msg::Config& m) const { json::write_u64_field(out, "fps", m.fps); }
        void operator()(const msg::Output& m) const { json::write_str_field(out, "text", m.text); }
        void operator()(const msg::Error& m) const { json::write_str_field(out, "text", m.text); }
        void operator()(const msg::Done& m) const {
            json::write_key(out, "exit_code");
            if (!m.exit_code) {
                json::append_null(out);
            } else if (*m.exit_code < 0) {
                out += '-';
                json::append_u64(out, static_cast<std::uint64_t>(-static_cast<std::int64_t>(*m.exit_code)));
            } else {
                json::append_u64(out, static_cast<std::uint64_t>(*m.exit_code));
            }
        }
        void operator()(const msg::Tree& m) const {
            write_frame_list_field(out, "key_frames", m.key_frames);
            write_frame_list_field(out, "cue_frames", m.cue_frames);
            json::write_u64_field(out, "frame_count", m.frame_count);
            write_scene_summaries(out, m.scenes);
        }
    };
    std::visit(Writer{out}, message);
    out += '}';
}

msg::Tree tree_message(const engine::AnimationDef& animation) {
    msg::Tree tree;
    tree.key_frames = animation.key_frames();
    tree.frame_count = animation.frame_count(engine::SceneSelector::Global());
    tree.scenes = animation.scene_summaries();
    // offset is the sum of the frame counts of earlier scenes. With frame counts 30 and 20 and
    // cues {5} and {0, 10}, the global cues are {5, 30, 40}.
    std::uint32_t offset = 0;
    for (const auto& scene : tree.scenes) {
        for (std::uint32_t cue : scene.cue_frames) tree.cue_frames.push_back(offset + cue);
        offset += scene.frame_count;
    }
    // Sorting and then unique removes cues that land on the same global frame.
    std::sort(tree.cue_frames.begin(), tree.cue_frames.end());
    tree.cue_frames.erase(std::unique(tree.cue_frames.begin(), tree.cue_frames.end()), tree.cue_frames.end());
    return tree;
}

void append_sorted_json(std::string& out, std::string_view json) {
    support::JsonReader reader(json);
    std::string written;
    // finish rejects trailing text after the value. The scratch string is appended only when both
    // steps succeed, so a failure never leaves partial JSON in front of the null.
    if (write_sorted_value(written, reader) && reader.finish()) {
        out += written;
    } else {
        // The engine keeps info as checked JSON, so this is only reached for text from elsewhere.
        support::json::append_null(out);
    }
}

}  // namespace server

// The WebSocket messages: what the reader accepts and what the writer writes.
#include <gtest/gtest.h>

#include "server/messages.hpp"

namespace {

using server::ClientMsg;
using server::ServerMsg;
namespace msg = server::msg;

// Starts from an empty string, so each case compares exactly what write_server_msg puts into it.
std::string written(const ServerMsg& m) {
    std::string out;
    server::write_server_msg(out, m);
    return out;
}

TEST(ClientMessages, AcceptedForms) {
    struct Case {
        const char* text;
        ClientMsg::Kind kind;
        const char* path;
    } cases[] = {
        {R"({"type":"run","path":"scenes/scene1.qspy"})", ClientMsg::Kind::Run, "scenes/scene1.qspy"},
        {R"({"path":"scenes/scene1.qspy","type":"run"})", ClientMsg::Kind::Run, "scenes/scene1.qspy"},
        {R"({"type":"run","x":[1,{"y":null}],"path":"a\nb\u00e9"})", ClientMsg::Kind::Run, "a\nb\xc3\xa9"},
        {R"(["run","scenes/scene1.qspy"])", ClientMsg::Kind::Run, "scenes/scene1.qspy"},
        {R"({"type":"terminate"})", ClientMsg::Kind::Terminate, ""},
        {R"({"type":"terminate","path":5,"more":{}})", ClientMsg::Kind::Terminate, ""},
        {" \r\n\t{\"type\":\"terminate\"}\n ", ClientMsg::Kind::Terminate, ""},
        {R"(["terminate"])", ClientMsg::Kind::Terminate, ""},
    };
    for (const auto& c : cases) {
        auto m = server::read_client_msg(c.text);
        // ASSERT ends the test at the first unreadable case, because m->kind below would otherwise
        // be read from an error result.
        ASSERT_TRUE(m) << c.text << ": " << m.error();
        EXPECT_EQ(m->kind, c.kind) << c.text;
        EXPECT_EQ(m->path, c.path) << c.text;
    }
}

// Type names are case-sensitive and must be strings. Run needs a string path, and no key may
// repeat. The array form must have exactly the right length. Anything after the single JSON value
// is rejected, whether a second object, stray text or a truncated object.
TEST(ClientMessages, Rejected) {
    for (const char* text : {
             "", "not json", "{}", "[]", "null", "\"run\"", "5",
             R"({"type":"Run","path":"a"})",
             R"({"type":"stop"})",
             R"({"type":1})",
             R"({"type":"run"})",
             R"({"type":"run","path":5})",
             R"({"type":"run","path":"a","path":"b"})",
             R"({"type":"run","type":"run","path":"a"})",
             R"(["run"])",
             R"(["run",5])",
             R"(["run","a","b"])",
             R"(["terminate",1])",
             R"({"type":"terminate"} {"type":"terminate"})",
             R"({"type":"terminate"}x)",
             R"({"type":"run","path":"a")",
         }) {
        auto m = server::read_client_msg(text);
        // On a wrongly accepted text, the decoded path is printed to show what the reader took
        // from it.
        EXPECT_FALSE(m) << text << " read as " << (m ? m->path : "");
    }
    // The error for an unknown type must name the bad value and both accepted ones.
    auto unknown = server::read_client_msg(R"({"type":"stop"})");
    ASSERT_FALSE(unknown);
    EXPECT_NE(unknown.error().find("unknown variant `stop`, expected `run` or `terminate`"), std::string::npos)
        << unknown.error();
}

TEST(ServerMessages, WireForms) {
    msg::Tree empty;
    msg::Tree tree;
    tree.key_frames = {0, 2, 10};
    tree.cue_frames = {4};
    tree.frame_count = 16;
    engine::SceneSummary s;
    s.name = renderer_core::SharedString("intro");
    s.key_frames = {0, 2};
    s.cue_frames = {};
    s.frame_count = 10;
    // info.text is raw JSON that the writer parses and writes back out. Object keys come out
    // sorted at every depth, and the later "a":"last" replaces 1.50. -0 comes out as -0.0, while
    // -7 stays an integer.
    s.info.text = R"({"b":{"z":1,"y":[true,null]},"a":1.50,"c":-0,"e":-7,"a":"last"})";
    tree.scenes.push_back(s);
    struct Case {
        ServerMsg message;
        const char* json;
    } cases[] = {
        {msg::Config{24}, R"({"type":"config","fps":24})"},
        {msg::Config{0}, R"({"type":"config","fps":0})"},
        {msg::Output{"say \"hi\"\tnow caf\xc3\xa9"}, R"({"type":"output","text":"say \"hi\"\tnow caf)" "\xc3\xa9" R"("})"},
        {msg::Error{std::string("nul \x01 line\n")}, R"({"type":"error","text":"nul \u0001 line\n"})"},
        {msg::Done{0}, R"({"type":"done","exit_code":0})"},
        {msg::Done{std::nullopt}, R"({"type":"done","exit_code":null})"},
        {msg::Done{-2147483647 - 1}, R"({"type":"done","exit_code":-2147483648})"},
        {empty, R"({"type":"tree","key_frames":[],"cue_frames":[],"frame_count":0,"scenes":[]})"},
        {tree, R"({"type":"tree","key_frames":[0,2,10],"cue_frames":[4],"frame_count":16,"scenes":[{"name":"intro",)"
               R"("key_frames":[0,2],"cue_frames":[],"frame_count":10,)"
               R"("info":{"a":"last","b":{"y":[true,null],"z":1},"c":-0.0,"e":-7}}]})"},
    };
    // Byte-for-byte comparison, so any change in spacing or key order fails.
    for (const auto& c : cases) EXPECT_EQ(written(c.message), c.json);
}

}  // namespace

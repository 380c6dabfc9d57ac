// Script runs over the WebSocket with scripted python3 stand-ins
// (tests/fixtures/python): messages, ends, kills, clean-up, back-pressure.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

#include "common/checking_build.hpp"
#include "common/processes.hpp"
#include "server_fixture/server_fixture.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using qs_test::eventually;
using qs_test::rss_kib;
using test_common::running_in_group;

std::string scenario(std::string_view name) { return (qs_test::fixture_python_dir() / "scenes" / name).string(); }

std::string run_msg(const std::string& path) { return R"({"type":"run","path":")" + path + R"("})"; }


// The private directory of the tree file that a running python3 was given
// (its next-to-last argument).
fs::path run_dir_of(pid_t python) {
    std::ifstream in("/proc/" + std::to_string(python) + "/cmdline", std::ios::binary);
    std::vector<std::string> args;
    for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
    return args.size() >= 2 ? fs::path(args[args.size() - 2]).parent_path() : fs::path();
}

// The process group that the background scenarios print first ("group N").
pid_t group_of(const std::string& message) {
    const std::string head = R"({"type":"output","text":"group )";
    return message.starts_with(head) ? static_cast<pid_t>(std::stol(message.substr(head.size()))) : -1;
}

class Runs : public qs_test::AnimationServerTest {
protected:
    void SetUp() override {
        qs_test::ServerTest::SetUp();
        client_ = std::make_unique<qs_test::WsClient>(port(), api("/ws"));
        ASSERT_TRUE(client_->connected()) << client_->error();
        ASSERT_EQ(client_->next(), R"({"type":"config","fps":24})");
    }
    void TearDown() override {
        client_.reset();
        qs_test::ServerTest::TearDown();
    }
    // Every message of one run, up to and including its done message.
    std::vector<std::string> run(const std::string& path) {
        client_->send_text(run_msg(path));
        auto got = client_->until(R"("type":"done")");
        EXPECT_TRUE(got) << path << "\n" << server().out();
        return got.value_or(std::vector<std::string>{});
    }
    std::unique_ptr<qs_test::WsClient> client_;
};

TEST_F(Runs, CommandLineAndPrivateTreeDirectory) {
    auto got = run(scenario("echo_args.py"));
    ASSERT_EQ(got.size(), 3u);
    const std::string project = fs::canonical(server().project()).string();
    std::smatch m;
    const std::regex args(R"re(\{"type":"output","text":"\[\\"-m\\", \\"quillspar\\", \\"--prologue\\", \\"(.*)\\", \\"(.*)\\", \\"(.*)\\", \\"24\\"\]"\})re");
    ASSERT_TRUE(std::regex_match(got[0], m, args)) << got[0];
    EXPECT_EQ(m[1].str(), project + "/prologue.py");
    EXPECT_EQ(m[2].str(), scenario("echo_args.py"));
    const std::regex tree_path(".*/quillspar-run-[A-Za-z0-9]{6}/quillspar_0_tree\\.json");
    EXPECT_TRUE(std::regex_match(m[3].str(), tree_path)) << m[3];
    // No descriptor of the server reaches the script.
    EXPECT_EQ(got[1], R"({"type":"output","text":"{\"dir_mode\": \"0o700\", \"cwd\": \")" + project +
                          R"(\", \"inherited\": []}"})");
    EXPECT_EQ(got[2], R"({"type":"done","exit_code":0})");
    // The run directory goes after the done message, before the run finishes.
    EXPECT_TRUE(server().wait_for_log("server::lancher: run_python finished run_id=0"));
    EXPECT_FALSE(fs::exists(fs::path(m[3].str()).parent_path()));
}

TEST_F(Runs, HowRunsEnd) {
    struct Case {
        const char* script;
        std::vector<std::string> messages;
    } cases[] = {
        {"lines.py",
         {R"({"type":"output","text":"a"})", R"({"type":"output","text":"b"})", R"({"type":"output","text":""})",
          R"({"type":"output","text":"c"})", R"({"type":"error","text":"quote \" and\ttab, caf)" "\xc3\xa9" R"("})",
          R"({"type":"done","exit_code":0})"}},
        {"fail.py", {R"({"type":"error","text":"something went wrong"})", R"({"type":"done","exit_code":3})"}},
        {"no_tree.py", {R"({"type":"output","text":"done without a tree file"})", R"({"type":"done","exit_code":0})"}},
        {"bad_utf8_tree.py", {R"({"type":"done","exit_code":0})"}},
        {"invalid_utf8.py",
         {R"({"type":"output","text":"before"})", R"({"type":"output","text":"bad )" "\xef\xbf\xbd\xef\xbf\xbd" R"( line"})",
          R"({"type":"output","text":"after"})", R"({"type":"done","exit_code":0})"}},
        {"tree.py",
         {R"({"type":"output","text":"fps 24"})",
          R"({"type":"tree","key_frames":[0,2,5,10,12,15],"cue_frames":[0,4,11],"frame_count":16,"scenes":[)"
          R"({"name":"first","key_frames":[0,2,5],"cue_frames":[0,4],"frame_count":10,"info":{"a":[1.5,-2,"x"],"b":1}},)"
          R"({"name":"second","key_frames":[0,2,5],"cue_frames":[1],"frame_count":6,"info":null}]})",
          R"({"type":"done","exit_code":0})"}},
    };
    for (const auto& c : cases) {
        auto got = run(scenario(c.script));
        // Output and error lines come from two pipes: only their own orders are fixed.
        auto sorted = [](std::vector<std::string> v) {
            std::stable_partition(v.begin(), v.end(), [](auto& m) { return m.find(R"("type":"error")") == std::string::npos; });
            return v;
        };
        EXPECT_EQ(sorted(got), sorted(c.messages)) << c.script;
    }
    auto invalid = run(scenario("bad_json.py"));
    ASSERT_EQ(invalid.size(), 2u);
    EXPECT_TRUE(invalid[0].starts_with(R"({"type":"error","text":"failed to parse animation: )")) << invalid[0];
    EXPECT_EQ(invalid[1], R"({"type":"done","exit_code":0})");
    EXPECT_TRUE(server().wait_for_log("WARN server::lancher: failed to read tree file"));
}

// A script may leave anything at its tree path. What is no regular file of
// bounded size is an unreadable tree file: a warning, nothing sent, Done 0,
// and the run's directory goes as usual. The warning words a system error
// as "Failed to start python3: {}" does: the system's message and its code.
TEST_F(Runs, TreePathsThatAreNoReadableFile) {
    struct Case {
        const char* name;
        const char* make;
        const char* error;
    } cases[] = {
        {"pipe", "os.mkfifo(OUTPUT)", "not a regular file"},
        {"zero", "os.symlink('/dev/zero', OUTPUT)", "not a regular file"},
        {"sparse", "open(OUTPUT, 'wb').truncate(64 << 30)", "file is larger than the 1 GiB limit for animation documents"},
        {"directory", "os.mkdir(OUTPUT)", "Is a directory (os error 21)"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const fs::path script = server().project() / (std::string("tree_") + c.name + ".py");
        std::ofstream(script) << "import os\n" << c.make << "\nprint(OUTPUT)\n";
        auto got = run(script.string());
        ASSERT_EQ(got.size(), 2u) << c.name;
        const std::string prefix = R"({"type":"output","text":")";
        ASSERT_TRUE(got[0].starts_with(prefix)) << got[0];
        const fs::path tree = got[0].substr(prefix.size(), got[0].size() - prefix.size() - 2);
        EXPECT_EQ(got[1], R"({"type":"done","exit_code":0})") << c.name;
        EXPECT_TRUE(server().wait_for_log("WARN server::lancher: failed to read tree file run_id=" + std::to_string(i) +
                                          " error=" + c.error))
            << c.name;
        EXPECT_TRUE(server().wait_for_log("run_python finished run_id=" + std::to_string(i)));
        EXPECT_FALSE(fs::exists(tree.parent_path())) << tree;
    }
}

TEST_F(Runs, TerminateKillsAndCleansUp) {
    const auto fds_before = server().descriptor_count();
    client_->send_text(run_msg(scenario("sleep.py")));
    ASSERT_TRUE(client_->until("sleeping"));
    ASSERT_EQ(server().children().size(), 1u);
    const fs::path run_dir = run_dir_of(server().children()[0]);
    ASSERT_TRUE(fs::is_directory(run_dir)) << run_dir;
    client_->send_text(R"({"type":"terminate"})");
    auto got = client_->until(R"("type":"done")");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->back(), R"({"type":"done","exit_code":null})");
    EXPECT_TRUE(eventually([&] { return server().children().empty(); }));
    EXPECT_TRUE(eventually([&] { return !fs::exists(run_dir); }));
    // A descriptor closing meanwhile (the fixture's last connection) is no leak.
    EXPECT_TRUE(eventually([&] { return server().descriptor_count() <= fds_before; }))
        << server().descriptor_count() << " vs " << fds_before;
    EXPECT_TRUE(server().wait_for_log("kill signal received, terminating process run_id=0 kill_result=Ok(())"));
    // A terminate with nothing running only logs.
    client_->send_text(R"({"type":"terminate"})");
    EXPECT_FALSE(client_->next(300ms));
}

TEST_F(Runs, NewRunStopsTheOldOne) {
    client_->send_text(run_msg(scenario("sleep.py")));
    ASSERT_TRUE(client_->until("sleeping"));
    auto got = run(scenario("no_tree.py"));
    ASSERT_FALSE(got.empty());
    // The old run's done (killed) comes before or among the new run's lines.
    EXPECT_NE(std::find(got.begin(), got.end(), R"({"type":"done","exit_code":null})"), got.end());
    if (got.back() == R"({"type":"done","exit_code":null})") {
        auto last = client_->until(R"("type":"done")");
        ASSERT_TRUE(last);
        EXPECT_EQ(last->back(), R"({"type":"done","exit_code":0})");
    }
    EXPECT_TRUE(server().wait_for_log("sent kill signal killed_receivers=1"));
    EXPECT_TRUE(eventually([&] { return server().children().empty(); }));
}

TEST_F(Runs, ClosingTheTabStopsTheScript) {
    client_->send_text(run_msg(scenario("sleep.py")));
    ASSERT_TRUE(client_->until("sleeping"));
    ASSERT_EQ(server().children().size(), 1u);
    const fs::path run_dir = run_dir_of(server().children()[0]);
    client_->drop();
    EXPECT_TRUE(server().wait_for_log("WebSocket closed or errored - exiting handle_socket"));
    EXPECT_TRUE(eventually([&] { return server().children().empty(); }));
    EXPECT_TRUE(eventually([&] { return !fs::exists(run_dir); }));
    EXPECT_TRUE(server().wait_for_log("kill_result=Err(Closed)"));
}

TEST_F(Runs, ChildHoldingThePipeDoesNotHoldTheRun) {
    const auto start = std::chrono::steady_clock::now();
    auto got = run(scenario("orphan.py"));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], R"({"type":"output","text":"parent exits"})");
    EXPECT_EQ(got[1], R"({"type":"done","exit_code":0})");
    EXPECT_GE(took, 1900ms);
    // Well before the orphan lets go of the pipe (30 s).
    EXPECT_LT(took, 25s);
    // The process left behind was ended with python3's process group.
    EXPECT_TRUE(eventually([&] { return server().children().empty(); }));
}

TEST_F(Runs, WhatAScriptLeavesInItsGroupEndsWithTheRun) {
    auto got = run(scenario("background.py"));
    ASSERT_EQ(got.size(), 2u);
    const pid_t group = group_of(got[0]);
    ASSERT_GT(group, 0) << got[0];
    EXPECT_EQ(got[1], R"({"type":"done","exit_code":0})");
    // Killed before the done message was sent; the signal takes a moment to land.
    EXPECT_TRUE(eventually([&] { return running_in_group(group) == 0; }, 60s)) << running_in_group(group);
    test_common::end_group_left_behind(group);
}

TEST_F(Runs, BadClientMessagesChangeNothing) {
    for (const char* text : {"not json", "{}", R"({"type":"Run","path":"x"})", R"({"type":"run"})", R"(["terminate",1])"})
        client_->send_text(text);
    client_->send_binary(R"({"type":"run","path":"x"})");
    client_->send_ping();
    EXPECT_FALSE(client_->next(500ms));
    EXPECT_FALSE(client_->closed());
    auto got = run(scenario("no_tree.py"));
    EXPECT_EQ(got.back(), R"({"type":"done","exit_code":0})");
    EXPECT_EQ(server().out().find("received Run request path=x"), std::string::npos);
}

TEST_F(Runs, TwoConnectionsRunIndependently) {
    qs_test::WsClient other(port(), api("/ws"));
    ASSERT_TRUE(other.connected());
    ASSERT_EQ(other.next(), R"({"type":"config","fps":24})");
    other.send_text(run_msg(scenario("sleep.py")));
    ASSERT_TRUE(other.until("sleeping"));
    auto got = run(scenario("no_tree.py"));
    EXPECT_EQ(got.back(), R"({"type":"done","exit_code":0})");
    EXPECT_FALSE(other.next(300ms));  // its run still goes on
    EXPECT_EQ(server().children().size(), 1u);
    other.send_text(R"({"type":"terminate"})");
    auto ended = other.until(R"("type":"done")");
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->back(), R"({"type":"done","exit_code":null})");
}

// AddressSanitizer keeps freed memory aside for a while (its quarantine), so
// the resident size of a server that churns through messages grows though
// what it holds does not: this server frees at once.
class RunsWithoutQuarantine : public Runs {
protected:
    qs_test::ServerOptions options() override {
        qs_test::ServerOptions o;
        qs_test::free_memory_at_once(o);
        return o;
    }
};

TEST_F(RunsWithoutQuarantine, SlowClientHoldsTheScriptNotTheMemory) {
    qs_test::WsClient stalled(port(), api("/ws"), /*read=*/false);
    ASSERT_TRUE(stalled.connected());
    stalled.send_text(run_msg(scenario("chatty.py")));
    ASSERT_TRUE(eventually([&] { return server().children().size() == 1; }));
    // The run is held up once the server stops forwarding lines: the
    // client's socket, the queue and the script's pipe are full. The memory
    // is measured from there on, since a checking build's threads take their
    // sanitizer stacks (tens of MiB) while the lines still flow.
    const auto forwarded = [&] {
        const std::string out = server().out();
        const std::string_view line = "forwarding message to WebSocket kind=output";
        std::size_t n = 0;
        for (auto at = out.find(line); at != std::string::npos; at = out.find(line, at + line.size())) ++n;
        return n;
    };
    EXPECT_TRUE(eventually([&] {
        const std::size_t before = forwarded();
        std::this_thread::sleep_for(1s);
        return before > 0 && forwarded() == before;
    }, test_common::scaled(20s)));
    const std::size_t early = rss_kib(server().pid());
    std::this_thread::sleep_for(1500ms);
    const std::size_t late = rss_kib(server().pid());
    // chatty.py writes about 13 MB; the server holds a bounded part of it.
    EXPECT_LT(late, early + test_common::scaled_memory(std::size_t(4096))) << early << " KiB, then " << late << " KiB";
    EXPECT_EQ(server().children().size(), 1u) << "the script should be held up by the full queue";
    EXPECT_EQ(server().out().find("run_python finished"), std::string::npos);
    stalled.drop();
    EXPECT_TRUE(eventually([&] { return server().children().empty(); }));
}

class NoPython : public qs_test::ServerTest {
protected:
    qs_test::ServerOptions options() override {
        qs_test::ServerOptions o;
        // PATH without python3; relative entries are never searched.
        o.env.emplace_back("PATH", (server_root_hint() / "empty-bin").string() + ":relative/bin");
        return o;
    }
    static fs::path server_root_hint() { return fs::temp_directory_path(); }
};

TEST_F(NoPython, ReportsThatPython3CannotStart) {
    fs::create_directories(server().project() / "relative" / "bin");
    fs::copy_file(qs_test::fixture_python_dir() / "bin" / "python3", server().project() / "relative" / "bin" / "python3");
    qs_test::WsClient client(port(), api("/ws"));
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.next());
    client.send_text(run_msg(scenario("no_tree.py")));
    auto got = client.until(R"("type":"done")");
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[0], R"j({"type":"error","text":"Failed to start python3: No such file or directory (os error 2)"})j");
    EXPECT_EQ((*got)[1], R"({"type":"done","exit_code":null})");
    EXPECT_TRUE(server().wait_for_log("WARN server::lancher: failed to spawn python3 run_id=0"));
}

// The exports read a system error with its code, as every reply does.
TEST_F(NoPython, ExportsReportThatPython3CannotStartWithTheCode) {
    fs::create_directories(server().project() / "sequences");
    std::ofstream(server().project() / "sequences" / "s.qssq") << R"({"scene_files":["scenes/a.qspy"]})";
    const std::string failed = "Failed to process 'scenes/a.qspy': failed to spawn python3: "
                               "No such file or directory (os error 2)";
    auto pdf = qs_test::http_request(port(), "POST", api("/export-pdf"),
                                     R"({"seq_path":"sequences/s.qssq","filename":"t","fps":24,"frame_selection":"all"})",
                                     {{"Content-Type", "application/json"}});
    EXPECT_EQ(pdf.body, R"({"success":false,"error":")" + failed + R"("})");
    auto player = qs_test::http_request(port(), "POST", api("/export-player"),
                                        R"({"seq_path":"sequences/s.qssq","filename":"t","fps":24})",
                                        {{"Content-Type", "application/json"}});
    EXPECT_EQ(player.body, R"({"success":false,"error":")" + failed + R"("})");
}

}  // namespace

namespace {

TEST_F(Runs, InterruptEndsTheServerAndEverythingItStarted) {
    client_->send_text(run_msg(scenario("sleep.py")));
    ASSERT_TRUE(client_->until("sleeping"));
    auto children = server().children();
    ASSERT_EQ(children.size(), 1u);
    const pid_t python = children[0];
    const fs::path run_dir = run_dir_of(python);
    ASSERT_TRUE(fs::is_directory(run_dir)) << run_dir;
    auto status = server().signal_and_wait(SIGINT, 60s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 128 + SIGINT);
    EXPECT_TRUE(eventually([&] { return !fs::exists("/proc/" + std::to_string(python)); }));
    EXPECT_FALSE(fs::exists(run_dir));
    EXPECT_NE(qs_test::http_get(port(), "/").status, 200);
}

// An interrupt while a script's group still runs: while python3 itself runs,
// and while the run drains a pipe that python3's background child holds.
TEST(InterruptedRuns, NothingOfTheScriptsGroupSurvives) {
    struct Case {
        const char* script;
        std::size_t running_before;  // at least
    } cases[] = {{"background_sleep.py", 2}, {"background_pipe.py", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        qs_test::ServerOptions o;
        o.path_prefix = qs_test::fixture_python_dir() / "bin";
        qs_test::ServerProcess server(o);
        ASSERT_TRUE(server.started()) << server.failure();
        qs_test::WsClient client(server.port(), server.api("/ws"));
        ASSERT_TRUE(client.connected()) << client.error();
        ASSERT_TRUE(client.next());
        client.send_text(run_msg(scenario(c.script)));
        auto got = client.until("group ");
        ASSERT_TRUE(got);
        const pid_t group = group_of(got->back());
        ASSERT_GT(group, 0) << got->back();
        const std::size_t before = running_in_group(group);
        EXPECT_GE(before, c.running_before);
        auto status = server.signal_and_wait(SIGINT, 60s);
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, 128 + SIGINT);
        EXPECT_TRUE(eventually([&] { return running_in_group(group) == 0; }, 60s)) << before << " before";
        test_common::end_group_left_behind(group);
    }
}

// The template project as `init` writes it, through the real python3 and the
// quillspar module placed beside the program.
class TemplateRun : public qs_test::ServerTest {};

TEST_F(TemplateRun, SceneStreamsItsTreeAndEnds) {
    qs_test::WsClient client(port(), api("/ws"));
    ASSERT_TRUE(client.connected()) << client.error();
    ASSERT_EQ(client.next(), R"({"type":"config","fps":24})");
    client.send_text(R"({"type":"run","path":"scenes/scene1.qspy"})");
    auto got = client.until(R"("type":"done")", 60s);
    ASSERT_TRUE(got) << server().out();
    ASSERT_GE(got->size(), 2u);
    EXPECT_EQ(got->back(), R"({"type":"done","exit_code":0})");
    const std::string& tree = (*got)[got->size() - 2];
    const std::regex shape(R"(\{"type":"tree","key_frames":\[0(,\d+)*\],"cue_frames":\[0\],"frame_count":(\d+),"scenes":\[\{"name":.*"cue_frames":\[0\],"frame_count":(\d+),"info":.*\}\]\})");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(tree, m, shape)) << tree;
    EXPECT_GT(std::stoul(m[2].str()), 1u);
    EXPECT_EQ(m[2].str(), m[3].str());
    EXPECT_TRUE(server().wait_for_log("server::lancher: animation cached run_id=0"));
}

}  // namespace

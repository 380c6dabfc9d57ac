// `server open` from the console: start-up failures, the banner, the token.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <fstream>
#include <regex>

#include "server/open.hpp"
#include "server_fixture/server_fixture.hpp"

namespace fs = std::filesystem;

namespace {

class OpenStartUp : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "qs-open-test-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, which is why it is given the writable buffer of
        // pattern.
        root_ = ::mkdtemp(pattern.data());
        fs::create_directories(root_ / "web");
        std::ofstream(root_ / "web" / "index.html") << "x";
        ASSERT_EQ(qs_test::run_server_command({"init", (root_ / "p").string()}).status, 0);
    }
    void TearDown() override { fs::remove_all(root_); }
    qs_test::CommandResult open(std::vector<std::string> args, std::string web = "") {
        std::vector<std::string> all{"open"};
        all.insert(all.end(), args.begin(), args.end());
        return qs_test::run_server_command(all, {{"QUILLSPAR_WEB_DIST", web.empty() ? (root_ / "web").string() : web}});
    }
    fs::path root_;
};

// Every start-up failure must exit with 1 and write exactly one line to stderr that begins with
// the expected message. The banner, which contains "Quill", must never reach stdout.
TEST_F(OpenStartUp, FailuresPrintOneLineAndExitWith1) {
    fs::create_directories(root_ / "empty");
    // A directory named quillspar.toml makes loading fail with the system's "Is a directory" text.
    fs::create_directories(root_ / "dirconf" / "quillspar.toml");
    fs::create_directories(root_ / "pipeconf");
    // A FIFO in place of the config must be refused as not a regular file. Opening it for reading
    // would block until a writer appeared.
    ASSERT_EQ(::mkfifo((root_ / "pipeconf" / "quillspar.toml").c_str(), 0600), 0);
    std::ofstream(root_ / "p" / "bad.toml");
    const std::string empty = (root_ / "empty").string();
    struct Case {
        std::vector<std::string> args;
        std::string web;
        std::string err_prefix;
    } cases[] = {
        {{empty}, "", "error: " + empty + " does not contain quillspar.toml \u2014 run `quillspar init " + empty +
                          "` first\n"},
        {{(root_ / "dirconf").string()}, "", "error: failed to load quillspar.toml: Is a directory\n"},
        // Never waits for a writer.
        {{(root_ / "pipeconf").string()}, "", "error: failed to load quillspar.toml: not a regular file\n"},
        {{"--token", "", (root_ / "p").string()}, "", "error: --token must not be empty\n"},
        {{"--port", "1", (root_ / "p").string()}, (root_ / "nowhere").string(),
         "error: could not resolve web/dist (" + (root_ / "nowhere").string() + "): No such file or directory\n"},
    };
    for (const auto& c : cases) {
        auto r = open(c.args, c.web);
        EXPECT_EQ(r.status, 1) << c.err_prefix;
        EXPECT_TRUE(r.err.starts_with(c.err_prefix)) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.out.find("Quill"), std::string::npos);
    }
}

// Binding loopback port 0 lets the kernel choose a free port, and getsockname reads that port
// back. open is then asked to bind the same port.
TEST_F(OpenStartUp, PortInUse) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const auto port = std::to_string(ntohs(addr.sin_port));
    auto r = open({"--port", port, "--token", "T", (root_ / "p").string()});
    ::close(fd);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: cannot bind 127.0.0.1:" + port + ": Address already in use\n");
}

// The exact bytes include ANSI bold and colour codes. The token is printed in grey after the reset
// that ends the URL.
TEST(Banner, BytesAsPrinted) {
    std::ostringstream out;
    server::print_banner(out, 3000, "abc");
    EXPECT_EQ(out.str(),
              "\n  \x1b[1m\x1b[95mQuill\x1b[0m\n  \x1b[1m\x1b[94m   Spar\x1b[0m\n\n"
              "  \x1b[1m       http://127.0.0.1:3000/\x1b[0m\x1b[90m?token=abc\x1b[0m\n\n");
}

// 200 tokens of 32 characters give 6,400 draws. Every character must be a letter or digit, and all
// 200 tokens must differ. counts is indexed through unsigned char, so no byte value can give a
// negative index.
TEST(Token, ThirtyTwoCharactersOfTheAlphabetEachTime) {
    std::set<std::string> seen;
    std::array<int, 256> counts{};
    for (int i = 0; i < 200; ++i) {
        std::string t = server::generate_token();
        ASSERT_EQ(t.size(), 32u);
        for (char c : t) {
            ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << t;
            ++counts[static_cast<unsigned char>(c)];
        }
        seen.insert(t);
    }
    EXPECT_EQ(seen.size(), 200u);
    // All 62 characters turn up in 6,400 draws.
    int used = 0;
    // n > 0 adds 1 for each character that was drawn at least once.
    for (int n : counts) used += n > 0;
    EXPECT_EQ(used, 62);
}

class Served : public qs_test::ServerTest {};

// The banner carries the fixture's token T. The "server:" log line must come before the
// "server::service:" one.
TEST_F(Served, BannerAndStartUpLog) {
    const std::string out = server().out();
    const std::string banner = "\n  \x1b[1m\x1b[95mQuill\x1b[0m\n  \x1b[1m\x1b[94m   Spar\x1b[0m\n\n  \x1b[1m       http://127.0.0.1:" +
                               std::to_string(port()) + "/\x1b[0m\x1b[90m?token=T\x1b[0m\n\n";
    EXPECT_NE(out.find(banner), std::string::npos) << out;
    auto first = out.find("server: serving project");
    auto second = out.find("server::service: serving project");
    ASSERT_NE(first, std::string::npos) << out;
    ASSERT_NE(second, std::string::npos) << out;
    EXPECT_LT(first, second);
    // The token stays out of the log lines.
    std::string log_only = out;
    // Only the log lines remain once the banner is removed, so a match on token=T here would mean
    // the token reached the log.
    log_only.erase(log_only.find(banner), banner.size());
    EXPECT_EQ(log_only.find("token=T"), std::string::npos) << log_only;
}

class SystemPort : public qs_test::ServerTest {
protected:
    // system_port makes the fixture start the server with --port 0.
    qs_test::ServerOptions options() override {
        qs_test::ServerOptions o;
        o.system_port = true;
        return o;
    }
};

// `open --port 0` serves on a port the system picks and announces that one.
TEST_F(SystemPort, TheBannerShowsThePortBound) {
    ASSERT_NE(port(), 0) << server().out();
    EXPECT_TRUE(server().wait_for_log("listening on http://127.0.0.1:" + std::to_string(port()) + "/"))
        << server().out();
    // The port 0 that was asked for must never appear in an announced URL.
    EXPECT_EQ(server().out().find("http://127.0.0.1:0/"), std::string::npos) << server().out();
    EXPECT_EQ(qs_test::http_get(port(), api("/ls")).status, 200);
}

class GeneratedToken : public qs_test::ServerTest {
protected:
    // With pass_token off, no --token is given and the server makes its own token.
    qs_test::ServerOptions options() override {
        qs_test::ServerOptions o;
        o.pass_token = false;
        return o;
    }
};

TEST_F(GeneratedToken, BannerShowsTheTokenThatTheServerChecks) {
    const std::string token = server().token();
    ASSERT_EQ(token.size(), 32u) << server().out();
    EXPECT_TRUE(std::regex_match(token, std::regex("[A-Za-z0-9]{32}"))) << token;
    auto ok = qs_test::http_get(port(), "/ws?token=" + token);
    // A 400 instead of the 401 below shows that the banner's token passed the check and the plain
    // GET was refused for another reason. On failure, the raw HTTP exchange is printed.
    EXPECT_EQ(ok.status, 400) << ok.error << "[" << token << "]" << qs_test::raw_exchange(port(), "GET /ws?token=" + token + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(qs_test::http_get(port(), "/ws?token=T").status, 401);
}

}  // namespace

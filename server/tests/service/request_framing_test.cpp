// Requests whose body length is ambiguous: whatever follows them on the
// connection must never run as a request of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "server_fixture/server_fixture.hpp"

namespace {

class RequestFraming : public qs_test::ServerTest {};

TEST_F(RequestFraming, AmbiguousBodiesAreRefusedAndNothingAfterThemRuns) {
    // Each header is followed by a body that one reading or another takes as
    // ended, and then by a second request that writes a file.
    const std::string second = "PUT /file?token=T&path=second.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc";
    struct Case {
        const char* name;
        std::string headers;
        std::string body;
        bool refused;
    } cases[] = {
        {"gzip alone", "Transfer-Encoding: gzip\r\n", "", true},
        {"chunked then gzip", "Transfer-Encoding: chunked, gzip\r\n", "3\r\nxyz\r\n0\r\n\r\n", true},
        {"chunked then gzip in two fields", "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n",
         "3\r\nxyz\r\n0\r\n\r\n", true},
        {"gzip with a length", "Transfer-Encoding: gzip\r\nContent-Length: 0\r\n", "", true},
        {"chunked with a length after it", "Transfer-Encoding: chunked\r\nContent-Length: 0\r\n", "3\r\nxyz\r\n0\r\n\r\n",
         true},
        {"chunked with a length before it", "Content-Length: 0\r\nTransfer-Encoding: chunked\r\n",
         "3\r\nxyz\r\n0\r\n\r\n", true},
        {"an empty coding list", "Transfer-Encoding: ,\r\n", "", true},
        // The check itself: a body framed plainly lets the second request run.
        {"chunked", "Transfer-Encoding: chunked\r\n", "3\r\nxyz\r\n0\r\n\r\n", false},
        {"gzip then chunked in two fields", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
         "3\r\nxyz\r\n0\r\n\r\n", false},
    };
    const auto first_file = server().project() / "first.txt";
    const auto second_file = server().project() / "second.txt";
    for (const auto& c : cases) {
        const std::string request = "PUT /file?token=T&path=first.txt HTTP/1.1\r\nHost: x\r\n" + c.headers + "\r\n" + c.body;
        const std::string raw = qs_test::raw_exchange(port(), request + second, std::chrono::seconds(3));
        if (c.refused) {
            EXPECT_TRUE(raw.starts_with("HTTP/1.1 400 ")) << c.name << ": " << raw;
            EXPECT_NE(raw.find("Connection: close\r\n"), std::string::npos) << c.name << ": " << raw;
            EXPECT_EQ(qs_test::occurrences(raw, "HTTP/1.1 "), 1u) << c.name << ": " << raw;
            EXPECT_FALSE(std::filesystem::exists(first_file)) << c.name;
            EXPECT_FALSE(std::filesystem::exists(second_file)) << c.name;
        } else {
            EXPECT_EQ(qs_test::occurrences(raw, "HTTP/1.1 204 "), 2u) << c.name << ": " << raw;
            EXPECT_TRUE(std::filesystem::exists(first_file)) << c.name;
            EXPECT_TRUE(std::filesystem::exists(second_file)) << c.name;
        }
        std::filesystem::remove(first_file);
        std::filesystem::remove(second_file);
    }
    // The server goes on serving other connections.
    EXPECT_EQ(qs_test::http_get(port(), api("/ls")).status, 200);
}

}  // namespace

// The route table, the token check, the framework's refusals and the static
// front end, as a browser meets them on the real server.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "server_fixture/server_fixture.hpp"

namespace {

using qs_test::http_get;
using qs_test::http_request;

// Reads the whole file as raw bytes, so the cases can compare served bodies byte for byte; a file
// that cannot be opened gives an empty string.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs the server with the fixture's default options; the cases below take "T" as its token.
class Routes : public qs_test::ServerTest {};

// GET /ws without upgrade headers: a request that passes the token check
// is answered by the handshake check, one that fails it never gets there.
TEST_F(Routes, TokenCheckOrder) {
    // The handshake check's refusal, seen only by a request whose token passed, so this body marks
    // "the token check let it through".
    const std::string pass = "Connection header did not include 'upgrade'";
    struct Case {
        std::string target;
        int status;
        std::string body;
    } cases[] = {
        {"/ws", 401, ""},
        {"/ws?", 401, ""},
        {"/ws?scene=1&from=2", 401, ""},
        {"/ws?token", 401, ""},
        {"/ws?token=", 401, ""},
        {"/ws?token=t", 401, ""},
        {"/ws?token=TT", 401, ""},
        {"/ws?token=T%00", 401, ""},
        {"/ws?Token=T", 401, ""},
        {"/ws?token=T", 400, pass},
        {"/ws?&&token=T&&", 400, pass},
        {"/ws?%74oken=T", 400, pass},
        {"/ws?scene=2&token=T&from=x", 400, pass},
        {"/ws?token=T&token=T", 400, "Failed to deserialize query string: duplicate field `token`"},
        {"/ws?token=bad&token=T", 400, "Failed to deserialize query string: duplicate field `token`"},
    };
    // Case-sensitive names ("Token") and a trailing %00 fail the token check, while "%74oken" is
    // decoded to "token" before it. A duplicated token is refused by the query parser with 400
    // even when one copy is "bad", so that parse runs before the token is compared. A 401 carries
    // neither body nor content type.
    for (const auto& c : cases) {
        auto r = http_get(port(), c.target);
        EXPECT_EQ(r.status, c.status) << c.target;
        EXPECT_EQ(r.body, c.body) << c.target;
        if (c.status == 401) {
            EXPECT_FALSE(r.header("content-type")) << c.target;
        } else {
            EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << c.target;
        }
    }
}

TEST_F(Routes, EveryRouteIsBehindTheToken) {
    const std::pair<const char*, const char*> routes[] = {
        {"GET", "/ws"},           {"GET", "/ls"},           {"GET", "/file"},          {"PUT", "/file"},
        {"POST", "/new-file"},    {"POST", "/new-dir"},     {"GET", "/frame/0"},       {"GET", "/frames"},
        {"GET", "/tree/0"},       {"GET", "/trees"},        {"GET", "/node-bounds"},   {"POST", "/export-video"},
        {"POST", "/export-seq-video"}, {"POST", "/export-player"}, {"POST", "/export-pdf"}, {"HEAD", "/ls"},
        {"GET", "/frame/abc"},
    };
    // A JSON "{}" body lets the POST routes get past body parsing. /frame/abc still gets 401, so
    // the token is checked before the path segment is parsed. With the right token the reply must
    // be neither 401 nor 405, which shows the method and path are in the table.
    for (auto [method, path] : routes) {
        auto r = http_request(port(), method, std::string(path) + "?token=wrong", "{}",
                              {{"Content-Type", "application/json"}});
        EXPECT_EQ(r.status, 401) << method << ' ' << path;
        EXPECT_EQ(r.body, "") << method << ' ' << path;
        auto right = http_request(port(), method, std::string(path) + "?token=T", "{}",
                                  {{"Content-Type", "application/json"}});
        EXPECT_NE(right.status, 401) << method << ' ' << path;
        EXPECT_NE(right.status, 405) << method << ' ' << path;
    }
}

TEST_F(Routes, MethodsOutsideTheTableGet405WithAllow) {
    struct Case {
        const char* method;
        const char* target;
        const char* allow;
    } cases[] = {
        {"DELETE", "/file?token=wrong", "GET,HEAD,PUT"},
        {"POST", "/file?token=T", "GET,HEAD,PUT"},
        {"POST", "/ls", "GET,HEAD"},
        {"PUT", "/frame/3", "GET,HEAD"},
        {"GET", "/export-pdf?token=T", "POST"},
        {"DELETE", "/ws", "GET,HEAD"},
        // The static front end has its own 405.
        {"POST", "/index.html", "GET,HEAD"},
        {"DELETE", "/no-such-file", "GET,HEAD"},
    };
    // DELETE with a wrong token still gets 405, so the method is checked before the token. Every
    // GET route also allows HEAD, as its Allow list shows.
    for (const auto& c : cases) {
        auto r = http_request(port(), c.method, c.target);
        EXPECT_EQ(r.status, 405) << c.method << ' ' << c.target;
        EXPECT_EQ(r.header("allow"), c.allow) << c.method << ' ' << c.target;
        EXPECT_EQ(r.body, "");
    }
}

TEST_F(Routes, HeadAnswersLikeGetWithoutBody) {
    auto get = http_get(port(), "/ws?token=T");
    auto head = http_request(port(), "HEAD", "/ws?token=T");
    // The server answers HEAD for GET routes in general, but the handshake check refuses any
    // method other than GET before the upgrade headers are looked at.
    EXPECT_EQ(head.status, 405);  // the handshake check wants GET itself
    EXPECT_EQ(get.status, 400);
    auto file = http_request(port(), "HEAD", "/app.js");
    EXPECT_EQ(file.status, 200);
    // HEAD on a static file gives the length the GET body would have, taken from the file on disk,
    // and sends no body.
    EXPECT_EQ(file.header("content-length"), std::to_string(read_file(server().web_dist() / "app.js").size()));
    EXPECT_EQ(file.body, "");
}

TEST_F(Routes, PathSegmentsAndTrailingSlashes) {
    // "{n}" takes exactly one non-empty segment; anything else is the front end's.
    for (const char* target : {"/ls/", "/frame/", "/frame/1/2", "/Ls", "/tree"}) {
        // Each of these targets misses the table and falls through to the static front end, which
        // has no such file: 404 with an empty body.
        auto r = http_get(port(), std::string(target) + "?token=T");
        EXPECT_EQ(r.status, 404) << target << ' ' << r.error;
        EXPECT_EQ(r.body, "") << target;
    }
}

TEST_F(Routes, StaticFrontEndWithoutToken) {
    const std::string index = read_file(server().web_dist() / "index.html");
    struct Case {
        const char* target;
        int status;
        std::string body;
    } cases[] = {
        {"/", 200, index},
        {"/index.html", 200, index},
        {"/index.html?token=wrong", 200, index},
        {"/docs/", 200, read_file(server().web_dist() / "docs" / "index.html")},
        {"/app.js", 200, read_file(server().web_dist() / "app.js")},
        {"/big.txt", 200, read_file(server().web_dist() / "big.txt")},
        {"/no-such-file", 404, ""},
        {"/docs/missing.html", 404, ""},
        {"/../project/quillspar.toml", 404, ""},
        {"/%2e%2e/project/quillspar.toml", 404, ""},
        {"/docs/%2E%2E/%2E%2E/project/quillspar.toml", 404, ""},
    };
    // The bodies are compared with == so a failure prints their sizes, not megabytes of text. The
    // dot-dot paths, plain or percent-encoded in either case, stay inside the front end's folder
    // and give 404.
    for (const auto& c : cases) {
        auto r = http_get(port(), c.target);
        EXPECT_EQ(r.status, c.status) << c.target << ' ' << r.error;
        EXPECT_TRUE(r.body == c.body) << c.target << ": " << r.body.size() << " bytes, expected " << c.body.size();
    }
    auto html = http_get(port(), "/");
    // Static HTML is typed without a charset, unlike the text replies from the routes.
    EXPECT_EQ(html.header("content-type"), "text/html");
}

TEST_F(Routes, BodyLimitAfterTheToken) {
    const std::string limit = "Failed to buffer the request body: length limit exceeded";
    // The limit is 2 MiB, 2,097,152 bytes; one byte more gives 413, and exactly the limit is
    // accepted.
    auto over = http_request(port(), "PUT", "/file?token=T&path=x.txt", std::string(2'097'153, 'a'));
    EXPECT_EQ(over.status, 413);
    EXPECT_EQ(over.body, limit);
    auto at = http_request(port(), "PUT", "/file?token=T&path=x.txt", std::string(2'097'152, 'a'));
    EXPECT_NE(at.status, 413);
    EXPECT_NE(at.status, 0) << at.error;
    // Chunked bodies are counted as they arrive.
    std::string chunked = "PUT /file?token=T&path=x.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    // 33 chunks of 0x10000 = 65,536 bytes make 2,162,688 bytes. The first 32 reach the limit
    // exactly, so the limit is crossed inside the 33rd chunk, not measured from a declared length.
    for (int i = 0; i < 33; ++i) chunked += "10000\r\n" + std::string(65536, 'b') + "\r\n";
    chunked += "0\r\n\r\n";
    std::string raw = qs_test::raw_exchange(port(), chunked);
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 413")) << raw.substr(0, 80);
    EXPECT_NE(raw.find(limit), std::string::npos);
    // A wrong token is refused before the body is looked at.
    auto refused = http_request(port(), "PUT", "/file?token=wrong&path=x.txt", std::string(3'000'000, 'a'));
    EXPECT_EQ(refused.status, 401);
}

TEST_F(Routes, WebSocketHandshakeChecks) {
    const qs_test::Headers good{{"Connection", "Upgrade"},
                                {"Upgrade", "websocket"},
                                {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                {"Sec-WebSocket-Version", "13"}};
    // Copies the good headers without the named one; with() then adds a replacement value at the
    // end.
    auto without = [&](std::string_view name) {
        qs_test::Headers h;
        for (const auto& kv : good)
            if (kv.first != name) h.push_back(kv);
        return h;
    };
    auto with = [&](std::string_view name, std::string value) {
        qs_test::Headers h = without(name);
        h.emplace_back(std::string(name), std::move(value));
        return h;
    };
    struct Case {
        qs_test::Headers headers;
        int status;
        std::string body;
    } cases[] = {
        {without("Connection"), 400, "Connection header did not include 'upgrade'"},
        {with("Connection", "keep-alive, UPGRADE"), 101, ""},
        {with("Upgrade", "h2c"), 400, "`Upgrade` header did not include 'websocket'"},
        {without("Sec-WebSocket-Key"), 400, "`Sec-WebSocket-Key` header missing"},
        {with("Sec-WebSocket-Version", "12"), 400, "`Sec-WebSocket-Version` header did not include '13'"},
    };
    for (const auto& c : cases) {
        // A successful upgrade keeps the connection open, so it goes through a raw exchange cut
        // off after 500 ms instead of the HTTP client.
        if (c.status == 101) {
            std::string head = "GET /ws?token=T HTTP/1.1\r\nHost: x\r\n";
            for (const auto& [k, v] : c.headers) head += k + ": " + v + "\r\n";
            std::string raw = qs_test::raw_exchange(port(), head + "\r\n", std::chrono::milliseconds(500));
            EXPECT_TRUE(raw.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << raw;
            // The accept value that goes with this key, fixed by the WebSocket handshake rules;
            // the "keep-alive, UPGRADE" case also shows that Connection is read as a list of
            // tokens, without regard to case.
            EXPECT_NE(raw.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << raw;
            EXPECT_NE(raw.find("Upgrade: websocket\r\n"), std::string::npos) << raw;
            // The reply must not name the HTTP library in its headers.
            EXPECT_EQ(raw.find("Beast"), std::string::npos) << raw;
            continue;
        }
        auto r = http_request(port(), "GET", "/ws?token=T", "", c.headers);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
    }
    auto refused = http_request(port(), "GET", "/ws?token=nope", "", good);
    EXPECT_EQ(refused.status, 401);
    // Right upgrade headers are not enough: a bad token still stops the connection.
    qs_test::WsClient bad_token(port(), "/ws?token=nope");
    EXPECT_FALSE(bad_token.connected());
    qs_test::WsClient client(port(), "/ws?token=T");
    ASSERT_TRUE(client.connected()) << client.error();
    // The first message on a new connection is the config message with the frame rate.
    EXPECT_EQ(client.next(), R"({"type":"config","fps":24})");
}

// Text replies are declared UTF-8, so bytes of the request that are not UTF-8
// show as U+FFFD in them (one per maximal invalid sequence).
TEST_F(Routes, TextRepliesAreUtf8WhateverTheRequestHeld) {
    // The UTF-8 encoding of U+FFFD.
    const std::string fffd = "\xef\xbf\xbd";
    struct Case {
        const char* target;
        std::string segment;
    } cases[] = {
        {"/frame/%ff", fffd},
        {"/tree/%FF", fffd},
        {"/frame/a%ff%feb", "a" + fffd + fffd + "b"},
        {"/frame/%e2%82", fffd},
        {"/frame/%c0%af", fffd + fffd},
        {"/frame/%e2%82%ac", "\xe2\x82\xac"},
    };
    // A truncated three-byte sequence (%e2%82) is one maximal invalid sequence and gives one
    // U+FFFD. The overlong pair %c0%af gives two, one per byte. A complete valid sequence is
    // echoed unchanged.
    for (const auto& c : cases) {
        auto r = http_get(port(), std::string(c.target) + "?token=T");
        EXPECT_EQ(r.status, 400) << c.target;
        EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << c.target;
        EXPECT_EQ(r.body, "Invalid URL: Cannot parse `" + c.segment + "` to a `u32`") << c.target;
    }
}

TEST_F(Routes, BrokenRequestsEndTheConnectionOnly) {
    // The server sends a 400 for the unparseable line and closes only this connection; the next
    // request on a fresh connection is served.
    std::string raw = qs_test::raw_exchange(port(), "NOT HTTP AT ALL\r\n\r\n");
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 400")) << raw;
    auto after = http_get(port(), "/");
    EXPECT_EQ(after.status, 200);
}

TEST_F(Routes, KeepAliveServesSeveralRequests) {
    // Two pipelined requests on one connection: the first is served, and the second, with no
    // token, gets 401 on the same connection. Its "Connection: close" makes the server close the
    // connection, so raw_exchange can return.
    std::string two = "GET /app.js HTTP/1.1\r\nHost: x\r\n\r\nGET /ws HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    std::string raw = qs_test::raw_exchange(port(), two);
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 200")) << raw;
    EXPECT_NE(raw.find("HTTP/1.1 401"), std::string::npos) << raw;
}

class PlusToken : public qs_test::ServerTest {
protected:
    qs_test::ServerOptions options() override {
        qs_test::ServerOptions o;
        // A token containing '+' checks how the query string is decoded.
        o.token = "a+b";
        return o;
    }
};

TEST_F(PlusToken, PlusReadsAsSpaceAndMustBeEscaped) {
    // In a query '+' decodes to a space, so a literal "a+b" never matches; %2B, upper or lower
    // case, decodes to '+' and passes the token check, reaching the handshake's 400.
    EXPECT_EQ(http_get(port(), "/ws?token=a+b").status, 401);
    EXPECT_EQ(http_get(port(), "/ws?token=a%2Bb").status, 400);
    EXPECT_EQ(http_get(port(), "/ws?token=a%2bb").status, 400);
}

}  // namespace

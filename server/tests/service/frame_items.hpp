#pragma once
// The frames of a GET /frames reply: its items checked for the exact compact
// form, each PNG decoded from its base64.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qs_test {

inline std::string base64_decode(const std::string& text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        return c == '+' ? 62 : c == '/' ? 63 : -1;
    };
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v = value(c);
        if (v < 0) break;
        acc = acc << 6 | std::uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xff);
        }
    }
    return out;
}

struct FrameItem {
    std::uint32_t n;
    std::string png;
};

// The items of a /frames reply, checked for the exact compact form
// [{"n":N,"png":"BASE64"},...]. Read by hand: a regular expression recurses
// once per character, too deep for the base64 of a large frame.
inline std::vector<FrameItem> frame_items(const std::string& body) {
    std::vector<FrameItem> items;
    EXPECT_TRUE(body.starts_with('[') && body.ends_with(']')) << body.substr(0, 80);
    auto is_base64 = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
               c == '=';
    };
    std::size_t at = 1;
    while (at + 1 < body.size()) {
        if (!items.empty()) {
            EXPECT_EQ(body[at], ',') << "at " << at;
            ++at;
        }
        const std::string open = R"({"n":)";
        if (body.compare(at, open.size(), open) != 0) {
            ADD_FAILURE() << "not an item at " << at << ": " << body.substr(at, 40);
            break;
        }
        at += open.size();
        const std::size_t digits = at;
        while (at < body.size() && body[at] >= '0' && body[at] <= '9') ++at;
        const std::uint32_t n = static_cast<std::uint32_t>(std::stoul(body.substr(digits, at - digits)));
        const std::string png = R"(,"png":")";
        if (body.compare(at, png.size(), png) != 0) {
            ADD_FAILURE() << "no png at " << at;
            break;
        }
        at += png.size();
        const std::size_t begin = at;
        while (at < body.size() && is_base64(body[at])) ++at;
        EXPECT_EQ((at - begin) % 4, 0u);
        items.push_back({n, base64_decode(body.substr(begin, at - begin))});
        if (body.compare(at, 2, "\"}") != 0) {
            ADD_FAILURE() << "item " << n << " does not end at " << at;
            break;
        }
        at += 2;
    }
    return items;
}

}  // namespace qs_test

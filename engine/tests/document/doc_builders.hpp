/*
 * Builds JSON animation documents as plain strings for the parser tests, and wraps
 * engine::parse_animation so results compare as strings. Members holds an ordered list of key and
 * raw JSON value pairs; with, without and plus return edited copies, and json() serialises them
 * compactly in that order without any escaping, so keys and values must already be valid JSON
 * text. The node helpers return a minimal record for one kind, built from shared blocks such as
 * kStyle. scene() wraps a header and nodes in the object form {"scene":..., "nodes":[...]}.
 * at_marker turns a text with a '|' marker into the text without it and the positioned message the
 * parser should report there.
 */
#pragma once
// Small builders of animation documents for the document tests.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "engine/animdef.hpp"

namespace doc_test {

// Members of one JSON object, values as raw JSON text, kept in order.
struct Members {
    // Order is kept and duplicate keys are allowed, so the duplicate-field cases can be written.
    std::vector<std::pair<std::string, std::string>> items;

    Members() = default;
    // Lets a brace list of {"key", "json"} pairs build a Members directly.
    Members(std::initializer_list<std::pair<std::string, std::string>> init) : items(init) {}

    // Replaces the member's value in place, or appends it.
    Members with(const std::string& key, const std::string& value) const {
        // Works on a copy, so shared constants such as kHeader stay unchanged.
        Members m = *this;
        // Only the first member with the key is replaced, because the loop returns at once; later
        // duplicates keep their values.
        for (auto& [k, v] : m.items)
            if (k == key) {
                v = value;
                return m;
            }
        // With no member of that key, the new one goes at the end, after every existing member.
        m.items.emplace_back(key, value);
        return m;
    }
    // Drops every member with the key, duplicates included, keeping the others in order.
    Members without(const std::string& key) const {
        Members m;
        for (const auto& [k, v] : items)
            if (k != key) m.items.emplace_back(k, v);
        return m;
    }
    // Appends even when the key is present (for duplicates).
    Members plus(const std::string& key, const std::string& value) const {
        Members m = *this;
        m.items.emplace_back(key, value);
        return m;
    }
    // Compact output with no spaces: {{"a","1"},{"b","\"x\""}} becomes {"a":1,"b":"x"}.
    std::string json() const {
        std::string out = "{";
        for (std::size_t i = 0; i < items.size(); ++i) {
            // A comma goes before every member but the first, so an empty Members gives "{}".
            if (i) out += ",";
            out += "\"" + items[i].first + "\":" + items[i].second;
        }
        return out + "}";
    }
};

// The four style members shared by drawable nodes: red fill, null stroke colour, zero stroke
// width, full alpha.
inline const Members kStyle = {
    {"fill_color", "\"red\""}, {"stroke_color", "null"}, {"stroke_width", "0"}, {"alpha", "1"}};

// a is taken by value, so the caller's copy is untouched; b's members follow a's and duplicate
// keys are kept.
inline Members merge(Members a, const Members& b) {
    for (const auto& item : b.items) a.items.push_back(item);
    return a;
}

// A minimal rect: id, kind, position, a 10 by 10 size and z level, followed by the style members.
inline Members rect(int id) {
    return merge({{"id", std::to_string(id)}, {"kind", "\"rect\""}, {"x", "0"}, {"y", "0"}, {"width", "10"},
                  {"height", "10"}, {"z_level", "0"}},
                 kStyle);
}

// Every member a group needs, with a centred layout; children is raw JSON and defaults to an empty
// list.
inline Members group(int id, const std::string& children = "[]") {
    return {{"id", std::to_string(id)}, {"kind", "\"group\""}, {"x", "0"},       {"y", "0"},
            {"width", "10"},            {"height", "10"},      {"alpha", "1"},   {"rotation", "0"},
            {"pivot_x", "0.5"},         {"pivot_y", "0.5"},    {"scale_x", "1"}, {"scale_y", "1"},
            {"z_level", "0"},           {"clip_x", "0"},       {"clip_y", "0"},  {"clip_w", "1"},
            {"clip_h", "1"},            {"layout", "{\"kind\":\"center\"}"},     {"children", children}};
}

// Font members first, then the shared style, the same order as the text style record.
inline Members text_style() {
    return merge({{"font", "\"Sans\""}, {"font_size", "12"}, {"font_weight", "400"}, {"italic", "false"}}, kStyle);
}

// A text node: id, kind, position and z level, followed by the full text style.
inline Members text(int id) {
    return merge({{"id", std::to_string(id)}, {"kind", "\"text\""}, {"x", "0"}, {"y", "0"}, {"z_level", "0"}},
                 text_style());
}

// value is raw JSON, so a plain string must come with its quotes, as in the default "\"hi\"".
inline Members span(int id, const std::string& value = "\"hi\"") {
    return merge({{"id", std::to_string(id)}, {"kind", "\"t_span\""}, {"text", value}}, text_style());
}

// A valid header with no children member, so with("children", ...) appends one.
inline const Members kHeader = {
    {"frames", "10"}, {"fill_color", "\"#000000\""}, {"width", "100"}, {"height", "50"}};

// One scene document in object form.
inline std::string scene(const Members& header, const std::vector<Members>& nodes, const std::string& extra = "") {
    // Each node is serialised in order, separated by commas.
    std::string out = "{\"scene\":" + header.json() + ",\"nodes\":[";
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (i) out += ",";
        out += nodes[i].json();
    }
    // extra goes after the nodes array and before the closing brace, so it must begin with a
    // comma, as in ",\"info\":{}".
    out += "]" + extra + "}";
    return out;
}

// Same document with the standard header.
inline std::string scene(const std::vector<Members>& nodes) { return scene(kHeader, nodes); }

// ids is raw JSON text such as "[1,2]".
inline Members roots(const std::string& ids) { return kHeader.with("children", ids); }

// The text with the marker '|' removed, and the message expected at the
// marker: "{message} at line {} column {}", the column counting the bytes
// of the marker's line before it.
inline std::pair<std::string, std::string> at_marker(const std::string& marked, const std::string& message) {
    // Only the first '|' is the marker; any later one stays in the text.
    std::size_t pos = marked.find('|');
    EXPECT_NE(pos, std::string::npos) << "no marker in " << marked;
    std::string text = marked;
    text.erase(pos, 1);
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i < pos; ++i) {
        if (marked[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    // The suffix is appended to the caller's message, so a message must not carry its own
    // position.
    return {text, message + " at line " + std::to_string(line) + " column " + std::to_string(column)};
}

// The error of parse_animation, or "ok".
inline std::string error_of(const std::string& text) {
    // Success maps to "ok", so one string comparison covers both outcomes.
    auto r = engine::parse_animation(text);
    return r ? std::string("ok") : r.error();
}

// Parses a document that must be valid.
inline engine::AnimationDef parse_ok(const std::string& text) {
    auto r = engine::parse_animation(text);
    // Failing here marks the test failed but does not stop it; the first 400 characters of the
    // document go into the report.
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error()) << "\n" << text.substr(0, 400);
    // After a failure the test still needs a definition, so an empty scene in the standard header
    // is parsed in its place.
    if (!r) return engine::parse_animation(scene({})).value();
    return std::move(*r);
}

}  // namespace doc_test

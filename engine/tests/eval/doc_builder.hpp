/*
 * Builds animation documents as JSON text for tests by plain string concatenation. Each node
 * builder starts from a map of neutral defaults, applies the test's overrides by key through
 * merged(), and then node() adds id and kind before object() serialises the map. scene() wraps the
 * node texts with a header and a list of root ids, and parse() turns the result into an
 * AnimationDef. Every value is inserted verbatim, so string values need quoted(), while numbers,
 * null, arrays and call objects pass through as written. temp_file() writes fixture files into a
 * per-process directory.
 */
#pragma once
// Small builders for animation documents in tests: every node kind with
// neutral defaults that a test overrides member by member (values are raw
// JSON texts).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <unistd.h>
#include <string>
#include <utility>
#include <vector>

#include "engine/animdef.hpp"

namespace evaltest {

using Members = std::map<std::string, std::string>;

// Keys come out in std::map's sorted order, and no escaping is done, so every value must already
// be valid JSON text. The out.size() > 1 test is how the first member is detected, since out
// starts as "{". For example, {{"b","\"x\""},{"a","1"}} gives {"a":1,"b":"x"}.
inline std::string object(const Members& members) {
    std::string out = "{";
    for (const auto& [k, v] : members) {
        if (out.size() > 1) out += ',';
        out += '"' + k + "\":" + v;
    }
    return out + '}';
}

// Takes base by value. An override replaces an existing key or adds a new one, and when a key
// appears twice among the overrides, the later one wins.
inline Members merged(Members base, std::initializer_list<std::pair<const std::string, std::string>> overrides) {
    for (const auto& [k, v] : overrides) base[k] = v;
    return base;
}

// ids({2,3}) gives "[2,3]" and an empty list gives "[]", the form that the children members and
// scene roots expect.
inline std::string ids(std::initializer_list<int> list) {
    std::string out = "[";
    for (int id : list) {
        if (out.size() > 1) out += ',';
        out += std::to_string(id);
    }
    return out + ']';
}

// Wraps s in quotes as is, so s must not contain quotes or backslashes.
inline std::string quoted(const std::string& s) { return '"' + s + '"'; }

using Overrides = std::initializer_list<std::pair<const std::string, std::string>>;

inline Members style_defaults() {
    return {{"fill_color", "\"red\""}, {"stroke_color", "null"}, {"stroke_width", "0"}, {"alpha", "1"}};
}

inline Members text_style_defaults() {
    Members m = style_defaults();
    m["fill_color"] = "\"black\"";
    m["font"] = "\"Quill Fixture\"";
    m["font_size"] = "20";
    m["font_weight"] = "400";
    m["italic"] = "false";
    return m;
}

// id and kind are written after the overrides have been merged, so they always replace any
// override for those keys.
inline std::string node(int id, const std::string& kind, Members members) {
    members["id"] = std::to_string(id);
    members["kind"] = quoted(kind);
    return object(members);
}

// insert() does not overwrite existing keys, but these geometry keys are not among the style
// defaults. Overrides are applied afterwards, so they can replace any key.
inline std::string rect(int id, Overrides o = {}) {
    Members m = style_defaults();
    m.insert({{"x", "0"}, {"y", "0"}, {"width", "10"}, {"height", "10"}, {"z_level", "0"}});
    return node(id, "rect", merged(m, o));
}

inline std::string ellipse(int id, Overrides o = {}) {
    Members m = style_defaults();
    m.insert({{"x", "0"}, {"y", "0"}, {"width", "10"}, {"height", "10"}, {"z_level", "0"}});
    return node(id, "ellipse", merged(m, o));
}

// children is raw JSON array text, usually built with ids(). The default layout is a centre
// layout.
inline std::string group(int id, const std::string& children, Overrides o = {}) {
    Members m{{"x", "0"},       {"y", "0"},       {"width", "100"},  {"height", "100"}, {"alpha", "1"},
              {"rotation", "0"}, {"pivot_x", "0"}, {"pivot_y", "0"},  {"scale_x", "1"},  {"scale_y", "1"},
              {"z_level", "0"},  {"clip_x", "0"},  {"clip_y", "0"},   {"clip_w", "1"},   {"clip_h", "1"},
              {"layout", "{\"kind\":\"center\"}"}, {"children", children}};
    return node(id, "group", merged(m, o));
}

// std::to_string prints six decimals, so row(4, 0.5) gives "gap":4.000000,"align":0.500000.
inline std::string row(double gap, double align) {
    return "{\"kind\":\"row\",\"gap\":" + std::to_string(gap) + ",\"align\":" + std::to_string(align) + "}";
}
inline std::string column(double gap, double align) {
    return "{\"kind\":\"column\",\"gap\":" + std::to_string(gap) + ",\"align\":" + std::to_string(align) + "}";
}

inline std::string path(int id, const std::string& children, Overrides o = {}) {
    Members m = style_defaults();
    m.insert({{"z_level", "0"}, {"crop_start", "0"}, {"crop_end", "1"}, {"children", children}});
    return node(id, "path", merged(m, o));
}

// x and y are raw JSON texts, so a test can pass an expression such as a call1() object instead of
// a number.
inline std::string move_to(int id, const std::string& x, const std::string& y) {
    return node(id, "move", {{"x", x}, {"y", y}});
}
inline std::string line_to(int id, const std::string& x, const std::string& y) {
    return node(id, "line", {{"x", x}, {"y", y}});
}
// All six coordinates go through std::to_string, so they can only be literal numbers.
inline std::string cubic_to(int id, double x, double y, double c1x, double c1y, double c2x, double c2y) {
    auto s = [](double v) { return std::to_string(v); };
    return node(id, "cubic",
                {{"x", s(x)}, {"y", s(y)}, {"c1_x", s(c1x)}, {"c1_y", s(c1y)}, {"c2_x", s(c2x)}, {"c2_y", s(c2y)}});
}
inline std::string close_path(int id) { return node(id, "close", {}); }

// A text node gets x and y but no width or height. Its children are t_span or t_group ids.
inline std::string text(int id, const std::string& children, Overrides o = {}) {
    Members m = text_style_defaults();
    m.insert({{"x", "0"}, {"y", "0"}, {"z_level", "0"}, {"children", children}});
    return node(id, "text", merged(m, o));
}
// text_value is quoted without escaping.
inline std::string t_span(int id, const std::string& text_value, Overrides o = {}) {
    Members m = text_style_defaults();
    m["text"] = quoted(text_value);
    return node(id, "t_span", merged(m, o));
}
inline std::string t_group(int id, const std::string& children, Overrides o = {}) {
    Members m = text_style_defaults();
    m["children"] = children;
    return node(id, "t_group", merged(m, o));
}

inline std::string image(int id, const std::string& file, const std::string& children, Overrides o = {}) {
    Members m{{"x", "0"},       {"y", "0"},     {"width", "100"}, {"height", "100"},
              {"z_level", "0"}, {"alpha", "1"}, {"path", quoted(file)}, {"keep_aspect", "true"},
              {"children", children}};
    return node(id, "image", merged(m, o));
}
inline std::string layer(int id, const std::string& name, Overrides o = {}) {
    Members m{{"x", "0"}, {"y", "0"}, {"width", "10"}, {"height", "10"}, {"z_level", "0"}, {"alpha", "1"},
              {"layer_name", quoted(name)}};
    return node(id, "layer", merged(m, o));
}

// Member texts that add start and end frames to a node.
inline std::string with_frames(std::string node_json, int start, int end = -1) {
    // Drops the closing brace of the object text, so node_json must end in '}' as node() output
    // does. A negative end leaves "end" out. with_frames(rect(1), 50, 60) ends in
    // ...,"start":50,"end":60}.
    node_json.pop_back();
    node_json += ",\"start\":" + std::to_string(start);
    if (end >= 0) node_json += ",\"end\":" + std::to_string(end);
    return node_json + '}';
}

// Header overrides merge into the defaults of 100 frames, a white fill and a 640x360 size. roots
// is raw JSON array text such as "[1,3]".
inline std::string scene(const std::vector<std::string>& nodes, const std::string& roots, Overrides header = {}) {
    Members h{{"frames", "100"}, {"fill_color", "\"white\""}, {"width", "640"}, {"height", "360"},
              {"children", roots}};
    std::string out = "{\"scene\":" + object(merged(h, header)) + ",\"nodes\":[";
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (i) out += ',';
        out += nodes[i];
    }
    return out + "]}";
}

// Keyframes: {"values":[{"frame":f,"value":v,"tr":"L"}, ...]}.
inline std::string keyframes(std::initializer_list<std::string> entries) {
    // Joins the entries with commas. The first flag skips the comma before the first entry.
    std::string out = "{\"values\":[";
    bool first = true;
    for (const std::string& e : entries) {
        if (!first) out += ',';
        first = false;
        out += e;
    }
    return out + "]}";
}
// value is raw JSON, and tr defaults to "L". kf(10, "5") gives {"frame":10,"value":5,"tr":"L"}.
inline std::string kf(int frame, const std::string& value, const std::string& tr = "L") {
    return "{\"frame\":" + std::to_string(frame) + ",\"value\":" + value + ",\"tr\":\"" + tr + "\"}";
}
// A hold entry has an "op" member instead of a value and transition.
inline std::string hold(int frame) { return "{\"frame\":" + std::to_string(frame) + ",\"op\":\"hold\"}"; }

// call1("default_width", 99) gives {"fn":"default_width","node":99}.
inline std::string call1(const std::string& fn, int node_id) {
    return "{\"fn\":\"" + fn + "\",\"node\":" + std::to_string(node_id) + "}";
}
inline std::string call2(const std::string& fn, const std::string& a, const std::string& b) {
    return "{\"fn\":\"" + fn + "\",\"a\":" + a + ",\"b\":" + b + "}";
}

// On a parse error, records a non-fatal failure with the offending JSON and returns an empty scene
// instead, so the test keeps running.
inline engine::AnimationDef parse(const std::string& json) {
    auto def = engine::parse_animation(json);
    if (!def) ADD_FAILURE() << "parse failed: " << def.error() << "\n" << json;
    return def ? std::move(*def) : *engine::parse_animation(scene({}, "[]"));
}

// A file in a fresh per-process temporary directory, removed when the test
// program ends.
inline std::filesystem::path temp_file(const std::string& name, const std::string& content) {
    // A function-local static, so the directory is created on the first call and removed by its
    // destructor at program exit. The process id in the name keeps concurrent test processes
    // apart. The error_code overload keeps removal errors at exit from throwing.
    struct Dir {
        std::filesystem::path path =
            std::filesystem::temp_directory_path() / ("qs-eval-test-" + std::to_string(::getpid()));
        Dir() { std::filesystem::create_directories(path); }
        ~Dir() {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    };
    static const Dir dir;
    std::filesystem::path p = dir.path / name;
    // The temporary stream is closed at the end of this statement, so the content is on disk
    // before the path is returned. Binary mode writes the bytes unchanged.
    std::ofstream(p, std::ios::binary) << content;
    return p;
}

}  // namespace evaltest

// Record helpers: members in any order, duplicates, missing fields, kept
// keys, array forms, tags by name or index, tagged unions and forms tried
// in order, with the positions that the messages end up with.

#include "support/json_reader.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using support::JsonError;
using support::JsonReader;
using support::JsonResult;
using support::JsonStatus;
using support::KeptMembers;
using support::RecordField;
using support::RecordSpec;
using support::TaggedBody;
using support::TagSpec;

// Wraps a JsonError as a failing JsonStatus, so a callback can return an error from any result
// type in one expression.
JsonStatus fail(JsonError e) { return std::unexpected(std::move(e)); }

// Moves a successful result into out and returns success. On failure it forwards the error
// unchanged and leaves out untouched, so the target keeps whatever it held before.
template <class T>
JsonStatus assign(JsonResult<T> v, T& out) {
    if (!v) return fail(std::move(v.error()));
    out = std::move(*v);
    return {};
}

// A small model of a document: scene header with a kept Size, nodes whose
// kind comes from kept members, a tagged layout, and float attributes read
// by trying forms in order.

constexpr std::string_view kUntagged = "data did not match any variant of untagged enum Expr";

// Records which form a float attribute was read in. Only the "const" form sets value; every other
// form leaves it at 0.0.
struct Expr {
    std::string form;  // "const", "call", "anim", "inherited"
    double value = 0.0;
};

// Declared ahead because the call, anim and inherited forms read their nested attributes by
// calling back into read_float_expr.
JsonResult<Expr> read_float_expr(JsonReader& r);

// The position in this list is the variant index the tag callback receives. Index 2 selects the
// node-parameter record, and indexes 0 and 1 select the a/b pair.
constexpr std::string_view kFns[] = {"+", "-", "default_width"};
constexpr TagSpec kCallTag{"internally tagged enum FloatCall", "fn", kFns};
constexpr RecordField kPairFields[] = {{"a"}, {"b"}};
constexpr RecordField kNodeParam[] = {{"node"}};

// Takes the reader by value, so each attempt works on its own replay of the value. Only success or
// failure is returned; the error is dropped so that the next form can be tried.
bool try_call(JsonReader r) {
    auto st = support::read_tagged(r, kCallTag, [&](std::size_t fn, TaggedBody& body) -> JsonStatus {
        // The tag can be given by index as well as by name. For example, {"fn": 2, "node": 7}
        // reads as the default_width variant with node 7.
        if (fn == 2) {
            return body.read_record(RecordSpec{"struct variant FloatCall::DefaultWidth", kNodeParam},
                                    [](std::size_t, JsonReader& v) { return support::status_of(v.read_u32()); });
        }
        // Both a and b are required and each is read recursively. {"fn": "+", "a": 1} therefore
        // fails here, and so does a nested "fn": "*", because "*" is not in kFns.
        return body.read_record(RecordSpec{"struct FloatParamsPair", kPairFields}, [](std::size_t, JsonReader& v) {
            return support::status_of(read_float_expr(v));
        });
    });
    return st.has_value();
}

constexpr RecordField kValuesField[] = {{"values"}};
constexpr RecordField kExprField[] = {{"expr"}};

// The true flag also accepts the record as an array with elements in field order. In [[1, {"expr":
// 2}]], the outer array is the one-field record and its single element is the values sequence.
bool try_anim(JsonReader r) {
    return support::read_record(r, RecordSpec{"struct AnimatedValue", kValuesField, true},
                                [](std::size_t, JsonReader& v) {
                                    // Every element of values is itself a float expression, read
                                    // recursively, so it may take any of the four forms.
                                    return support::read_array(v, "a sequence", [](JsonReader& k) {
                                        return support::status_of(read_float_expr(k));
                                    });
                                })
        .has_value();
}

// Only an object is tried. Any other value returns false without reading the record.
bool try_inherited(JsonReader r) {
    if (r.peek() != support::JsonToken::BeginObject) return false;
    // The expr member nests recursively: {"expr": {"expr": 4}} reads as inherited. A repeated expr
    // makes the record fail.
    return support::read_record(r, RecordSpec{"struct Inherited", kExprField}, [](std::size_t, JsonReader& v) {
               return support::status_of(read_float_expr(v));
           })
        .has_value();
}

// Consumes the value from r once as a captured span, then replays that span for each form. Every
// attempt therefore starts at the value's first token, and the first form that succeeds wins,
// tried in the order number, call, anim, inherited. A syntax error found by capture_value is
// returned before any form runs, so {"expr": [1,]} reports the trailing comma instead of the
// untagged message.
JsonResult<Expr> read_float_expr(JsonReader& r) {
    auto span = r.capture_value();
    if (!span) return std::unexpected(std::move(span.error()));
    {
        // The scoped reader c is dropped right after the numeric attempt. "3" gives const 3.0,
        // while the string "12" is not read as a number.
        JsonReader c = r.replay(*span);
        if (auto v = c.read_f64()) return Expr{"const", *v};
    }
    // Call is tried before anim. {"fn": "+", "a": 1, "b": 2, "values": []} therefore reads as
    // call, because the unknown values member is skipped by the pair record.
    if (try_call(r.replay(*span))) return Expr{"call"};
    // Reached when call fails. {"fn": "+", "a": 1, "values": [1, 2]} lacks b, so call fails, and
    // AnimatedValue skips fn and a and reads values.
    if (try_anim(r.replay(*span))) return Expr{"anim"};
    if (try_inherited(r.replay(*span))) return Expr{"inherited"};
    // The custom error carries no position. The reader that reports it supplies the place, as the
    // expected messages in the tests show.
    return std::unexpected(JsonError::custom(std::string(kUntagged)));
}

// Filled from the scene header's kept members instead of from its own object.
struct Size {
    Expr width, height;
};

constexpr RecordField kSizeFields[] = {{"width"}, {"height"}};

// Reads the Size record from members the header kept, not from a reader. Field 0 goes to width and
// field 1 to height. Because the kept members are only read after the header object ends, a
// repeated width is reported at the object's end, for example column 58.
JsonStatus read_size(const KeptMembers& kept, Size& size) {
    return support::read_record(kept, RecordSpec{"struct Size", kSizeFields},
                                [&](std::size_t f, JsonReader& v) {
                                    return assign(read_float_expr(v), f == 0 ? size.width : size.height);
                                });
}

// Each run starts from a value-initialized Header, so fields absent from the document keep these
// defaults.
struct Header {
    std::optional<std::string> name;
    std::uint32_t frames = 0;
    Expr fill;
    std::vector<std::uint32_t> children, cues;
    Size size;
};

// false marks a field as optional. fill_color and frames are required, which is why "{}" reports
// fill_color first even though frames is also missing.
constexpr RecordField kHeaderFields[] = {
    {"name", false}, {"fill_color"}, {"frames"}, {"children", false}, {"cues", false}};

// Members not named in kHeaderFields go into kept, including unknown ones such as "cue" or
// "extra". Once the object is finished, the last callback reads Size from them. A missing width is
// therefore reported only after every direct field has been satisfied, at the object's end.
JsonStatus read_header(JsonReader& r, Header& h) {
    KeptMembers kept;
    return support::read_record(
        r, RecordSpec{"struct SceneDef", kHeaderFields},
        [&](std::size_t f, JsonReader& v) -> JsonStatus {
            switch (f) {
                case 0: {
                    // A null name is accepted and leaves name unset. Any other non-string value
                    // fails in read_string, for example "expected a string" for 5.
                    auto null = v.read_if_null();
                    if (!null) return fail(std::move(null.error()));
                    if (*null) return {};
                    auto s = v.read_string();
                    if (!s) return fail(std::move(s.error()));
                    // Copied into an owned string, so the header keeps the name after the reader
                    // is gone.
                    h.name = std::string(*s);
                    return {};
                }
                case 1: return assign(read_float_expr(v), h.fill);
                case 2: return assign(v.read_u32(), h.frames);
                // A null list is rejected with "expected a sequence". Each element must fit a u32,
                // so -2 fails at that element.
                case 3: return assign(support::read_u32_array(v), h.children);
                // Index 4, cues, is the only field left for default. The list keeps its order and
                // duplicates, so [30, 10, 10] reads as written.
                default: return assign(support::read_u32_array(v), h.cues);
            }
        },
        [&] { return read_size(kept, h.size); }, &kept);
}

struct Node {
    std::uint32_t id = 0, start = 0;
    // Stays unset when end is absent or null. Only end treats null as absent; start rejects null.
    std::optional<std::uint32_t> end;
    // The index of the node's tag within kKinds: 0 group, 1 rect, 2 close.
    std::size_t kind = 0;
    Expr x, y, z_level;
    std::string layout;
    std::vector<std::uint32_t> children;
};

// The order fixes the numeric tags, so "kind": 1 means rect. Any index of 3 or more is rejected as
// out of range.
constexpr std::string_view kKinds[] = {"group", "rect", "close"};
constexpr TagSpec kKindTag{"internally tagged enum NodeKind", "kind", kKinds};
constexpr std::string_view kLayouts[] = {"center", "column", "row"};
constexpr TagSpec kLayoutTag{"internally tagged enum LayoutNodeKind", "kind", kLayouts};
// Only id is required. The kind tag is not listed here, so it stays among the kept members for
// read_kind.
constexpr RecordField kNodeFields[] = {{"id"}, {"start", false}, {"end", false}};
constexpr RecordField kGroupFields[] = {{"layout"}, {"children", false}};
constexpr RecordField kRectFields[] = {{"z_level"}};
constexpr RecordField kPositionFields[] = {{"x"}, {"y"}};
constexpr RecordField kGapAlign[] = {{"gap"}, {"align"}};

// The tag may come from a "kind" member of an object, or from the first element of an array whose
// remaining elements follow the field order. Both {"kind": "row", ...} and [2, 1, 1] read as row,
// while a plain string such as "row" is rejected.
JsonStatus read_layout(JsonReader& r, std::string& out) {
    return support::read_tagged(r, kLayoutTag, [&](std::size_t v, TaggedBody& body) -> JsonStatus {
        // The layout name is set from the tag index before the variant body is read.
        out = kLayouts[v];
        // For example, {"kind": "center", "gap": 1} is accepted, but ["center", 1] fails with
        // invalid length 1, expected 0 elements.
        if (v == 0) return {};  // members or elements left over are judged by read_tagged
        // The name appears in length errors. ["row", 4] gives "invalid length 1, expected struct
        // variant Layout::Row with 2 elements".
        std::string expected = v == 1 ? "struct variant Layout::Column" : "struct variant Layout::Row";
        // gap and align are both required float expressions. {"kind": "row", "gap": 1} fails as
        // missing align.
        return body.read_record(RecordSpec{expected, kGapAlign}, [](std::size_t, JsonReader& value) {
            return support::status_of(read_float_expr(value));
        });
    });
}

// Reads x and y from the members that the variant record kept. A nonzero field index selects y.
JsonStatus read_position(const KeptMembers& kept, Node& n) {
    return support::read_record(kept, RecordSpec{"struct Position", kPositionFields},
                                [&](std::size_t f, JsonReader& v) { return assign(read_float_expr(v), f ? n.y : n.x); });
}

// Runs after the node object has ended, on everything the node kept. take_tag removes "kind" from
// kept, and the rest is read as the variant's record. That record keeps its own unknown members in
// shared, and Position reads x and y from those. Every error on this path is therefore placed at
// the node's end.
JsonStatus read_kind(KeptMembers& kept, Node& n) {
    auto kind = support::take_tag(kept, kKindTag);
    if (!kind) return fail(std::move(kind.error()));
    n.kind = *kind;
    KeptMembers shared;
    // A kind of 2 (close) reads nothing more, so leftover members such as "x": "anything" are
    // never checked.
    switch (n.kind) {
        case 0:
            // Group requires layout. A duplicate layout member is found here, when the kept
            // members are read.
            return support::read_record(
                kept, RecordSpec{"struct Group", kGroupFields},
                [&](std::size_t f, JsonReader& v) {
                    return f == 0 ? read_layout(v, n.layout) : assign(support::read_u32_array(v), n.children);
                },
                [&] { return read_position(shared, n); }, &shared);
        // Rect requires z_level plus x and y from shared. Members it does not name, such as layout
        // or children, are left unread, so children stays empty.
        case 1:
            return support::read_record(
                kept, RecordSpec{"struct Rect", kRectFields},
                [&](std::size_t, JsonReader& v) { return assign(read_float_expr(v), n.z_level); },
                [&] { return read_position(shared, n); }, &shared);
        default: return {};
    }
}

// id and the optional start and end are read directly. Everything else, including the kind tag, is
// kept for read_kind, which the last callback runs once the object closes.
JsonStatus read_node(JsonReader& r, Node& n) {
    KeptMembers kept;
    return support::read_record(
        r, RecordSpec{"struct Node", kNodeFields},
        [&](std::size_t f, JsonReader& v) -> JsonStatus {
            if (f == 0) return assign(v.read_u32(), n.id);
            if (f == 1) return assign(v.read_u32(), n.start);
            // Indexes 0 and 1 have already returned, so this branch handles end.
            auto null = v.read_if_null();
            if (!null) return fail(std::move(null.error()));
            if (*null) return {};
            std::uint32_t e = 0;
            // Read into a local first, so end is only set once a valid u32 has been read.
            if (auto st = assign(v.read_u32(), e); !st) return st;
            n.end = e;
            return {};
        },
        [&] { return read_kind(kept, n); }, &kept);
}

struct Document {
    Header header;
    std::vector<Node> nodes;
    // The text "null" stands in when info is absent; otherwise the member's exact source text is
    // stored.
    std::string info = "null";
};

constexpr RecordField kDocFields[] = {{"scene"}, {"nodes"}, {"info", false}};

// The true flag also accepts the array form [scene, nodes, info]. info is optional there, so two
// elements are enough and three are the most allowed.
JsonStatus read_document(JsonReader& r, Document& d) {
    return support::read_record(r, RecordSpec{"struct RawAnimationDef", kDocFields, true},
                                [&](std::size_t f, JsonReader& v) -> JsonStatus {
                                    if (f == 0) return read_header(v, d.header);
                                    if (f == 1)
                                        return support::read_array(v, "a sequence", [&](JsonReader& e) {
                                            d.nodes.emplace_back();
                                            return read_node(e, d.nodes.back());
                                        });
                                    // info is kept as raw source text, with its spacing intact:
                                    // {"k": [1, 2]} is stored exactly as written.
                                    auto span = v.capture_value();
                                    if (!span) return fail(std::move(span.error()));
                                    d.info = std::string(v.text(*span));
                                    return {};
                                });
}

// Reads into a fresh value-initialized T, so nothing from an earlier call leaks in. The value is
// copied to out even when reading failed.
template <class T, class F>
std::string run(std::string_view doc, F read, T* out = nullptr) {
    JsonReader r(doc);
    T value{};
    auto st = read(r, value);
    // finish runs only after a successful read, which rejects trailing content and lets the first
    // error win.
    if (st) st = r.finish();
    if (out) *out = value;
    // Renders a failure with its place, as "message at line L column C".
    return st ? "ok" : r.error_text(st.error());
}

std::string header(std::string_view doc, Header* out = nullptr) { return run<Header>(doc, read_header, out); }
std::string node(std::string_view doc, Node* out = nullptr) { return run<Node>(doc, read_node, out); }
std::string document(std::string_view doc, Document* out = nullptr) {
    return run<Document>(doc, read_document, out);
}

// "cue" and "extra" are unknown members. Both are kept and then ignored by the Size record, even
// the nested "extra" value.
TEST(Records, MembersInAnyOrderWithUnknownOnesSkipped) {
    Header h;
    EXPECT_EQ(header(R"({"cue": [1], "height": 2, "frames": 24, "width": {"expr": 1}, "extra": {"deep": [null]},
                        "fill_color": 5, "cues": [30, 10, 10], "name": "intro"})",
                     &h),
              "ok");
    EXPECT_EQ(h.frames, 24u);
    EXPECT_EQ(h.name, "intro");
    EXPECT_EQ(h.cues, (std::vector<std::uint32_t>{30, 10, 10}));
    // width {"expr": 1} fails as a number and as a call, then reads as inherited. height 2 reads
    // as the constant 2.0.
    EXPECT_EQ(h.size.width.form, "inherited");
    EXPECT_EQ(h.size.height.value, 2.0);
    EXPECT_TRUE(h.children.empty());
    // The second run rebuilds h from scratch, so the earlier name "intro" does not survive a null
    // name.
    EXPECT_EQ(header(R"({"name": null, "frames": 1, "fill_color": 0, "width": 1, "height": 1})", &h), "ok");
    EXPECT_FALSE(h.name);
}

struct Case {
    std::string doc;
    std::string expected;
};

class HeaderErrors : public testing::TestWithParam<Case> {};
TEST_P(HeaderErrors, Message) { EXPECT_EQ(header(GetParam().doc), GetParam().expected) << GetParam().doc; }

// Columns count the characters consumed: "{}" fails at column 2, after the closing brace, and a
// sequence at the top fails at column 0, before anything is read.
INSTANTIATE_TEST_SUITE_P(
    Records, HeaderErrors,
    testing::Values(
        // Missing fields: direct ones in declared order, then those of the kept record.
        Case{"{}", "missing field `fill_color` at line 1 column 2"},
        Case{R"({"frames": 1})", "missing field `fill_color` at line 1 column 13"},
        Case{R"({"fill_color": 1, "frames": 1 })", "missing field `width` at line 1 column 31"},
        Case{R"({"fill_color": 1, "frames": 1, "width": 1})", "missing field `height` at line 1 column 42"},
        // A repeated direct field fails at once, placed after its key.
        Case{R"({"frames":1,"frames":2})", "duplicate field `frames` at line 1 column 20"},
        // A repeated kept key is found by the record that reads it, at the end.
        Case{R"({"fill_color":1,"frames":1,"width":1,"width":2,"height":1})",
             "duplicate field `width` at line 1 column 58"},
        Case{R"({"frames": 24.0})", "invalid type: floating point `24.0`, expected u32 at line 1 column 15"},
        Case{R"({"frames": -1})", "invalid value: integer `-1`, expected u32 at line 1 column 13"},
        Case{R"({"name": 5})", "invalid type: integer `5`, expected a string at line 1 column 10"},
        Case{R"({"children": null})", "invalid type: null, expected a sequence at line 1 column 17"},
        Case{R"({"children": [1, -2]})", "invalid value: integer `-2`, expected u32 at line 1 column 19"},
        Case{R"({"cues": [1, 1.5]})", "invalid type: floating point `1.5`, expected u32 at line 1 column 16"},
        // An attribute that reads in no form: placed where the record gives up.
        Case{R"({"fill_color": "5", "frames": 1})", "data did not match any variant of untagged enum Expr at line 1 column 18"},
        Case{R"({"frames": 1, "fill_color": true })",
             "data did not match any variant of untagged enum Expr at line 1 column 34"},
        Case{"{\"fill_color\":1,\"frames\":1,\"height\":1,\n  \"width\": \"w\"\n}",
             "data did not match any variant of untagged enum Expr at line 3 column 1"},
        // Syntax errors inside kept or skipped values keep their own place.
        Case{R"({"width": [1,]})", "trailing comma at line 1 column 14"},
        Case{R"({"unknown": {"a" 1}})", "expected `:` at line 1 column 18"},
        Case{"[1]", "invalid type: sequence, expected struct SceneDef at line 1 column 0"},
        Case{"\"s\"", "invalid type: string \"s\", expected struct SceneDef at line 1 column 3"},
        Case{"", "EOF while parsing a value at line 1 column 0"},
        Case{R"({"frames": 1,})", "trailing comma at line 1 column 14"}));

class NodeErrors : public testing::TestWithParam<Case> {};
TEST_P(NodeErrors, Message) { EXPECT_EQ(node(GetParam().doc), GetParam().expected) << GetParam().doc; }

INSTANTIATE_TEST_SUITE_P(
    Records, NodeErrors,
    testing::Values(
        Case{"{}", "missing field `id` at line 1 column 2"},
        Case{R"({"id":1})", "missing field `kind` at line 1 column 8"},
        Case{R"({"id":1,"kind":"Rect"})",
             "unknown variant `Rect`, expected one of `group`, `rect`, `close` at line 1 column 22"},
        Case{R"({"id":1,"kind":3})", "invalid value: integer `3`, expected variant index 0 <= i < 3 at line 1 column 17"},
        Case{R"({"id":1,"kind":-1})", "invalid type: integer `-1`, expected variant identifier at line 1 column 18"},
        Case{R"({"id":1,"kind":1.5})",
             "invalid type: floating point `1.5`, expected variant identifier at line 1 column 19"},
        Case{R"({"id":1,"kind":null})", "invalid type: null, expected variant identifier at line 1 column 20"},
        Case{R"({"id":1,"kind":["rect"]})", "invalid type: sequence, expected variant identifier at line 1 column 24"},
        Case{R"({"id":1,"kind":"close","kind":"rect"})", "duplicate field `kind` at line 1 column 37"},
        // The first tag is judged before a second one is noticed.
        Case{R"({"id":1,"kind":"x","kind":"rect"})",
             "unknown variant `x`, expected one of `group`, `rect`, `close` at line 1 column 33"},
        Case{R"({"id":1,"kind":"rect","x":1,"x":2,"y":1})", "missing field `z_level` at line 1 column 40"},
        Case{R"({"id":1,"kind":"rect","x":1,"x":2,"y":1,"z_level":0})", "duplicate field `x` at line 1 column 52"},
        Case{R"({"id":1,"kind":"rect","z_level":0,"z_level":0})", "duplicate field `z_level` at line 1 column 46"},
        Case{R"({"id":1,"kind":"rect","z_level":0,"y":1})", "missing field `x` at line 1 column 40"},
        Case{R"({"id":1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 9"},
        Case{R"({"id":1,"start":null})", "invalid type: null, expected u32 at line 1 column 20"},
        Case{R"({"id":1,"id":2})", "duplicate field `id` at line 1 column 12"},
        Case{"[1]", "invalid type: sequence, expected struct Node at line 1 column 0"},
        // Layouts, read from kept members: every error lands at the node's end.
        Case{R"({"id":1,"kind":"group","layout":{"kind":"row","gap":1}})", "missing field `align` at line 1 column 55"},
        Case{R"({"id":1,"kind":"group","layout":["row",4]})",
             "invalid length 1, expected struct variant Layout::Row with 2 elements at line 1 column 42"},
        Case{R"({"id":1,"kind":"group","layout":["row",4,0.5,1]})",
             "invalid length 3, expected 2 elements in sequence at line 1 column 48"},
        Case{R"({"id":1,"kind":"group","layout":["center",1]})",
             "invalid length 1, expected 0 elements in sequence at line 1 column 45"},
        Case{R"({"id":1,"kind":"group","layout":"row"})",
             "invalid type: string \"row\", expected internally tagged enum LayoutNodeKind at line 1 column 38"},
        Case{R"({"id":1,"kind":"group","layout":[]})", "missing field `kind` at line 1 column 35"},
        Case{R"({"id":1,"kind":"group","layout":{"gap":1}})", "missing field `kind` at line 1 column 42"},
        Case{R"({"id":1,"kind":"group","layout":{"kind":"row","kind":"row"}})",
             "duplicate field `kind` at line 1 column 60"},
        Case{R"({"id":1,"kind":"group","layout":["column",4,0.5],"x":1})", "missing field `y` at line 1 column 55"},
        Case{R"({"id":1,"kind":"group","x":1,"y":1})", "missing field `layout` at line 1 column 35"},
        Case{R"({"id":1,"kind":"group","layout":[2,1,1],"layout":[0]})", "duplicate field `layout` at line 1 column 53"},
        Case{R"({"id":1,"kind":"group","layout":[0],"x":1,"y":1,"children":null})",
             "invalid type: null, expected a sequence at line 1 column 64"}));

TEST(Records, NodeKindsByNameOrIndexAndLeftoverMembers) {
    Node n;
    EXPECT_EQ(node(R"({"kind":"rect","z_level":0,"x":1,"y":2,"id":3,"layout":"ignored","children":[9]})", &n), "ok");
    EXPECT_EQ(n.kind, 1u);
    EXPECT_EQ(n.id, 3u);
    EXPECT_EQ(n.y.value, 2.0);
    EXPECT_TRUE(n.children.empty());
    EXPECT_EQ(node(R"({"id":1,"kind":1,"z_level":0,"x":1,"y":1})", &n), "ok");
    EXPECT_EQ(n.kind, 1u);
    EXPECT_EQ(node(R"({"id":1,"kind":"close","x":"anything","foo":{}})", &n), "ok");
    EXPECT_EQ(n.kind, 2u);
    EXPECT_EQ(node(R"({"id":1,"end":null,"k\u0069nd":"close"})", &n), "ok");
    EXPECT_FALSE(n.end);
    EXPECT_EQ(node(R"({"id":1,"start":5,"end":3,"kind":"close"})", &n), "ok");
    EXPECT_EQ(n.start, 5u);
    EXPECT_EQ(n.end, 3u);
}

// In the object form, the layout's members may come in any order and unknown ones such as "x" are
// skipped. In the array form, the tag may be given by index.
TEST(Records, LayoutsAsObjectsOrArrays) {
    Node n;
    EXPECT_EQ(node(R"({"id":1,"kind":0,"layout":["column",4,0.5],"x":1,"y":1,"children":[2,3]})", &n), "ok");
    EXPECT_EQ(n.layout, "column");
    EXPECT_EQ(n.children, (std::vector<std::uint32_t>{2, 3}));
    EXPECT_EQ(node(R"({"id":1,"kind":0,"layout":{"gap":8,"kind":"row","align":0.5,"x":1},"x":1,"y":1})", &n), "ok");
    EXPECT_EQ(n.layout, "row");
    EXPECT_EQ(node(R"({"id":1,"kind":0,"layout":{"kind":"center","gap":1},"x":1,"y":1})", &n), "ok");
    EXPECT_EQ(n.layout, "center");
    EXPECT_EQ(node(R"({"id":1,"kind":0,"layout":[2,1,1],"x":1,"y":1})", &n), "ok");
    EXPECT_EQ(n.layout, "row");
}

// The reader is never finished here, so only read_float_expr's own result decides the outcome.
TEST(Records, FormsAreTriedInOrderFromTheWholeValue) {
    auto form = [](std::string_view doc) {
        JsonReader r(doc);
        auto e = read_float_expr(r);
        return e ? e->form : r.error_text(e.error());
    };
    EXPECT_EQ(form("3"), "const");
    // The inner "*" is not in kFns, so the nested b fails. That sinks the outer call, and no other
    // form fits.
    EXPECT_EQ(form(R"({"fn": "+", "a": 1, "b": {"fn": "*", "a": 2, "b": 3}})"), std::string(kUntagged));
    EXPECT_EQ(form(R"({"fn": "+", "a": 1, "b": {"fn": "-", "a": 2, "b": 3}})"), "call");
    EXPECT_EQ(form(R"({"fn": 2, "node": 7})"), "call");
    EXPECT_EQ(form(R"(["default_width", 7])"), "call");
    // The third element is one more than the default_width record accepts, so call fails. Array
    // input does not fit the object-only inherited form.
    EXPECT_EQ(form(R"(["default_width", 7, 8])"), std::string(kUntagged));
    EXPECT_EQ(form(R"({"fn": "+", "a": 1})"), std::string(kUntagged));
    EXPECT_EQ(form(R"({"fn": "+", "a": 1, "b": 2, "values": []})"), "call");
    EXPECT_EQ(form(R"({"fn": "+", "a": 1, "values": [1, 2]})"), "anim");
    EXPECT_EQ(form(R"([[1, {"expr": 2}]])"), "anim");
    // The repeated values member fails anim, and inherited then finds no expr member.
    EXPECT_EQ(form(R"({"values": [], "values": []})"), std::string(kUntagged));
    EXPECT_EQ(form(R"({"expr": {"expr": 4}})"), "inherited");
    EXPECT_EQ(form(R"({"expr": 1, "expr": 2})"), std::string(kUntagged));
    EXPECT_EQ(form("\"12\""), std::string(kUntagged));
    // A syntax error is never swallowed by a failing form.
    EXPECT_EQ(form(R"({"expr": [1,]})"), "trailing comma at line 1 column 13");
}

TEST(Records, ArrayFormOfARecord) {
    Document d;
    const std::string h = R"({"frames":1,"fill_color":0,"width":1,"height":1})";
    EXPECT_EQ(document("[" + h + ", []]", &d), "ok");
    EXPECT_EQ(d.info, "null");
    EXPECT_EQ(document("[" + h + ", [], {\"k\": [1, 2]}]", &d), "ok");
    EXPECT_EQ(d.info, "{\"k\": [1, 2]}");
    EXPECT_EQ(document("[]"), "invalid length 0, expected struct RawAnimationDef with 3 elements at line 1 column 2");
    // "[" + h + "]" is h.size() + 2 characters long. The length error is placed after the closing
    // bracket.
    EXPECT_EQ(document("[" + h + "]"), "invalid length 1, expected struct RawAnimationDef with 3 elements at line 1 column " +
                                           std::to_string(h.size() + 2));
    // "[" + h + ", [], null," takes h.size() + 12 characters and " 4" adds two more. The error is
    // placed after the surplus element, at h.size() + 14.
    EXPECT_EQ(document("[" + h + ", [], null, 4]"), "trailing characters at line 1 column " + std::to_string(h.size() + 14));
    EXPECT_EQ(document("[" + h + ", [], null,]"), "trailing comma at line 1 column " + std::to_string(h.size() + 13));
    EXPECT_EQ(document("{\"nodes\": [], \"scene\": " + h + "}", &d), "ok");
    EXPECT_EQ(document(R"({"nodes": []})"), "missing field `scene` at line 1 column 13");
    // {"nodes": {}} fails at column 10, just after reading the opening brace of a map where a
    // sequence is expected.
    EXPECT_EQ(document(R"({"nodes": {}})"), "invalid type: map, expected a sequence at line 1 column 10");
    EXPECT_EQ(document(R"({"scene": [1], "nodes": []})"),
              "invalid type: sequence, expected struct SceneDef at line 1 column 10");
    // A node error inside the node list lands at the end of that node.
    EXPECT_EQ(document("{\"scene\": " + h + ",\n \"nodes\": [{\"id\": 1, \"kind\": \"bogus\"}, 2]}"),
              "unknown variant `bogus`, expected one of `group`, `rect`, `close` at line 2 column 37");
}

// Only frame is required, so [0] is enough. Errors here are rendered with text(doc) and carry no
// position suffix.
TEST(Records, ArrayFormFromReplayCountsExtraElements) {
    constexpr RecordField fields[] = {{"frame"}, {"value", false}, {"tr", false}, {"op", false}};
    auto keyframe = [&](std::string_view doc) {
        JsonReader outer(doc);
        auto span = outer.capture_value();
        EXPECT_TRUE(span);
        JsonReader r = outer.replay(*span);
        auto st = support::read_record(r, RecordSpec{"struct RawKeyFrame", fields, true},
                                       [](std::size_t, JsonReader&) -> JsonStatus { return {}; });
        return st ? std::string("ok") : st.error().text(doc);
    };
    EXPECT_EQ(keyframe("[0]"), "ok");
    EXPECT_EQ(keyframe("[0, 1, \"L\", null]"), "ok");
    EXPECT_EQ(keyframe("[]"), "invalid length 0, expected struct RawKeyFrame with 4 elements");
    // The message reports all six elements given, not just the first one beyond the four fields.
    EXPECT_EQ(keyframe("[0, 1, 2, 3, 4, 5]"), "invalid length 6, expected 4 elements in sequence");
}

// id is taken by the record, so only the other three members are kept. They stay in document
// order, duplicates included, and find returns the first "b".
TEST(Records, KeptMembersKeepDocumentOrderAndEscapedKeys) {
    constexpr RecordField fields[] = {{"id"}};
    KeptMembers kept;
    JsonReader r(R"({"b": 1, "id": 2, "a\n": [3], "b": {"x": 4}})");
    auto st = support::read_record(r, RecordSpec{"struct T", fields}, {}, {}, &kept);
    ASSERT_TRUE(st);
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept.members()[0].key, "b");
    EXPECT_EQ(r.text(kept.members()[0].value), "1");
    EXPECT_EQ(kept.members()[1].key, "a\n");
    EXPECT_EQ(r.text(kept.members()[1].value), "[3]");
    EXPECT_EQ(r.text(kept.members()[2].value), "{\"x\": 4}");
    EXPECT_EQ(kept.find("b"), &kept.members()[0]);
    EXPECT_EQ(kept.find("zz"), nullptr);
    // value(i) yields a reader over the i-th kept value, so any reader function can parse it
    // later.
    JsonReader v = kept.value(1);
    auto list = support::read_u32_array(v);
    ASSERT_TRUE(list);
    EXPECT_EQ(*list, std::vector<std::uint32_t>{3});
    // Moving the container keeps the copied key valid.
    KeptMembers moved = std::move(kept);
    EXPECT_EQ(moved.members()[1].key, "a\n");
}

// A record with no fields keeps every member, so all four are available to find_tag.
TEST(Records, FindTagLeavesTheMembersForOtherForms) {
    KeptMembers kept;
    JsonReader r(R"({"fn": "-", "a": 1, "b": 2, "values": []})");
    ASSERT_TRUE(support::read_record(r, RecordSpec{"an expression", {}}, {}, {}, &kept));
    // find_tag reports the tag's index without removing the member. "-" is entry 1 of kFns.
    auto fn = support::find_tag(kept, kCallTag);
    ASSERT_TRUE(fn);
    EXPECT_EQ(*fn, 1u);
    EXPECT_EQ(kept.size(), 4u);
    // The tag is not a field of the variant's record, so it is ignored there.
    double sum = 0;
    ASSERT_TRUE(support::read_record(kept, RecordSpec{"struct FloatParamsPair", kPairFields},
                                     [&](std::size_t, JsonReader& v) -> JsonStatus {
                                         auto x = v.read_f64();
                                         if (!x) return fail(std::move(x.error()));
                                         sum += *x;
                                         return {};
                                     }));
    EXPECT_EQ(sum, 3.0);
    // take_tag removes the tag member. Afterwards find and find_tag no longer see fn, and the
    // error has no position because no reader placed it.
    auto t = support::take_tag(kept, kCallTag);
    ASSERT_TRUE(t);
    EXPECT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept.find("fn"), nullptr);
    EXPECT_EQ(support::find_tag(kept, kCallTag).error().message, "missing field `fn`");
}

// Seventy distinct fields check that duplicate and missing detection still works for the last of
// many fields.
TEST(Records, LongRecordsTrackEveryField) {
    std::vector<std::string> names;
    for (int i = 0; i < 70; ++i) names.push_back("f" + std::to_string(i));
    std::vector<RecordField> fields;
    for (const auto& n : names) fields.push_back({n});
    const RecordSpec spec{"struct Long", fields};
    std::string doc = "{";
    for (int i = 0; i < 70; ++i) doc += (i ? "," : "") + std::string("\"f") + std::to_string(i) + "\":1";
    auto read = [&](const std::string& text) {
        JsonReader r(text);
        auto st = support::read_record(r, spec, {});
        return st ? std::string("ok") : r.error_text(st.error());
    };
    EXPECT_EQ(read(doc + "}"), "ok");
    // doc plus "," plus "\"f69\"" is doc.size() + 6 characters. The duplicate is placed right
    // after the repeated key.
    EXPECT_EQ(read(doc + ",\"f69\":2}"), "duplicate field `f69` at line 1 column " + std::to_string(doc.size() + 6));
    std::string short_doc = doc.substr(0, doc.rfind(','));
    // Dropping the last member leaves f69 missing. It is reported after the closing brace, at
    // short_doc.size() + 1.
    EXPECT_EQ(read(short_doc + "}"), "missing field `f69` at line 1 column " + std::to_string(short_doc.size() + 1));
}

// Each expected column is the prefix length plus 127. The same nesting depth stops a kept value, a
// skipped value and a captured value alike.
TEST(Records, DeepValuesFailCleanlyWherever) {
    const std::string deep(100000, '[');
    EXPECT_EQ(header(R"({"width": )" + deep), "recursion limit exceeded at line 1 column 137");
    EXPECT_EQ(node(R"({"unknown": )" + deep), "recursion limit exceeded at line 1 column 139");
    EXPECT_EQ(document(R"({"info": )" + deep), "recursion limit exceeded at line 1 column 136");
    // The outer array is the record; its first element cannot be an array.
    EXPECT_EQ(document(deep), "invalid type: sequence, expected struct SceneDef at line 1 column 1");
}

// An object's members walked one by one: what the callback saw ("key=value"
// for the values it read, "key" for those it left), or the error's text.
std::string walk(std::string_view doc) {
    // Reads a bare object member by member with read_members, as opposed to a declared record.
    JsonReader r(doc);
    std::string seen;
    // The callback sees every member in order, repeats included. A value it leaves unread is
    // skipped for it, and "a map" appears in the type error for a non-object.
    auto st = support::read_members(r, "a map", [&](std::string_view key, JsonReader& value) -> JsonStatus {
        if (!seen.empty()) seen += ' ';
        seen += key;
        // The custom error is placed where the reader stands. Since [1, 2] was not read, that is
        // column 8, just before the value.
        if (key == "bad") return fail(JsonError::custom("bad member"));
        if (key.starts_with("n")) {
            double v = 0;
            if (auto got = assign(value.read_f64(), v); !got) return got;
            // Truncated to int only to keep the expected strings short.
            seen += '=' + std::to_string(static_cast<int>(v));
        }
        return {};
    });
    if (st) st = r.finish();
    return st ? seen : r.error_text(st.error());
}

TEST(Records, MembersWalkedInDocumentOrder) {
    const struct {
        std::string_view doc, expected;
    } cases[] = {
        {"{}", ""},
        {R"( { "n1" : 1 , "skipped" : {"deep": [1, {"x": "}"}]}, "n2":2, "n1": 3 } )", "n1=1 skipped n2=2 n1=3"},
        {R"({"n\u0031":4,"k\"ey":null})", "n1=4 k\"ey"},
        {R"({"bad": [1, 2], "n": 1})", "bad member at line 1 column 8"},
        {R"({"n": "x"})", "invalid type: string \"x\", expected f64 at line 1 column 9"},
        {R"({"a": 1,})", "trailing comma at line 1 column 9"},
        {R"({"a" 1})", "expected `:` at line 1 column 6"},
        {R"({"a": 1)", "EOF while parsing an object at line 1 column 7"},
        {R"({"a": 1])", "expected `,` or `}` at line 1 column 8"},
        {R"({"a": tru})", "expected ident at line 1 column 10"},
        {"[1]", "invalid type: sequence, expected a map at line 1 column 0"},
        {"7", "invalid type: integer `7`, expected a map at line 1 column 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(walk(c.doc), c.expected) << c.doc;
}

// skip_value passes two spaces and "[1, 2]", leaving the reader at column 8. place attaches that
// position to an error that had none.
TEST(Records, UnplacedErrorsOfHandWrittenReadersArePlacedByTheReader) {
    JsonReader r("  [1, 2] ");
    ASSERT_TRUE(r.skip_value());
    JsonError e = r.place(JsonError::custom("late"));
    EXPECT_EQ(r.error_text(e), "late at line 1 column 8");
    // The unknown-variant wording depends on how many names are listed: none, one, or "a or b" for
    // two.
    EXPECT_EQ(JsonError::unknown_variant("x", {}).message, "unknown variant `x`, there are no variants");
    constexpr std::string_view one[] = {"a"};
    constexpr std::string_view two[] = {"a", "b"};
    EXPECT_EQ(JsonError::unknown_variant("x", one).message, "unknown variant `x`, expected `a`");
    EXPECT_EQ(JsonError::unknown_variant("x", two).message, "unknown variant `x`, expected `a` or `b`");
}

}  // namespace

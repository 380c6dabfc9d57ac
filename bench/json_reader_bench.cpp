// Throughput of the JSON reader on a generated animation document of about
// 10 MB: thousands of shape nodes with keyframed attributes, colours, text.
//
//   json_reader_bench --benchmark_counters_tabular=true
//
// BM_Skip: one checked pass over the document (what capturing kept keys costs).
// BM_ReadRecords: the document read the way the engine reads it: nodes with
// kept members, kinds by tag, shared groups from kept members, every
// attribute read by trying its forms in order; keyframes are read while
// their object is scanned. BM_ReadRecordsFormsOverMembers: the same, but an
// object's members are collected first and each form tried over them.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/json_reader.hpp"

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

// A fixed seed makes the document identical on every run. Nodes are added until their text reaches
// target_bytes, so the result slightly exceeds the target, plus the scene wrapper.
std::string make_document(std::size_t target_bytes) {
    std::string out;
    out.reserve(target_bytes + 4096);
    unsigned seed = 12345;
    auto rnd = [&](int lo, int hi) {
        // This is a linear congruential step. Dropping the low 8 bits and taking the remainder
        // maps the value into [lo, hi] inclusive, so rnd(60, 120) yields one of 61 values.
        seed = seed * 1103515245u + 12345u;
        return lo + static_cast<int>((seed >> 8) % static_cast<unsigned>(hi - lo + 1));
    };
    // Keys are spaced 12 frames apart, with value a+(b-a)*k/frames. The last key therefore stops
    // short of b: keyframes(0.2, 1.0, 4) gives 0.2, 0.4, 0.6, 0.8 at frames 0, 12, 24, 36.
    auto keyframes = [&](double a, double b, int frames) {
        std::string s = "{\"values\":[";
        for (int k = 0; k < frames; ++k) {
            if (k) s += ',';
            s += "{\"frame\":" + std::to_string(k * 12) + ",\"value\":" + std::to_string(a + (b - a) * k / frames) +
                 ",\"tr\":\"L\"}";
        }
        return s + "]}";
    };
    std::string nodes;
    std::string roots;
    int id = 1;
    while (nodes.size() < target_bytes) {
        if (!roots.empty()) roots += ',';
        roots += std::to_string(id);
        if (!nodes.empty()) nodes += ',';
        if (id % 10 == 0) {
            nodes += "{\"id\":" + std::to_string(id) + ",\"kind\":\"text\",\"x\":80.5,\"y\":60,\"fill_color\":\"#000000\","
                     "\"stroke_color\":null,\"stroke_width\":0,\"alpha\":1,\"font\":\"DejaVu Sans\",\"font_size\":48,"
                     "\"font_weight\":400,\"italic\":false,\"z_level\":0,\"children\":[],"
                     "\"info\":\"Line with \\\"quotes\\\" and \\u00e9 escapes\"}";
        } else {
            // z_level is written in the {"expr":0} object form, so it reaches read_inherited. The
            // fill is "#" followed by a six-digit number from 100000 to 999999.
            nodes += "{\"id\":" + std::to_string(id) + ",\"kind\":\"" + (id % 2 ? "rect" : "ellipse") +
                     "\",\"start\":0,\"end\":" + std::to_string(rnd(60, 120)) + ",\"x\":" +
                     keyframes(rnd(0, 1800), rnd(0, 1800), 6) + ",\"y\":" + std::to_string(rnd(0, 1000)) +
                     ".25,\"width\":" + std::to_string(rnd(40, 220)) + ",\"height\":" + std::to_string(rnd(30, 180)) +
                     ",\"z_level\":{\"expr\":0},\"fill_color\":\"#" + std::to_string(100000 + rnd(0, 899999)) +
                     "\",\"stroke_color\":\"#202020\",\"stroke_width\":2,\"alpha\":" + keyframes(0.2, 1.0, 4) + "}";
        }
        ++id;
    }
    return "{\"scene\":{\"name\":\"bench\",\"frames\":120,\"fill_color\":\"#ffffff\",\"children\":[" + roots +
           "],\"cues\":[],\"width\":1920,\"height\":1080},\"nodes\":[" + nodes + "]}\n";
}

const std::string& document() {
    // 10u << 20 is 10 MiB. The document is built once per process and lives until exit, which
    // keeps the string_views in Expr valid.
    static const std::string doc = make_document(10u << 20);
    return doc;
}

JsonStatus fail(JsonError e) { return std::unexpected(std::move(e)); }

// Off: an object is first collected, then each form is tried over its members.
bool g_keyframes_while_scanning = true;

// A stand-in for the engine's expressions: enough to do the same work.
struct Expr {
    // 0 marks a constant or keyframed value, and read_expr returns 1 for a call.
    int form = 0;
    double value = 0.0;
    std::string_view text;  // the engine would make a shared string here
    // Holds (frame, value) pairs. A key read without "value" keeps 0.0.
    std::vector<std::pair<std::uint32_t, double>> keys;
};

// Chooses which JSON tokens read_const accepts as a constant of that kind.
enum class Type { Float, Colour, Text, Bool };

JsonResult<Expr> read_expr(JsonReader& r, Type type);

constexpr std::string_view kFns[] = {"node_transform_x", "node_transform_y", "+", "-", "*", "/", "norm",
                                     "default_width", "default_height", "default_x", "default_y",
                                     "path_length", "path_x", "path_y"};
constexpr TagSpec kCallTag{"internally tagged enum FloatCall", "fn", kFns};
constexpr RecordField kPair[] = {{"a"}, {"b"}};
constexpr RecordField kValues[] = {{"values"}};
// Identical to kValues except that false is given as the field's second value.
constexpr RecordField kOptionalValues[] = {{"values", false}};
constexpr RecordField kExpr[] = {{"expr"}};
constexpr RecordField kKeyFrame[] = {{"frame"}, {"value", false}, {"tr", false}, {"op", false}};

// Returns false when the value is not a constant of this type, which lets read_expr try the other
// forms. Takes an rvalue reader so that a fresh replay can be passed directly.
bool read_const(JsonReader&& r, Type type, Expr& out) {
    // Look before reading: a failed read builds its message for nothing.
    const support::JsonToken t = r.peek();
    switch (type) {
        case Type::Float:
            if (t != support::JsonToken::Number) return false;
            break;
        case Type::Colour:
            if (t != support::JsonToken::String && t != support::JsonToken::Null) return false;
            break;
        case Type::Text:
            if (t != support::JsonToken::String) return false;
            break;
        case Type::Bool:
            if (t != support::JsonToken::True && t != support::JsonToken::False) return false;
            break;
    }
    switch (type) {
        case Type::Float: {
            auto v = r.read_f64();
            if (!v) return false;
            out.value = *v;
            return true;
        }
        case Type::Colour: {
            auto null = r.read_if_null();
            if (!null) return false;
            // A null colour counts as a constant with empty text.
            if (*null) return true;
            auto s = r.read_string();
            // A colour string must be non-empty and begin with '#'. Any other string is rejected,
            // so read_expr goes on to try the object forms.
            if (!s || s->empty() || (*s)[0] != '#') return false;
            out.text = *s;
            return true;
        }
        case Type::Text: {
            auto s = r.read_string();
            if (!s) return false;
            out.text = *s;
            return true;
        }
        case Type::Bool: {
            auto b = r.read_bool();
            if (!b) return false;
            // A bool is stored as 0 or 1 in value.
            out.value = *b;
            return true;
        }
    }
    return false;
}

// Forms of an object are tried over its members, collected once.
bool read_call(const KeptMembers& m) {
    // The "fn" tag must name one of kFns. The call's "a" and "b" are each read as float
    // expressions recursively, and their results are discarded.
    auto fn = support::find_tag(m, kCallTag);
    if (!fn) return false;
    return support::read_record(m, RecordSpec{"struct FloatParamsPair", kPair}, [](std::size_t, JsonReader& v) {
               return support::status_of(read_expr(v, Type::Float));
           })
        .has_value();
}

// Each array element is read as one keyframe record. Field 0 is the frame, field 1 the value
// expression, and "tr" and "op" are read as strings. key is rebuilt for each element, and it is
// pushed only once the whole element has been read successfully.
JsonStatus read_keyframes(JsonReader& v, Type type, Expr& out) {
    return support::read_array(v, "a sequence", [&](JsonReader& k) {
        std::pair<std::uint32_t, double> key{};
        return support::read_record(k, RecordSpec{"struct RawKeyFrame", kKeyFrame, true},
                                    [&](std::size_t f, JsonReader& m) -> JsonStatus {
                                        if (f == 0) {
                                            auto frame = m.read_u32();
                                            if (!frame) return fail(std::move(frame.error()));
                                            key.first = *frame;
                                        } else if (f == 1) {
                                            auto e = read_expr(m, type);
                                            if (!e) return fail(std::move(e.error()));
                                            key.second = e->value;
                                        } else {
                                            return support::status_of(m.read_string());
                                        }
                                        return {};
                                    },
                                    [&]() -> JsonStatus {
                                        out.keys.push_back(key);
                                        return {};
                                    });
    });
}

bool read_anim(const KeptMembers& m, Type type, Expr& out) {
    return support::read_record(m, RecordSpec{"struct AnimatedValue", kValues},
                                [&](std::size_t, JsonReader& v) { return read_keyframes(v, type, out); })
        .has_value();
}

// Handles the {"expr": ...} form by reading the inner expression with the same type and copying
// out only its value.
bool read_inherited(const KeptMembers& m, Type type, Expr& out) {
    return support::read_record(m, RecordSpec{"struct Inherited", kExpr}, [&](std::size_t, JsonReader& v) {
               auto e = read_expr(v, type);
               if (!e) return fail(std::move(e.error()));
               out.value = e->value;
               return JsonStatus{};
           })
        .has_value();
}

JsonResult<Expr> read_expr(JsonReader& r, Type type) {
    // A float number needs no buffering because no other form starts with a number.
    if (type == Type::Float && r.peek() == support::JsonToken::Number) {
        // A number is a float constant in every case: no need to buffer it.
        auto v = r.read_f64();
        if (!v) return std::unexpected(std::move(v.error()));
        return Expr{0, *v};
    }
    // The value's span is captured once, so each form below can replay it from the same start
    // instead of re-reading the input.
    auto span = r.capture_value();
    if (!span) return std::unexpected(std::move(span.error()));
    Expr e;
    if (read_const(r.replay(*span), type, e)) return e;
    JsonReader v = r.replay(*span);
    if (v.peek() == support::JsonToken::BeginObject && g_keyframes_while_scanning) {
        // Usually an object is keyframes: read them while scanning it, keep
        // the other members; a call (with "fn") still comes first. Anything
        // unusual (a repeated or bad "values") takes the general way below.
        {
            KeptMembers m;
            JsonReader fast = r.replay(*span);
            bool has_values = false;
            Expr anim;
            auto st = support::read_record(fast, RecordSpec{"an expression", kOptionalValues},
                                           [&](std::size_t, JsonReader& values) {
                                               has_values = true;
                                               return read_keyframes(values, type, anim);
                                           },
                                           {}, &m);
            if (st) {
                // A call is tested before keyframes, so an object that has both "fn" and "values"
                // is read as a call.
                if (type == Type::Float && m.find("fn") && read_call(m)) return Expr{1};
                if (has_values) return anim;
                if (m.find("expr") && read_inherited(m, type, e)) return e;
                return std::unexpected(JsonError::custom("data did not match any variant of untagged enum Expr"));
            }
        }
    }
    // This is the general path. It collects all members, then tries call, keyframes and inherited
    // in that order. It is reached when the flag is off or the fast record read failed.
    if (v.peek() == support::JsonToken::BeginObject) {
        KeptMembers m;
        if (support::read_record(v, RecordSpec{"an expression", {}}, {}, {}, &m)) {
            if (type == Type::Float && m.find("fn") && read_call(m)) return Expr{1};
            if (m.find("values") && read_anim(m, type, e)) return e;
            if (m.find("expr") && read_inherited(m, type, e)) return e;
        }
    }
    // The array forms (calls, keyframe lists) are left out of this document.
    return std::unexpected(JsonError::custom("data did not match any variant of untagged enum Expr"));
}

// Positions 1 and 2 here are rect and ellipse, the kind values that read_kind tests. Every other
// kind is read as text.
constexpr std::string_view kKinds[] = {"group", "rect", "ellipse", "path", "text", "t_group", "t_span",
                                       "move",  "line", "cubic",   "close", "image", "layer"};
constexpr TagSpec kKindTag{"internally tagged enum NodeKind", "kind", kKinds};
constexpr RecordField kNodeFields[] = {{"id"}, {"start", false}, {"end", false}};
constexpr RecordField kZ[] = {{"z_level"}};
// Field indices are 0 for z_level, 1 and 2 for nullable strings, and 3 for the children id list.
constexpr RecordField kTextOwn[] = {{"z_level"}, {"sh_language", false}, {"sh_theme", false}, {"children", false}};
constexpr RecordField kPosition[] = {{"x"}, {"y"}};
constexpr RecordField kSize[] = {{"width"}, {"height"}};
constexpr RecordField kStyle[] = {{"fill_color"}, {"stroke_color"}, {"stroke_width"}, {"alpha"}};
constexpr RecordField kTextStyle[] = {{"font"}, {"font_size"}, {"font_weight"}, {"italic"}};

// attrs follow reading order. A rect or ellipse gets 8 (position, size, style), and a text gets 10
// (position, text style, style). The reserve of 16 in read_node covers both.
struct Node {
    std::uint32_t id = 0, start = 0, end = 0;
    std::size_t kind = 0;
    std::vector<Expr> attrs;
    std::vector<std::uint32_t> children;
};

// types[f] gives the expected type of field f in spec. Members that spec does not name go into
// rest when it is non-null, so a later group can read them.
JsonStatus read_group(KeptMembers& from, const RecordSpec& spec, const Type* types, Node& n, KeptMembers* rest) {
    return support::read_record(
        from, spec,
        [&](std::size_t f, JsonReader& v) {
            auto e = read_expr(v, types[f]);
            if (!e) return fail(std::move(e.error()));
            n.attrs.push_back(std::move(*e));
            return JsonStatus{};
        },
        {}, rest);
}

constexpr Type kFloats[] = {Type::Float, Type::Float, Type::Float, Type::Float};
constexpr Type kStyleTypes[] = {Type::Colour, Type::Colour, Type::Float, Type::Float};
constexpr Type kTextTypes[] = {Type::Text, Type::Float, Type::Float, Type::Bool};

JsonStatus read_kind(KeptMembers& kept, Node& n) {
    auto kind = support::take_tag(kept, kKindTag);
    if (!kind) return fail(std::move(kind.error()));
    n.kind = *kind;
    KeptMembers shared;
    // z_level is read and discarded. The members left over in shared are then read as position,
    // size and style, in that order, once the record ends.
    if (n.kind == 1 || n.kind == 2) {
        return support::read_record(
            kept, RecordSpec{"struct Rect", kZ},
            [&](std::size_t, JsonReader& v) { return support::status_of(read_expr(v, Type::Float)); },
            [&]() -> JsonStatus {
                if (auto st = read_group(shared, RecordSpec{"struct Position", kPosition}, kFloats, n, nullptr); !st)
                    return st;
                if (auto st = read_group(shared, RecordSpec{"struct Size", kSize}, kFloats, n, nullptr); !st)
                    return st;
                return read_group(shared, RecordSpec{"struct Style", kStyle}, kStyleTypes, n, nullptr);
            },
            &shared);
    }
    return support::read_record(
        kept, RecordSpec{"struct Text", kTextOwn},
        [&](std::size_t f, JsonReader& v) -> JsonStatus {
            if (f == 0) return support::status_of(read_expr(v, Type::Float));
            if (f == 3) {
                // Children are a plain u32 array, stored on the node.
                auto ids = support::read_u32_array(v);
                if (!ids) return fail(std::move(ids.error()));
                n.children = std::move(*ids);
                return {};
            }
            auto null = v.read_if_null();
            if (!null) return fail(std::move(null.error()));
            return *null ? JsonStatus{} : support::status_of(v.read_string());
        },
        [&]() -> JsonStatus {
            if (auto st = read_group(shared, RecordSpec{"struct Position", kPosition}, kFloats, n, nullptr); !st)
                return st;
            // The members the text style does not use are passed on through style to the Style
            // group.
            KeptMembers style;
            if (auto st = read_group(shared, RecordSpec{"struct TextStyle", kTextStyle}, kTextTypes, n, &style); !st)
                return st;
            return read_group(style, RecordSpec{"struct Style", kStyle}, kStyleTypes, n, nullptr);
        },
        &shared);
}

// id, start and end are read as u32 into the node. All other members are kept and passed to
// read_kind once the record is complete.
JsonStatus read_node(JsonReader& r, Node& n) {
    n.attrs.reserve(16);
    KeptMembers kept;
    return support::read_record(
        r, RecordSpec{"struct Node", kNodeFields},
        [&](std::size_t f, JsonReader& v) -> JsonStatus {
            auto x = v.read_u32();
            if (!x) return fail(std::move(x.error()));
            (f == 0 ? n.id : f == 1 ? n.start : n.end) = *x;
            return {};
        },
        [&] { return read_kind(kept, n); }, &kept);
}

constexpr RecordField kDocFields[] = {{"scene"}, {"nodes"}, {"info", false}};

JsonStatus read_document(const std::string& doc, std::vector<Node>& nodes) {
    JsonReader r(doc);
    // Guesses one node per 256 bytes, about 40,960 for the 10 MiB document, to limit regrowth.
    nodes.reserve(doc.size() / 256);
    auto st = support::read_record(r, RecordSpec{"struct RawAnimationDef", kDocFields, true},
                                   [&](std::size_t f, JsonReader& v) -> JsonStatus {
                                       // Only "nodes" is parsed. The scene and info members are
                                       // skipped.
                                       if (f != 1) return v.skip_value();
                                       return support::read_array(v, "a sequence", [&](JsonReader& e) {
                                           nodes.emplace_back();
                                           return read_node(e, nodes.back());
                                       });
                                   });
    if (!st) return st;
    // The record alone is not enough: finish must also succeed for the read to count.
    return r.finish();
}

void BM_Skip(benchmark::State& state) {
    const std::string& doc = document();
    for (auto _ : state) {
        JsonReader r(doc);
        // A single pass skips the entire document. The offset is kept so the pass is not optimised
        // away.
        auto st = r.skip_value();
        if (!st) state.SkipWithError(r.error_text(st.error()).c_str());
        benchmark::DoNotOptimize(r.offset());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_Skip)->Unit(benchmark::kMillisecond);

void BM_ReadRecords(benchmark::State& state) {
    const std::string& doc = document();
    std::size_t count = 0;
    for (auto _ : state) {
        std::vector<Node> nodes;
        auto st = read_document(doc, nodes);
        if (!st) state.SkipWithError(st.error().text(doc).c_str());
        count = nodes.size();
        benchmark::DoNotOptimize(nodes.data());
    }
    // Reports the node count from the last iteration. SetBytesProcessed turns the timing into
    // throughput.
    state.counters["nodes"] = static_cast<double>(count);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ReadRecords)->Unit(benchmark::kMillisecond);

void BM_ReadRecordsFormsOverMembers(benchmark::State& state) {
    // Runs the same body with the flag cleared, so every expression object goes through the
    // collect-then-try path.
    g_keyframes_while_scanning = false;
    BM_ReadRecords(state);
    g_keyframes_while_scanning = true;
}
BENCHMARK(BM_ReadRecordsFormsOverMembers)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// build_scene on typical scenes: flat keyframed shapes, a row layout with
// default positions, nested turned groups, text-heavy columns and images.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "engine/animdef.hpp"
#include "engine/bounds.hpp"
#include "engine/eval.hpp"
#include "renderer_core/resources.hpp"

namespace {

// Formats a double through std::to_string, which always writes six decimals, so num(1) gives
// "1.000000"; that is still a valid JSON number.
std::string num(double v) { return std::to_string(v); }
std::string n(int v) { return std::to_string(v); }

// Builds an animated value as JSON text: a linear key at frame 0 holding from, a linear key at
// frame 50 holding to, and a frame-100 key that carries only "op":"hold". For example,
// keyframed(0, 1) moves from 0.000000 to 1.000000 over frames 0 to 50.
std::string keyframed(double from, double to) {
    return "{\"values\":[{\"frame\":0,\"value\":" + num(from) + ",\"tr\":\"L\"},{\"frame\":50,\"value\":" + num(to) +
           ",\"tr\":\"L\"},{\"frame\":100,\"op\":\"hold\"}]}";
}

// Builds a function-call expression object, so call("default_x", 3) gives
// {"fn":"default_x","node":3}.
std::string call(const char* fn, int node) { return std::string("{\"fn\":\"") + fn + "\",\"node\":" + n(node) + "}"; }

// These are bare members with no braces, so they can be spliced into both text and t_span objects
// after other members and a comma.
const char* kTextStyle =
    "\"fill_color\":\"black\",\"stroke_color\":null,\"stroke_width\":0,\"alpha\":1,\"font\":\"Quill Fixture\","
    "\"font_size\":16,\"font_weight\":400,\"italic\":false";

// x, y and alpha are raw JSON text, so each can be a constant, keyframed() or call(). Width,
// height and fill are fixed.
std::string rect(int id, const std::string& x, const std::string& y, const std::string& alpha = "1") {
    return "{\"id\":" + n(id) + ",\"kind\":\"rect\",\"x\":" + x + ",\"y\":" + y +
           ",\"width\":10,\"height\":8,\"z_level\":0,\"fill_color\":\"#3366cc\",\"stroke_color\":null,"
           "\"stroke_width\":0,\"alpha\":" +
           alpha + "}";
}

// Position, size, rotation and layout are passed as raw JSON text. Pivot, scale and clip are fixed
// at the values written here. children must already be a bracketed id array.
std::string group(int id, const std::string& children, const std::string& layout, const std::string& x,
                  const std::string& y, const std::string& w, const std::string& h, const std::string& rotation = "0") {
    return "{\"id\":" + n(id) + ",\"kind\":\"group\",\"x\":" + x + ",\"y\":" + y + ",\"width\":" + w +
           ",\"height\":" + h + ",\"alpha\":1,\"rotation\":" + rotation +
           ",\"pivot_x\":0.5,\"pivot_y\":0.5,\"scale_x\":1,\"scale_y\":1,\"z_level\":0,\"clip_x\":0,\"clip_y\":0,"
           "\"clip_w\":1,\"clip_h\":1,\"layout\":" +
           layout + ",\"children\":" + children + "}";
}

// nodes is comma-joined object text without brackets, and roots must already be a bracketed id
// list. The 100 frames match the modulo in run_frames.
std::string document(const std::string& nodes, const std::string& roots) {
    return "{\"scene\":{\"frames\":100,\"fill_color\":\"white\",\"width\":1920,\"height\":1080,\"children\":" + roots +
           "},\"nodes\":[" + nodes + "]}";
}

// Aborts on a parse error, so a malformed fixture stops the whole run instead of timing a
// definition that does not exist.
engine::AnimationDef parse(const std::string& doc) {
    auto def = engine::parse_animation(doc);
    if (!def) {
        std::fprintf(stderr, "parse failed: %s\n", def.error().c_str());
        std::abort();
    }
    return std::move(*def);
}

// Evaluates a different frame on each iteration, from 0 to 99 and then wrapping back, so the
// timing averages over the whole animation rather than one cached frame.
void run_frames(benchmark::State& state, const engine::AnimationDef& def) {
    std::uint32_t frame = 0;
    for (auto _ : state) {
        auto s = engine::build_scene(def, frame, engine::SceneSelector::Global());
        // A failed build is reported through the benchmark's error rather than silently timed.
        if (!s) state.SkipWithError(s.error().c_str());
        benchmark::DoNotOptimize(s);
        frame = (frame + 1) % 100;
    }
}

// 1,000 root rectangles with keyframed x, y and alpha.
engine::AnimationDef flat_scene() {
    // Ids run from 1 to 1000. For i = 1 the rect moves x from 1 to 101, y from 1 to 500 and alpha
    // from 0 to 1.
    std::string nodes, roots = "[";
    for (int i = 1; i <= 1000; ++i) {
        // The comma goes before every item except the first, so neither list ends with a trailing
        // comma.
        if (i > 1) nodes += ',', roots += ',';
        nodes += rect(i, keyframed(i, i + 100), keyframed(i % 50, 500), keyframed(0, 1));
        roots += n(i);
    }
    return parse(document(nodes, roots + "]"));
}

// One row group of 100 rectangles placed by default positions, the group
// sized and centred by its own defaults.
engine::AnimationDef row_scene() {
    std::string nodes, children = "[";
    // The children take ids 2 to 101, which leaves id 1 for the row group that is appended after
    // them.
    for (int i = 2; i <= 101; ++i) {
        if (i > 2) nodes += ',', children += ',';
        nodes += rect(i, call("default_x", i), call("default_y", i));
        children += n(i);
    }
    // The group's x, y and width all come from default calls on itself; only its height is fixed
    // at 40.
    nodes += "," + group(1, children + "]", "{\"kind\":\"row\",\"gap\":4,\"align\":0.5}", call("default_x", 1),
                         call("default_y", 1), call("default_width", 1), "40");
    return parse(document(nodes, "[1]"));
}

// A 4-ary tree of turned groups five levels deep (341 groups, 1,024 rects).
engine::AnimationDef nested_scene() {
    std::string nodes;
    int next = 1;
    // The generic lambda receives itself as self so that it can recurse. Each node takes its id
    // before its children do, so ids are handed out in pre-order, with the root as 1. A node's
    // text is appended only after its children return, so children precede their parent in the
    // nodes array.
    auto build = [&](auto& self, int level) -> int {
        const int id = next++;
        // Level 5 holds the leaves: 4^5 = 1,024 rects. Levels 0 to 4 hold 1+4+16+64+256 = 341
        // groups.
        if (level == 5) {
            // The leaf x is id % 30, so sibling rects sit at different offsets. Alpha fades in
            // over frames 0 to 50.
            nodes += (nodes.empty() ? "" : ",") + rect(id, n(id % 30), "0", keyframed(0, 1));
            return id;
        }
        std::string children = "[";
        for (int c = 0; c < 4; ++c) children += (c ? "," : "") + n(self(self, level + 1));
        // Every group is placed at (10, 10) with a size of 100 x 100 and rotates from 0 to 90
        // degrees.
        nodes += (nodes.empty() ? "" : ",") + group(id, children + "]", "{\"kind\":\"center\"}", "10", "10", "100",
                                                    "100", keyframed(0, 90));
        return id;
    };
    const int root = build(build, 0);
    return parse(document(nodes, "[" + n(root) + "]"));
}

// A column of 100 text nodes of three spans each, placed by default positions.
engine::AnimationDef text_scene() {
    std::string nodes, children = "[";
    // Id 1 is kept for the column group. Each text takes the next id and its three spans the three
    // after it, so text 0 is id 2 with spans 3 to 5, and text 1 is id 6.
    int id = 2;
    for (int i = 0; i < 100; ++i) {
        const int text_id = id++;
        std::string spans = "[";
        for (int s = 0; s < 3; ++s) {
            const int span_id = id++;
            spans += (s ? "," : "") + n(span_id);
            // Every node object is written with a trailing comma, which lets the group close the
            // list without a leading one.
            nodes += "{\"id\":" + n(span_id) + ",\"kind\":\"t_span\",\"text\":\"line " + n(i) + " part " + n(s) +
                     " \"," + kTextStyle + "},";
        }
        nodes += "{\"id\":" + n(text_id) + ",\"kind\":\"text\",\"x\":" + call("default_x", text_id) +
                 ",\"y\":" + call("default_y", text_id) + ",\"z_level\":0,\"children\":" + spans + "]," + kTextStyle +
                 "},";
        children += (i ? "," : "") + n(text_id);
    }
    // The column's own position and size are constants covering the whole scene.
    nodes += group(1, children + "]", "{\"kind\":\"column\",\"gap\":2,\"align\":0}", "0", "0", "1920", "1080");
    return parse(document(nodes, "[1]"));
}

// 100 layered SVG images sized from their aspect, each with two layer nodes.
engine::AnimationDef image_scene() {
    // The directory name carries the process id, so concurrent runs write separate files. The SVG
    // is written before any node refers to its path.
    const auto dir = std::filesystem::temp_directory_path() / ("qs-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto svg = dir / "layers.svg";
    std::ofstream(svg) << "<svg xmlns='http://www.w3.org/2000/svg' "
                          "xmlns:inkscape='http://www.inkscape.org/namespaces/inkscape' width='80' height='40'>"
                          "<g inkscape:label='a'><rect width='40' height='40'/></g>"
                          "<g inkscape:label='b'><rect x='40' width='40' height='40'/></g></svg>";
    std::string nodes, roots = "[";
    int id = 1;
    for (int i = 0; i < 100; ++i) {
        // Each image takes three consecutive ids, image then layer a then layer b: 1, 2, 3 for the
        // first and 4, 5, 6 for the second.
        const int image_id = id++, a = id++, b = id++;
        for (auto [layer, name] : {std::pair{a, "a"}, std::pair{b, "b"}})
            nodes += "{\"id\":" + n(layer) + ",\"kind\":\"layer\",\"layer_name\":\"" + name + "\",\"x\":" +
                     keyframed(0, 10) + ",\"y\":0,\"width\":10,\"height\":10,\"z_level\":0,\"alpha\":1" +
                     (layer == b ? ",\"start\":50" : "") + "},";
        // The width comes from default_width while the height is animated from 20 to 60 with
        // keep_aspect on. The last image, i = 99, is written without a trailing comma.
        nodes += "{\"id\":" + n(image_id) + ",\"kind\":\"image\",\"path\":\"" + svg.string() +
                 "\",\"x\":" + n(i * 10) + ",\"y\":0,\"width\":" + call("default_width", image_id) +
                 ",\"height\":" + keyframed(20, 60) + ",\"z_level\":0,\"alpha\":1,\"keep_aspect\":true,\"children\":[" +
                 n(a) + "," + n(b) + "]}" + (i < 99 ? "," : "");
        roots += (i ? "," : "") + n(image_id);
    }
    return parse(document(nodes, roots + "]"));
}

void BM_FlatKeyframed1000(benchmark::State& state) {
    // The definition is built once, on the first run, in a function-local static, so parsing and
    // file writing fall outside the timed loop.
    static const auto def = flat_scene();
    run_frames(state, def);
}
BENCHMARK(BM_FlatKeyframed1000)->Unit(benchmark::kMicrosecond);

void BM_Row100DefaultPositions(benchmark::State& state) {
    static const auto def = row_scene();
    run_frames(state, def);
}
BENCHMARK(BM_Row100DefaultPositions)->Unit(benchmark::kMicrosecond);

void BM_NestedTurnedGroups(benchmark::State& state) {
    static const auto def = nested_scene();
    run_frames(state, def);
}
BENCHMARK(BM_NestedTurnedGroups)->Unit(benchmark::kMicrosecond);

void BM_TextColumn100(benchmark::State& state) {
    static const auto def = text_scene();
    run_frames(state, def);
}
BENCHMARK(BM_TextColumn100)->Unit(benchmark::kMicrosecond);

void BM_LayeredImages100(benchmark::State& state) {
    static const auto def = image_scene();
    run_frames(state, def);
}
BENCHMARK(BM_LayeredImages100)->Unit(benchmark::kMicrosecond);

// This reuses the nested scene but times all_node_bounds instead of build_scene. The result is not
// checked for errors.
void BM_BoundsNestedTurnedGroups(benchmark::State& state) {
    static const auto def = nested_scene();
    std::uint32_t frame = 0;
    for (auto _ : state) {
        auto b = engine::all_node_bounds(def, frame, engine::SceneSelector::Global());
        benchmark::DoNotOptimize(b);
        frame = (frame + 1) % 100;
    }
}
BENCHMARK(BM_BoundsNestedTurnedGroups)->Unit(benchmark::kMicrosecond);

}  // namespace

// Resources::init runs before any benchmark, because each scene is parsed lazily inside its first
// run.
int main(int argc, char** argv) {
    // Fixture fonts only, so text timings are the same on every machine.
    ::setenv("FONTCONFIG_FILE", QS_FIXTURES_DIR "/fonts.conf", 0);
    renderer_core::Resources::init();
    benchmark::Initialize(&argc, argv);
    // An unknown command-line flag ends the program with status 1 before anything runs.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

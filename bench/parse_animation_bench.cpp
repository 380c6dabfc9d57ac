// parse_animation on a generated document of about 10 MB: a tree of groups
// holding rectangles, text with spans and paths, many attributes keyframed.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "engine/animdef.hpp"

namespace {

// Builds a keyframe object of `count` entries spaced 12 frames apart. Every fifth entry (k % 5 ==
// 4) is a "hold" with no value. The others carry the value seed % 997 with the two-digit fraction
// k * 7 % 100, and "tr" alternates between S for even k and L for odd k. For example, seed 10 and
// k = 3 give {"frame":36,"value":10.21,"tr":"L"}.
std::string keyframes(int seed, int count) {
    std::string out = R"({"values":[)";
    for (int k = 0; k < count; ++k) {
        if (k) out += ',';
        if (k % 5 == 4) {
            out += R"({"frame":)" + std::to_string(k * 12) + R"(,"op":"hold"})";
        } else {
            // Callers pass a count of at most 8, so the frame is at most 84 and the value at most
            // 996.99, and every entry fits well within 96 bytes.
            char buf[96];
            std::snprintf(buf, sizeof buf, R"({"frame":%d,"value":%d.%02d,"tr":"%s"})", k * 12, seed % 997, k * 7 % 100,
                          k % 2 ? "L" : "S");
            out += buf;
        }
    }
    return out + "]}";
}

// Two colour keyframes: a hex colour at frame 0 and an rgb() colour with a slash alpha at frame
// 30. The text contains the sequence )", so the raw string needs the j delimiter, and %% writes a
// literal percent sign.
std::string colour_keyframes(int seed) {
    char buf[160];
    std::snprintf(buf, sizeof buf,
                  R"j({"values":[{"frame":0,"value":"#%06x","tr":"S"},{"frame":30,"value":"rgb(%d 20 30 / 50%%)","tr":"L"}]})j",
                  seed * 2654435761u & 0xffffff, seed % 256);
    return buf;
}

// Returns member text without braces, to be spliced into a node object. The fill is keyframed for
// every third id and the alpha for every fourth id, so id 12 animates both.
std::string style(int id) {
    return R"("fill_color":)" + (id % 3 == 0 ? colour_keyframes(id) : std::string(R"("#336699")")) +
           R"(,"stroke_color":null,"stroke_width":1.5,"alpha":)" + (id % 4 == 0 ? keyframes(id, 4) : "1");
}

std::string text_style(int id) {
    return style(id) + R"(,"font":"DejaVu Sans","font_size":24,"font_weight":400,"italic":false)";
}

// One top-level group with a rectangle, a text with two spans and a path.
void append_cluster(std::string& out, int base) {
    // Each cluster takes eight consecutive ids starting at base. make_document advances base by 8,
    // so ids from different clusters never collide.
    int g = base, r = base + 1, t = base + 2, s1 = base + 3, s2 = base + 4, p = base + 5, m = base + 6, c = base + 7;
    auto id = [](int v) { return std::to_string(v); };
    // The group lists only r, t and p as children; the spans and path segments belong to the text
    // and the path. Every node ends with a comma except the cubic, which is last.
    out += R"({"id":)" + id(g) + R"(,"kind":"group","start":)" + id(base % 50) +
           R"(,"end":null,"x":{"fn":"default_x","node":)" + id(g) + R"(},"y":{"fn":"default_y","node":)" + id(g) +
           R"(},"width":{"fn":"default_width","node":)" + id(g) + R"(},"height":200,"alpha":)" + keyframes(g, 6) +
           R"(,"rotation":)" + keyframes(g + 1, 5) +
           R"(,"pivot_x":0.5,"pivot_y":0.5,"scale_x":1,"scale_y":1,"z_level":0,"clip_x":0,"clip_y":0,"clip_w":1,)"
           R"("clip_h":1,"layout":{"kind":"row","gap":8,"align":0.5},"children":[)" +
           id(r) + "," + id(t) + "," + id(p) + "]},";
    out += R"({"id":)" + id(r) + R"(,"kind":"rect","x":)" + keyframes(r, 8) + R"(,"y":)" + keyframes(r + 3, 4) +
           R"(,"width":120,"height":{"fn":"*","a":2,"b":{"expr":40}},"z_level":1,)" + style(r) + "},";
    out += R"({"id":)" + id(t) + R"(,"kind":"text","x":0,"y":0,"z_level":2,"sh_language":null,"children":[)" + id(s1) +
           "," + id(s2) + "]," + text_style(t) + "},";
    out += R"({"id":)" + id(s1) + R"(,"kind":"t_span","text":"Hello, \"world\"\n",)" + text_style(s1) + "},";
    // This span's text is keyframed as array triples rather than objects, so the parser's second
    // keyframe form is exercised.
    out += R"({"id":)" + id(s2) + R"(,"kind":"t_span","text":{"values":[[0,"one","S"],[24,"two","S"]]},)" +
           text_style(s2) + "},";
    out += R"({"id":)" + id(p) + R"(,"kind":"path","z_level":3,"crop_start":0,"crop_end":)" + keyframes(p, 3) +
           R"(,"children":[)" + id(m) + "," + id(c) + "]," + style(p) + "},";
    out += R"({"id":)" + id(m) + R"(,"kind":"move","x":10,"y":20},)";
    out += R"({"id":)" + id(c) + R"(,"kind":"cubic","x":100,"y":)" + keyframes(c, 3) +
           R"(,"c1_x":10,"c1_y":-20,"c2_x":-10,"c2_y":20})";
}

// Clusters are appended until `nodes` reaches the target, so the document slightly exceeds it.
// `roots` gathers each group id (1, 9, 17, ...), with a comma before every cluster except the
// first.
std::string make_document(std::size_t target_bytes) {
    std::string nodes;
    std::string roots;
    int base = 1;
    while (nodes.size() < target_bytes) {
        if (base > 1) {
            nodes += ',';
            roots += ',';
        }
        append_cluster(nodes, base);
        roots += std::to_string(base);
        base += 8;
    }
    return R"({"scene":{"name":"Bench","frames":600,"fill_color":"white","width":1920,"height":1080,"children":[)" +
           roots + R"(],"cues":[0,120,240]},"nodes":[)" + nodes + R"(],"info":{"generator":"bench"}})";
}

void BM_ParseAnimation(benchmark::State& state) {
    // Being static, the document is built once per process and outside the timed loop.
    static const std::string doc = make_document(10 * 1000 * 1000);
    for (auto _ : state) {
        auto def = engine::parse_animation(doc);
        // A parse failure reports the parser's message and ends the benchmark.
        if (!def) {
            state.SkipWithError(def.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(def);
        // Only reading and checking are measured, not freeing the definition.
        state.PauseTiming();
        { auto drop = std::move(def); }
        state.ResumeTiming();
    }
    // Multiplying iterations by the document size turns the timing into throughput.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
    state.counters["doc_MB"] = static_cast<double>(doc.size()) / 1e6;
    // Counts the first scene's nodes from one extra parse after the loop, so that parse is not
    // timed.
    state.counters["nodes"] = static_cast<double>(engine::parse_animation(doc)->scenes()[0].nodes().size());
}
BENCHMARK(BM_ParseAnimation)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

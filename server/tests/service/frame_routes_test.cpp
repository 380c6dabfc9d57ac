// One frame, one set of bytes, whichever route draws it: `render-png` at 1, 2
// and 8 threads, GET /frame and GET /frames of servers whose pools have 1, 2
// and 8 threads (idle, and busy with other previews), and the player's
// drawing, for scenes holding every kind of paint.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "animation_runs.hpp"
#include "frame_items.hpp"
#include "engine/animdef.hpp"
#include "engine/eval.hpp"
#include "renderer_core/resources.hpp"
#include "renderer_raster/png.hpp"
#include "renderer_raster/render.hpp"
#include "support/parallel.hpp"

namespace {

namespace fs = std::filesystem;
using qs_test::http_get;

// Frames per scene. Each scene spans global frames scene·3 to scene·3 + 2.
constexpr int kFrames = 3;

// Two linear keys, from frame 0 to frame kFrames − 1 (that is, 2).
std::string moving(double from, double to) {
    std::ostringstream s;
    s << R"({"values":[{"frame":0,"value":)" << from << R"(,"tr":"L"},{"frame":)" << kFrames - 1
      << R"(,"value":)" << to << R"(,"tr":"L"}]})";
    return s.str();
}

// Nodes written as JSON records, numbered as they are added.
class Nodes {
public:
    // Ids start at 1 and follow the order of adding, so children are added first and their
    // returned ids are listed in the parent.
    int add(const std::string& kind, const std::string& fields) {
        const int id = int(records_.size()) + 1;
        records_.push_back(R"({"id":)" + std::to_string(id) + R"(,"kind":")" + kind + "\"," + fields + "}");
        return id;
    }
    // `x` is a string, so it can be a plain number or a moving() object. `fill` and `stroke` must
    // already be JSON (quoted or null).
    static std::string shape(const std::string& x, double y, double w, double h, const std::string& fill,
                             const std::string& stroke, double stroke_width, double alpha) {
        std::ostringstream s;
        s << R"("x":)" << x << R"(,"y":)" << y << R"(,"width":)" << w << R"(,"height":)" << h
          << R"(,"z_level":0,"fill_color":)" << fill << R"(,"stroke_color":)" << stroke << R"(,"stroke_width":)"
          << stroke_width << R"(,"alpha":)" << alpha;
        return s.str();
    }
    // Each segment is "kind:fields", split at its first colon, so the colons inside the fields
    // stay put. Segments get lower ids than the path that lists them.
    int path(const std::string& stroke, double width, double alpha, const std::vector<std::string>& segments) {
        std::string children;
        for (const std::string& seg : segments) {
            const auto colon = seg.find(':');
            const int id = add(seg.substr(0, colon), seg.substr(colon + 1));
            children += (children.empty() ? "" : ",") + std::to_string(id);
        }
        std::ostringstream s;
        s << R"("fill_color":null,"stroke_color":")" << stroke << R"(","stroke_width":)" << width << R"(,"alpha":)"
          << alpha << R"(,"z_level":0,"crop_start":0,"crop_end":1,"children":[)" << children << "]";
        return add("path", s.str());
    }
    // The span wraps each style value as {"expr": …} while the text node takes plain values.
    // `words` goes into the JSON as written, so escapes must already be in JSON form.
    int text(double x, double y, double size, const std::string& words) {
        const std::string style = R"("fill_color":{"expr":"#203040"},"stroke_color":{"expr":null},)"
                                  R"("stroke_width":{"expr":0},"alpha":{"expr":1},"font":{"expr":"DejaVu Sans"},)"
                                  R"("font_size":{"expr":)" +
                                  std::to_string(size) + R"(},"font_weight":{"expr":400},"italic":{"expr":false})";
        const int span = add("t_span", style + R"(,"text":")" + words + "\"");
        std::ostringstream s;
        s << R"("x":)" << x << R"(,"y":)" << y << R"(,"fill_color":"#203040","stroke_color":null,"stroke_width":0,)"
          << R"("alpha":1,"font":"DejaVu Sans","font_size":)" << size
          << R"(,"font_weight":400,"italic":false,"z_level":0,"children":[)" << span << "]";
        return add("text", s.str());
    }
    int image(const std::string& path, const std::string& x, double y, double w, double h, double alpha) {
        std::ostringstream s;
        s << R"("x":)" << x << R"(,"y":)" << y << R"(,"width":)" << w << R"(,"height":)" << h << R"(,"z_level":0,"alpha":)"
          << alpha << R"(,"path":")" << path << R"(","keep_aspect":false)";
        return add("image", s.str());
    }
    // `rotation` is a string so it can move. The clip is x, y, w, h, and the pivot sits at the
    // group's centre.
    int group(double x, double y, double w, double h, const std::string& rotation, double scale, double alpha,
              std::array<double, 4> clip, const std::vector<int>& children) {
        std::string list;
        for (int c : children) list += (list.empty() ? "" : ",") + std::to_string(c);
        std::ostringstream s;
        s << R"("x":)" << x << R"(,"y":)" << y << R"(,"width":)" << w << R"(,"height":)" << h << R"(,"alpha":)" << alpha
          << R"(,"rotation":)" << rotation << R"(,"pivot_x":0.5,"pivot_y":0.5,"scale_x":)" << scale << R"(,"scale_y":)"
          << scale << R"(,"z_level":0,"clip_x":)" << clip[0] << R"(,"clip_y":)" << clip[1] << R"(,"clip_w":)" << clip[2]
          << R"(,"clip_h":)" << clip[3] << R"(,"layout":{"kind":"center"},"children":[)" << list << "]";
        return add("group", s.str());
    }
    std::string json() const {
        std::string out = "[";
        // A size above 1 means a record already follows "[", so a comma is needed.
        for (const std::string& r : records_) out += (out.size() > 1 ? "," : "") + r;
        return out + "]";
    }

private:
    std::vector<std::string> records_;
};

// Shapes filled and stroked, translucent; strokes of curves, thin and wide;
// far geometry crossing the frame; images turned and scaled, opaque and
// translucent; an SVG; text; a clipped turned group and a translucent one.
std::string every_paint_scene(const std::string& name, int w, int h) {
    Nodes n;
    std::vector<int> roots;
    const std::string none = "null";
    // Fourteen shapes alternate rect and ellipse and cycle through three fills. Every fourth is
    // opaque and the rest are at 0.55. `%` binds like `*`, so for i = 3 and w = 520 the x moves
    // from −20 + 111 = 91 to 10 + 159 = 169.
    for (int i = 0; i < 14; ++i) {
        const std::string fill = i % 3 == 0 ? R"("#e03020")" : i % 3 == 1 ? R"("#20a0e0")" : R"("#f0c010")";
        roots.push_back(n.add(i % 2 ? "ellipse" : "rect",
                              Nodes::shape(moving(-20 + 37 * i % w, 10 + 53 * i % w), (29 * i) % h - 5,
                                           25 + 7 * i % 60, 15 + 11 * i % 45, fill, R"("#102030")", 2.5,
                                           i % 4 ? 0.55 : 1)));
    }
    // The control points lie well outside the frame (c1_y = −h), so the curve leaves and comes
    // back.
    roots.push_back(n.path("#3050d0", 7, 1,
                           {"move:\"x\":4,\"y\":" + std::to_string(h - 5),
                            "cubic:\"x\":" + std::to_string(w - 4) + ",\"y\":6,\"c1_x\":" + std::to_string(w) +
                                ",\"c1_y\":" + std::to_string(-h) + ",\"c2_x\":" + std::to_string(-w / 2) +
                                ",\"c2_y\":" + std::to_string(h)}));
    roots.push_back(n.path("#208040", 48, 0.6,
                           {"move:\"x\":30,\"y\":40", "cubic:\"x\":" + std::to_string(w - 40) + ",\"y\":" +
                                                          std::to_string(h - 30) + ",\"c1_x\":120,\"c1_y\":-60,"
                                                          "\"c2_x\":-150,\"c2_y\":90"}));
    // A zero-width stroke on a straight line.
    roots.push_back(n.path("#802080", 0, 1, {"move:\"x\":2,\"y\":2", "line:\"x\":" + std::to_string(w - 2) + ",\"y\":" +
                                                                         std::to_string(h / 2)}));
    // Far geometry: a bar reaching 200,000 units each way, turned across the frame.
    const int bar = n.add("rect", Nodes::shape("-200000", 0, 400000, 24, R"("#406080")", none, 0, 0.8));
    // The group sits at the frame's centre and turns the bar from 28 to 34 degrees across the
    // frames.
    roots.push_back(n.group(w / 2.0, h / 2.0, 10, 10, moving(28, 34), 1, 1, {0, 0, 1, 1}, {bar}));
    const int photo = n.image(QS_FIXTURES_DIR "/images/rgba8.png", "0", 0, 90, 60, 1);
    const int faded = n.image(QS_FIXTURES_DIR "/images/red_ramp_on_green_4x4.png", "70", 10, 80, 50, 0.6);
    // Two images in one group, scaled 1.6 and turning from −17 to −11 degrees. The second one is
    // at 0.6 alpha and overlaps the first.
    roots.push_back(n.group(w * 0.3, h * 0.55, 180, 90, moving(-17, -11), 1.6, 1, {0, 0, 1, 1}, {photo, faded}));
    roots.push_back(n.image(QS_FIXTURES_DIR "/images/layers.svg", moving(w * 0.55, w * 0.5), h * 0.1, w * 0.4, h * 0.5, 1));
    roots.push_back(n.text(12, h * 0.62, 30, "Band edges 0123 \\u00e9"));
    const int inside = n.add("ellipse", Nodes::shape(moving(-30, 40), -20, 200, 140, R"("#c02060")", R"("#000000")", 4, 1));
    const int label = n.text(5, 40, 22, "clipped");
    // The clip keeps only part of the group, so both the ellipse and the text are cut.
    roots.push_back(n.group(w * 0.62, h * 0.6, 160, 100, moving(8, 14), 1.2, 1, {0.1, 0.15, 0.75, 0.7}, {inside, label}));
    const int a = n.add("rect", Nodes::shape("0", 0, 90, 60, R"("#00a060")", R"("#000000")", 3, 1));
    const int b = n.add("ellipse", Nodes::shape("40", 20, 90, 60, R"("#a000c0")", none, 0, 1));
    // The group's alpha of 0.5 applies to two overlapping opaque shapes.
    roots.push_back(n.group(w * 0.15, h * 0.2, 130, 80, "0", 1, 0.5, {0, 0, 1, 1}, {a, b}));

    std::string list;
    for (int r : roots) list += (list.empty() ? "" : ",") + std::to_string(r);
    std::ostringstream s;
    s << R"({"scene":{"name":")" << name << R"(","frames":)" << kFrames << R"(,"fill_color":"#f4f0e8","width":)" << w
      << R"(,"height":)" << h << R"(,"children":[)" << list << R"(],"cues":[]},"nodes":)" << n.json()
      << R"(,"info":null})";
    return s.str();
}

// Two scenes: one of many bands and one whose height is no whole number of them.
std::string animation() {
    return "[" + every_paint_scene("tall", 520, 347) + "," + every_paint_scene("short", 301, 97) + "]";
}
// Two scenes of kFrames each, so global frames 0 to 5.
constexpr std::uint32_t kTotalFrames = 2 * kFrames;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The frames as render-png writes them with `threads` threads.
std::vector<std::string> batch_frames(const fs::path& dir, const fs::path& document, int threads) {
    // Each thread count writes to its own folder, so the runs cannot overwrite one another.
    const fs::path out = dir / ("t" + std::to_string(threads));
    auto r = qs_test::run_server_command({"render-png", document.string(), out.string(), "-t", std::to_string(threads)});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> frames;
    // A missing frame file reads as an empty string, which the size check in the tests catches.
    for (std::uint32_t f = 0; f < kTotalFrames; ++f) frames.push_back(read_file(out / ("frame" + std::to_string(f) + ".png")));
    return frames;
}

class FrameRoutes : public ::testing::Test {
protected:
    // Renders once for the whole suite. The pid in the folder name keeps separate test processes
    // apart.
    static void SetUpTestSuite() {
        dir_ = fs::temp_directory_path() / ("qs-frame-routes-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        std::ofstream(dir_ / "anim.json") << animation();
        for (int threads : {1, 2, 8}) runs_[threads] = batch_frames(dir_, dir_ / "anim.json", threads);
    }
    static void TearDownTestSuite() { fs::remove_all(dir_); }

    static inline fs::path dir_;
    static inline std::map<int, std::vector<std::string>> runs_;
};

TEST_F(FrameRoutes, RenderPngWritesTheSameBytesOnAnyNumberOfThreads) {
    const auto& one = runs_.at(1);
    for (std::uint32_t f = 0; f < kTotalFrames; ++f) {
        // The size check stops three equally empty runs from passing as equal.
        ASSERT_GT(one[f].size(), 100u) << "frame " << f;
        for (int threads : {2, 8}) EXPECT_TRUE(runs_.at(threads)[f] == one[f]) << "frame " << f << ", -t " << threads;
    }
}

TEST_F(FrameRoutes, PreviewsOfEveryPoolSizeGiveTheBatchBytesIdleAndBusy) {
    const auto& expected = runs_.at(1);
    for (const char* threads : {"1", "2", "8"}) {
        SCOPED_TRACE(std::string("QUILLSPAR_THREADS=") + threads);
        qs_test::ServerOptions options;
        options.path_prefix = qs_test::fixture_python_dir() / "bin";
        options.env.emplace_back("QUILLSPAR_THREADS", threads);
        qs_test::ServerProcess server(options);
        ASSERT_TRUE(server.started()) << server.failure();
        ASSERT_TRUE(qs_test::load_animation(server, animation())) << server.out();
        // Every frame is fetched alone and then all of them through one /frames call. Both are
        // compared with the one-thread batch bytes, and /frames items are matched by their `n`.
        auto check = [&](const std::string& when) {
            for (std::uint32_t f = 0; f < kTotalFrames; ++f) {
                auto r = http_get(server.port(), server.api("/frame/" + std::to_string(f)));
                ASSERT_EQ(r.status, 200) << when << ", frame " << f << ": " << r.body;
                EXPECT_TRUE(r.body == expected[f]) << when << ", GET /frame/" << f;
            }
            auto list = http_get(server.port(), server.api("/frames", "from=0&to=" + std::to_string(kTotalFrames - 1)));
            ASSERT_EQ(list.status, 200) << when << ": " << list.body;
            const auto items = qs_test::frame_items(list.body);
            ASSERT_EQ(items.size(), kTotalFrames) << when;
            for (const auto& item : items)
                EXPECT_TRUE(item.png == expected.at(item.n)) << when << ", GET /frames item " << item.n;
        };
        check("idle");
        // Other clients keep the pool busy with large previews meanwhile.
        std::atomic<bool> done{false};
        std::vector<std::thread> load;
        for (int c = 0; c < 3; ++c) {
            // Each load thread repeats a scaled /frames request until `done`, and ignores the
            // replies.
            load.emplace_back([&] {
                while (!done.load()) (void)http_get(server.port(), server.api("/frames", "from=0&to=5&scale=2.5"));
            });
        }
        check("busy");
        done.store(true);
        // The threads use `server` by reference, so they are joined before it is destroyed at the
        // end of this iteration.
        for (auto& t : load) t.join();
    }
}

TEST_F(FrameRoutes, ThePlayersDrawingHoldsTheSamePixelsAloneAndOnABusyPool) {
    ::setenv("FONTCONFIG_FILE", QS_FIXTURES_DIR "/fonts.conf", 1);
    renderer_core::Resources::init();
    auto parsed = engine::parse_animation(animation());
    ASSERT_TRUE(parsed.has_value());
    std::atomic<bool> release{false};
    std::atomic<std::size_t> holding{0};
    // Takes half the shared pool with items that wait for `release`, so the pooled renders below
    // run on a pool that is half occupied.
    const std::size_t held = support::shared_pool_size() / 2;
    std::thread hold([&] {
        (void)support::run_items_in_shared_pool(held, [&](std::size_t) -> support::Result<void> {
            holding.fetch_add(1);
            while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return {};
        });
    });
    // Waits until every held item is running before drawing.
    ASSERT_TRUE(qs_test::eventually([&] { return holding.load() == held; }));
    // Window sizes of the frame itself and of letterboxes either way.
    for (auto [w, h] : {std::pair{520u, 347u}, {1280u, 720u}, {300u, 600u}}) {
        for (std::uint32_t f = 0; f < kTotalFrames; ++f) {
            auto scene = engine::build_scene(*parsed, f, engine::SceneSelector::Global());
            ASSERT_TRUE(scene.has_value());
            std::vector<std::uint32_t> alone(std::size_t(w) * h), shared(std::size_t(w) * h);
            // The same scene is drawn serially and through the shared pool runner, and the pixels
            // must match.
            renderer_raster::render_into_buffer(*scene, w, h, alone);
            renderer_raster::render_into_buffer(*scene, w, h, shared, support::run_parts_in_shared_pool);
            EXPECT_TRUE(alone == shared) << w << "x" << h << ", frame " << f;
            // The letterboxed frame is what render-png --target-resolution writes.
            const auto png = renderer_raster::render_frame_png(*scene, {.letterbox = {{w, h}}});
            const auto pooled = renderer_raster::render_frame_png(*scene, {.letterbox = {{w, h}}},
                                                                  support::run_parts_in_shared_pool);
            EXPECT_TRUE(png == pooled) << w << "x" << h << ", frame " << f;
        }
    }
    // Lets the held items finish so the hold thread can be joined.
    release.store(true);
    hold.join();
}

}  // namespace

// PDF documents: 120 pages of about 200 shapes each, 1920 × 1080 points.
//   render_pdf_bench [--benchmark_repetitions=N]
// Counters: bytes (document size) and pages per second.

#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/scene_builders.hpp"
#include "renderer_pdf/render_pdf.hpp"

namespace {

using namespace renderer_core;

// 150 rectangles and ellipses (translucent fills, half of them stroked), 40
// stroked cubic paths, and a rotated, clipped group of 10 rectangles.
Scene page(int index) {
    // Seeding by page index makes the 120 pages differ from one another while staying the same on
    // every run.
    std::mt19937 rng(std::uint32_t(20261216 + index));
    std::uniform_real_distribution<float> u(0, 1);
    // The lambda captures the shared generator by reference, so each colour advances the same
    // sequence.
    auto color = [&](float alpha) { return Color{u(rng), u(rng), u(rng), alpha}; };
    Scene s = test_common::scene(1920, 1080);
    std::uint64_t id = 0;
    for (int i = 0; i < 150; ++i) {
        ShapeStyle style;
        style.fill_color = color(0.3f + 0.7f * u(rng));
        if (i % 2 == 0) {
            style.stroke_color = Color{0, 0, 0, 1};
            style.stroke_width = 2;
        }
        const double x = u(rng) * 1800, y = u(rng) * 1000, w = 20 + u(rng) * 200, h = 20 + u(rng) * 150;
        // Every third shape (50 of the 150) is an ellipse and the rest are rectangles.
        if (i % 3 == 0) {
            EllipseNode e{x, y, w, h, style, {}};
            s.children.push_back(SceneNode{id++, e});
        } else {
            RectNode r{x, y, w, h, style, {}};
            s.children.push_back(SceneNode{id++, r});
        }
    }
    for (int i = 0; i < 40; ++i) {
        PathNode p;
        double x = u(rng) * 1900, y = u(rng) * 1060;
        p.children.push_back(PathMove{0, x, y});
        for (int k = 0; k < 6; ++k) {
            x = u(rng) * 1900;
            y = u(rng) * 1060;
            // Every cubic uses the same fixed control values. The paths are not closed and get no
            // fill.
            p.children.push_back(PathCubic{0, x, y, 40, -60, -40, 60});
        }
        p.style.stroke_color = color(1);
        p.style.stroke_width = 3;
        s.children.push_back(SceneNode{id++, p});
    }
    GroupNode g;
    g.x = 600;
    g.y = 300;
    g.width = 400;
    g.height = 300;
    // The group is rotated 15 degrees with its pivot at 0.5, 0.5. Only its clip width is narrowed,
    // to 0.8, and the whole group is drawn at alpha 0.7.
    g.rotation = 15;
    g.pivot_x = g.pivot_y = 0.5;
    g.clip_w = 0.8;
    g.alpha = 0.7;
    for (int i = 0; i < 10; ++i) {
        RectNode r{u(rng) * 350, u(rng) * 250, 60, 40, {}, {}};
        r.style.fill_color = color(1);
        g.children.push_back(SceneNode{id++, r});
    }
    // The group takes its id after its children, so the ids run from 0 to 200 across 201 nodes.
    s.children.push_back(SceneNode{id++, g});
    return s;
}

void BM_RenderPdf120Pages(benchmark::State& state) {
    std::vector<Scene> scenes;
    // All pages are built before the timed loop; each iteration renders all 120 of them into one
    // document.
    for (int i = 0; i < 120; ++i) scenes.push_back(page(i));
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto pdf = renderer_pdf::render_pdf(scenes);
        if (!pdf) {
            state.SkipWithError(pdf.error().c_str());
            return;
        }
        bytes = pdf->size();
        benchmark::DoNotOptimize(pdf->data());
    }
    state.counters["bytes"] = double(bytes);
    // As a rate, 120 pages per iteration divided by the elapsed time gives pages per second.
    state.counters["pages"] = benchmark::Counter(double(120 * state.iterations()), benchmark::Counter::kIsRate);
}
// A minimum of 2 seconds of runtime is required before the result is reported.
BENCHMARK(BM_RenderPdf120Pages)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();

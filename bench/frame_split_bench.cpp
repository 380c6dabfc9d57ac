// Where a frame of render-png spends its time: evaluation, drawing, encoding.
// Reads the reference scene (see reference_scene.hpp); DrawHeavy draws the
// heavier slide of bench/heavy_slide.py.
#include <benchmark/benchmark.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "reference_scene.hpp"
#include "engine/animdef.hpp"
#include "engine/eval.hpp"
#include "renderer_core/resources.hpp"
#include "renderer_raster/png.hpp"
#include "renderer_raster/render.hpp"

namespace {

// May return null; every benchmark that uses it checks and skips when the scene is missing.
const engine::AnimationDef* reference() { return bench_common::reference_animation(); }

// Loaded once into a function-local static and initialised the first time it is called. A missing
// or unparsable slide.json yields null, so BM_DrawHeavy is skipped instead of failing.
const engine::AnimationDef* heavy_slide() {
    static const std::optional<engine::AnimationDef> anim = []() -> std::optional<engine::AnimationDef> {
        renderer_core::Resources::init();
        std::ifstream in(QS_HEAVY_DIR "/slide.json");
        if (!in) return std::nullopt;
        std::stringstream text;
        text << in.rdbuf();
        auto a = engine::parse_animation(text.str());
        if (!a) return std::nullopt;
        return std::move(*a);
    }();
    return anim ? &*anim : nullptr;
}

// As render-png draws its frames: in the drawing's byte order, which the encoder reads.
constexpr auto png_order = renderer_raster::PixelOrder::Bgra;

void BM_Evaluate(benchmark::State& state) {
    auto* anim = reference();
    // SkipWithError returns void, so returning its result also leaves the function.
    if (!anim) return state.SkipWithError("reference scene missing");
    std::uint32_t f = 0;
    for (auto _ : state) {
        // Steps through frames 0 to 119 and then wraps, so each iteration evaluates a new frame.
        auto scene = engine::build_scene(*anim, f++ % 120, engine::SceneSelector::Global());
        benchmark::DoNotOptimize(scene);
    }
}

void BM_Draw(benchmark::State& state) {
    auto* anim = reference();
    if (!anim) return state.SkipWithError("reference scene missing");
    // The scene is built once, at frame 60, outside the loop, so only drawing at scale 1.0 is
    // timed.
    auto scene = engine::build_scene(*anim, 60, engine::SceneSelector::Global());
    for (auto _ : state) {
        auto pixmap = renderer_raster::render_scene(*scene, 1.0f, png_order);
        benchmark::DoNotOptimize(pixmap.pixels.data());
    }
}

void BM_DrawHeavy(benchmark::State& state) {
    auto* anim = heavy_slide();
    if (!anim) return state.SkipWithError("heavy slide missing");
    auto scene = engine::build_scene(*anim, 60, engine::SceneSelector::Global());
    for (auto _ : state) {
        auto pixmap = renderer_raster::render_scene(*scene, 1.0f, png_order);
        benchmark::DoNotOptimize(pixmap.pixels.data());
        // Unlike BM_Draw, each pixmap is handed to recycle_frame after the draw, so this timing
        // includes whatever that reuse saves.
        renderer_raster::recycle_frame(std::move(pixmap));
    }
}

void BM_Encode(benchmark::State& state) {
    auto* anim = reference();
    if (!anim) return state.SkipWithError("reference scene missing");
    auto scene = engine::build_scene(*anim, 60, engine::SceneSelector::Global());
    // One drawing is made ahead of the loop, and every iteration encodes those same pixels.
    auto pixmap = renderer_raster::render_scene(*scene, 1.0f, png_order);
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto png = renderer_raster::encode_frame_png(pixmap);
        bytes = png->size();
        benchmark::DoNotOptimize(png);
    }
    // Reports the encoded size from the last iteration as a counter next to the time.
    state.counters["png_bytes"] = static_cast<double>(bytes);
}

BENCHMARK(BM_Evaluate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Draw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DrawHeavy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

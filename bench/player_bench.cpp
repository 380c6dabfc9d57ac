// The player: one redraw (evaluate the frame and render it into the
// window's pixel buffer) of the reference scene at the window sizes of a
// 1920 x 1080 screen and at 3840 x 2160, on one core and in bands on the
// shared pool as the player draws; and loading a package of 100 scenes.
//   player_bench [--benchmark_repetitions=N]
// Reads the reference scene the build writes, or QS_REFERENCE_SCENE (see reference_scene_path.hpp).

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

#include "common/temp_dir.hpp"
#include "engine/eval.hpp"
#include "player/load.hpp"
#include "player/package.hpp"
#include "reference_scene.hpp"
#include "renderer_raster/render.hpp"
#include "support/parallel.hpp"

namespace {

namespace fs = std::filesystem;

void BM_Redraw(benchmark::State& state) {
    const engine::AnimationDef* anim = bench_common::reference_animation();
    if (!anim) return state.SkipWithError("reference scene missing");
    const auto w = static_cast<std::uint32_t>(state.range(0)), h = static_cast<std::uint32_t>(state.range(1));
    std::vector<std::uint32_t> buffer(std::size_t(w) * h);  // kept between redraws, as the window's
    std::uint32_t frame = 0;
    for (auto _ : state) {
        auto scene = engine::build_scene(*anim, frame++ % 120, engine::SceneSelector::Global());
        renderer_raster::render_into_buffer(*scene, w, h, buffer);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Redraw)->Args({960, 540})->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond)->UseRealTime();

// The same redraw as the player makes it: in bands on the process's pool.
void BM_RedrawInBands(benchmark::State& state) {
    const engine::AnimationDef* anim = bench_common::reference_animation();
    if (!anim) return state.SkipWithError("reference scene missing");
    const auto w = static_cast<std::uint32_t>(state.range(0)), h = static_cast<std::uint32_t>(state.range(1));
    std::vector<std::uint32_t> buffer(std::size_t(w) * h);
    std::uint32_t frame = 0;
    for (auto _ : state) {
        auto scene = engine::build_scene(*anim, frame++ % 120, engine::SceneSelector::Global());
        renderer_raster::render_into_buffer(*scene, w, h, buffer, support::run_parts_in_shared_pool);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RedrawInBands)->Args({960, 540})->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond)->UseRealTime();

// Resident memory now, in MiB.
double resident_mib() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1 << 20);
}

// A package of the reference document 100 times over, written once.
const fs::path& hundred_scene_package() {
    static test_common::TempDir dir("quillspar-bench-");
    static const fs::path package = [] {
        const fs::path scene = dir.path() / "scene.json";
        fs::copy_file(bench_common::reference_scene_path(), scene);
        const std::vector<fs::path> inputs(100, scene);
        const fs::path out = dir.path() / "hundred.qspkg";
        if (!player::write_package(inputs, 24, out)) return fs::path();
        return out;
    }();
    return package;
}

void BM_WritePackage100(benchmark::State& state) {
    if (!bench_common::reference_scene_text()) return state.SkipWithError("reference scene missing");
    test_common::TempDir dir("quillspar-bench-");
    const fs::path scene = dir.path() / "scene.json";
    fs::copy_file(bench_common::reference_scene_path(), scene);
    const std::vector<fs::path> inputs(100, scene);
    for (auto _ : state) {
        if (!player::write_package(inputs, 24, dir.path() / "out.qspkg")) return state.SkipWithError("write failed");
    }
    state.counters["package_MiB"] = static_cast<double>(fs::file_size(dir.path() / "out.qspkg")) / (1 << 20);
}
BENCHMARK(BM_WritePackage100)->Unit(benchmark::kMillisecond);

void BM_LoadPackage100(benchmark::State& state) {
    if (!bench_common::reference_scene_text()) return state.SkipWithError("reference scene missing");
    renderer_core::Resources::init();
    const fs::path& package = hundred_scene_package();
    if (package.empty()) return state.SkipWithError("package not written");
    const double before = resident_mib();
    double held = 0;
    std::uint64_t frames = 0;
    for (auto _ : state) {
        auto loaded = player::load_package(package);
        if (!loaded) return state.SkipWithError(loaded.error().c_str());
        frames = loaded->order.frames.size();
        held = std::max(held, resident_mib() - before);
    }
    state.counters["frames"] = static_cast<double>(frames);
    state.counters["loaded_MiB"] = held;
    state.counters["scene_text_MiB"] = static_cast<double>(bench_common::reference_scene_text()->size()) * 100 / (1 << 20);
}
BENCHMARK(BM_LoadPackage100)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();

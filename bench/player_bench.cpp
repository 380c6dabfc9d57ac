// The player: one redraw (evaluate the frame and render it into the
// window's pixel buffer) of the reference scene at the window sizes of a
// 1920 x 1080 screen and at 3840 x 2160, on one core and in bands on the
// shared pool as the player draws; playback through the render-ahead ring
// without a window; and loading a package of 100 scenes.
//   player_bench [--benchmark_repetitions=N]
// Reads the reference scene the build writes, or QS_REFERENCE_SCENE (see reference_scene_path.hpp).

#include <benchmark/benchmark.h>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <fstream>
#include <vector>

#include "common/temp_dir.hpp"
#include "engine/eval.hpp"
#include "player/load.hpp"
#include "player/package.hpp"
#include "player/render_ahead.hpp"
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

// The redraw a drawer of the ring makes when no thread helps: its parts
// (recording chunks, then bands) in turn on its own thread, of the frames
// BM_PlayAhead shows (the first 600 after frame 0, taken in a stride that
// spreads a few hundred redraws over all of them): the one-thread cost to
// set its processor time per frame shown against.
void BM_RedrawInTurn(benchmark::State& state) {
    const engine::AnimationDef* anim = bench_common::reference_animation();
    if (!anim) return state.SkipWithError("reference scene missing");
    const auto w = static_cast<std::uint32_t>(state.range(0)), h = static_cast<std::uint32_t>(state.range(1));
    std::vector<std::uint32_t> buffer(std::size_t(w) * h);
    const support::PartRunner in_turn = [](std::size_t n, const std::function<void(std::size_t)>& part) {
        for (std::size_t i = 0; i < n; ++i) part(i);
    };
    const std::uint32_t frames = anim->frame_count(engine::SceneSelector::Global());
    std::uint32_t n = 0;
    for (auto _ : state) {
        const std::uint32_t index = 1 + (n++ * 37) % 600;
        auto scene = engine::build_scene(*anim, index % frames, engine::SceneSelector::Global());
        renderer_raster::render_into_buffer(*scene, w, h, buffer, in_turn);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RedrawInTurn)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond)->UseRealTime();

double processor_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Playback as the window's loop makes it, without the window: 600 steps at
// the frame rate, each taking its frame from the ring (drawing it when the
// ring has none) into a buffer kept between steps, the ring drawing ahead on
// its own threads, as many as the player's. Counters: steps late (more
// than 2 ms after their time), frames drawn per frame shown, processor time
// per frame shown (ms) and the rate by the steps' times. Run under `perf
// record -g` to see where a playing player's time goes.
void BM_PlayAhead(benchmark::State& state) {
    const engine::AnimationDef* anim = bench_common::reference_animation();
    if (!anim) return state.SkipWithError("reference scene missing");
    const auto w = static_cast<std::uint32_t>(state.range(0)), h = static_cast<std::uint32_t>(state.range(1));
    const auto fps = static_cast<std::uint32_t>(state.range(2));
    const std::uint32_t frames = anim->frame_count(engine::SceneSelector::Global());
    constexpr std::uint32_t kSteps = 600;
    // As the player: a processor left to the showing thread and one to the display server.
    const std::size_t threads = support::cpu_count() > 2 ? support::cpu_count() - 2 : 1;
    const auto run_parts = [threads](std::size_t n, const std::function<void(std::size_t)>& part) {
        support::shared_pool().run_parts(n, part, threads);
    };
    const auto render = [&](std::uint32_t index, std::uint32_t fw, std::uint32_t fh, std::span<std::uint32_t> px,
                            const support::PartRunner& parts) {
        auto scene = engine::build_scene(*anim, index % frames, engine::SceneSelector::Global());
        if (!scene) return false;
        renderer_raster::render_into_buffer(*scene, fw, fh, px, parts);
        return true;
    };
    std::vector<std::uint32_t> window(std::size_t(w) * h);
    double late = 0, drawn_per_shown = 0, cpu_per_shown = 0, rate = 0;
    for (auto _ : state) {
        player::RenderAhead ahead(render, [threads] { return threads; }, 2 * support::shared_pool_size());
        player::Playback p;
        p.frame_count = kSteps + 1;
        p.fps = fps;
        p.paused = false;
        std::uint64_t at_showing = 0;
        int late_steps = 0;
        const double cpu0 = processor_seconds();
        const auto interval = player::frame_interval(fps);
        const auto start = player::Clock::now();
        auto last = start;
        for (std::uint32_t n = 1; n <= kSteps; ++n) {
            ahead.follow(p, w, h);
            const auto due = start + interval * n;
            std::this_thread::sleep_until(due);
            last = player::Clock::now();
            if (last - due > std::chrono::milliseconds(2)) ++late_steps;
            player::step_frame(p);
            if (!ahead.take(p.current, w, h, window)) {
                ++at_showing;
                render(p.current, w, h, window, run_parts);
            }
            benchmark::DoNotOptimize(window.data());
        }
        const double cpu = processor_seconds() - cpu0;
        late = late_steps;
        drawn_per_shown = static_cast<double>(ahead.frames_drawn() + at_showing) / kSteps;
        cpu_per_shown = cpu / kSteps * 1e3;
        rate = kSteps / std::chrono::duration<double>(last - start).count();
    }
    state.counters["late"] = late;
    state.counters["drawn_per_shown"] = drawn_per_shown;
    state.counters["cpu_ms_per_shown"] = cpu_per_shown;
    state.counters["fps"] = rate;
}
BENCHMARK(BM_PlayAhead)->Args({1920, 1080, 60})->Args({3840, 2160, 30})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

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

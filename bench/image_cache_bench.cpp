// Image cache: cold loads (read + decode) of a PNG, an SVG and an SVG layer,
// cached hits, and drawing an SVG document from one and from many threads.

#include <benchmark/benchmark.h>

#include <cairo.h>

#include <filesystem>
#include <string>

#include "renderer_draw/svg_draw.hpp"
#include "renderer_core/image_cache.hpp"
#include "renderer_core/resources.hpp"

using namespace renderer_core;

namespace {

const std::string kLayersSvg = std::string(QS_FIXTURES_DIR) + "/images/layers.svg";

// A 1024 x 1024 RGBA PNG with some structure, written once per process.
const std::string& big_png() {
    static const std::string path = [] {
        std::string p = (std::filesystem::temp_directory_path() / "qs-image-bench-1024.png").string();
        cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1024, 1024);
        cairo_t* cr = cairo_create(s);
        cairo_pattern_t* g = cairo_pattern_create_linear(0, 0, 1024, 1024);
        cairo_pattern_add_color_stop_rgba(g, 0, 1, 0, 0, 1);
        cairo_pattern_add_color_stop_rgba(g, 1, 0, 0, 1, 0.3);
        cairo_set_source(cr, g);
        cairo_paint(cr);
        cairo_pattern_destroy(g);
        cairo_destroy(cr);
        cairo_surface_write_to_png(s, p.c_str());
        cairo_surface_destroy(s);
        return p;
    }();
    return path;
}

void BM_LoadPngCold(benchmark::State& state) {
    const std::string& path = big_png();
    for (auto _ : state) {
        clear_image_cache();
        benchmark::DoNotOptimize(load_image(path));
    }
}
BENCHMARK(BM_LoadPngCold)->Unit(benchmark::kMillisecond);

void BM_LoadCachedHit(benchmark::State& state) {
    const std::string& path = big_png();
    clear_image_cache();
    load_image(path);
    for (auto _ : state) benchmark::DoNotOptimize(load_image(path));
}
BENCHMARK(BM_LoadCachedHit);

void BM_LoadSvgCold(benchmark::State& state) {
    Resources::init();
    for (auto _ : state) {
        clear_image_cache();
        benchmark::DoNotOptimize(load_image(kLayersSvg));
    }
}
BENCHMARK(BM_LoadSvgCold)->Unit(benchmark::kMicrosecond);

void BM_LoadSvgLayerCold(benchmark::State& state) {
    Resources::init();
    for (auto _ : state) {
        state.PauseTiming();
        clear_image_cache();
        load_image(kLayersSvg);
        state.ResumeTiming();
        benchmark::DoNotOptimize(load_svg_layer(kLayersSvg, "left"));
    }
}
BENCHMARK(BM_LoadSvgLayerCold)->Unit(benchmark::kMicrosecond);

// Per thread: the first draw on a thread parses its own handle, later ones reuse it.
void BM_DrawSvg(benchmark::State& state) {
    Resources::init();
    ImageResourcePtr image = load_image(kLayersSvg);
    const auto& doc = *std::get<SvgContent>(image->content).tree;
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 400, 100);
    cairo_t* cr = cairo_create(s);
    for (auto _ : state) benchmark::DoNotOptimize(renderer_draw::draw_svg(doc, cr, 400, 100));
    cairo_destroy(cr);
    cairo_surface_destroy(s);
}
BENCHMARK(BM_DrawSvg)->Unit(benchmark::kMicrosecond)->Threads(1)->Threads(4);

}  // namespace

BENCHMARK_MAIN();

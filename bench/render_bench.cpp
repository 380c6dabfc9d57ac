// Raster frame rendering and PNG encoding at 1920 × 1080.
//   render_bench [--benchmark_repetitions=N]

#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <png.h>

#include "common/scene_builders.hpp"
#include "renderer_raster/png.hpp"
#include "renderer_raster/render.hpp"

namespace {

using namespace renderer_core;
using renderer_raster::FramePixmap;

// `rects` rectangles with translucent fills and 2-unit strokes, and 20
// stroked (half of them filled) cubic paths, on white.
Scene busy_scene(int rects = 1000) {
    // The seed is fixed, so each run sees the same scene for a given rectangle count. Each
    // rectangle consumes eight draws, so with 200 rectangles the paths come out different from the
    // 1000-rectangle case.
    std::mt19937 rng(20261216);
    std::uniform_real_distribution<float> u(0, 1);
    Scene s = test_common::scene(1920, 1080);
    for (int i = 0; i < rects; ++i) {
        RectNode r;
        // With x up to 1800 plus a width up to 220, a rectangle can reach past the 1920 edge; the
        // same holds for y against 1080.
        r.x = u(rng) * 1800;
        r.y = u(rng) * 1000;
        r.width = 20 + u(rng) * 200;
        r.height = 20 + u(rng) * 150;
        // Braced initialisation evaluates the four draws left to right, so the colour is
        // reproducible. Alpha falls between 0.3 and 1.
        r.style.fill_color = Color{u(rng), u(rng), u(rng), 0.3f + 0.7f * u(rng)};
        r.style.stroke_color = Color{0, 0, 0, 1};
        r.style.stroke_width = 2;
        // Rectangles take ids 0 to rects-1 and paths take 1000 onwards, so ids stay distinct while
        // rects is at most 1000.
        s.children.push_back(SceneNode{std::uint64_t(i), r});
    }
    for (int i = 0; i < 20; ++i) {
        PathNode p;
        double x = u(rng) * 1900, y = u(rng) * 1060;
        p.children.push_back(PathMove{0, x, y});
        for (int k = 0; k < 6; ++k) {
            const double nx = u(rng) * 1900, ny = u(rng) * 1060;
            // The four control values each fall within ±200.
            p.children.push_back(PathCubic{0, nx, ny, (u(rng) - 0.5) * 400, (u(rng) - 0.5) * 400,
                                           (u(rng) - 0.5) * 400, (u(rng) - 0.5) * 400});
        }
        // Even-numbered paths are closed and filled at half alpha; odd-numbered paths are only
        // stroked.
        if (i % 2 == 0) {
            p.children.push_back(PathClose{});
            p.style.fill_color = Color{u(rng), u(rng), u(rng), 0.5f};
        }
        p.style.stroke_color = Color{0.1f, 0.1f, 0.1f, 1};
        p.style.stroke_width = 6;
        s.children.push_back(SceneNode{std::uint64_t(1000 + i), p});
    }
    return s;
}

// The scene is built once, outside the timing. Each iteration renders a fresh frame at scale 1,
// and each frame counts as one item.
void BM_RenderScene(benchmark::State& state) {
    const Scene scene = busy_scene();
    for (auto _ : state) {
        FramePixmap frame = renderer_raster::render_scene(scene, 1.0f);
        benchmark::DoNotOptimize(frame.pixels.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RenderScene)->Unit(benchmark::kMillisecond);

// Argument: the number of rectangles of the encoded frame.
void BM_EncodeFramePng(benchmark::State& state) {
    // The frame is rendered once before the loop, so only encoding is timed. The argument sets how
    // many rectangles cover the frame.
    const FramePixmap frame = renderer_raster::render_scene(busy_scene(int(state.range(0))), 1.0f);
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto png = renderer_raster::encode_frame_png(frame);
        bytes = png->size();
        benchmark::DoNotOptimize(png->data());
    }
    state.counters["png_bytes"] = double(bytes);
}
BENCHMARK(BM_EncodeFramePng)->Arg(1000)->Arg(200)->Unit(benchmark::kMillisecond);

// Reference: libpng at zlib level 6 with its adaptive filters, on the same
// (opaque) frame.
void BM_EncodeLibpngLevel6(benchmark::State& state) {
    const FramePixmap frame = renderer_raster::render_scene(busy_scene(int(state.range(0))), 1.0f);
    std::size_t bytes = 0;
    for (auto _ : state) {
        // A fresh output vector is used for each iteration; the write callback appends to it
        // through libpng's io pointer.
        std::vector<std::uint8_t> out;
        png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png_create_info_struct(png);
        // A captureless lambda converts to the function pointer libpng expects, and the flush
        // callback is left null.
        png_set_write_fn(
            png, &out,
            [](png_structp p, png_bytep data, png_size_t n) {
                auto* o = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(p));
                o->insert(o->end(), data, data + n);
            },
            nullptr);
        png_set_IHDR(png, info, frame.width, frame.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_set_compression_level(png, 6);
        png_write_info(png, info);
        for (std::uint32_t y = 0; y < frame.height; ++y) {
            // Rows are width * 4 bytes apart in the RGBA pixel buffer.
            png_write_row(png, frame.pixels.data() + std::size_t(y) * frame.width * 4);
        }
        png_write_end(png, nullptr);
        // The structs are created and destroyed inside the loop, so their setup cost is part of
        // each timing.
        png_destroy_write_struct(&png, &info);
        bytes = out.size();
    }
    state.counters["png_bytes"] = double(bytes);
}
BENCHMARK(BM_EncodeLibpngLevel6)->Arg(1000)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

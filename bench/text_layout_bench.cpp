// Text layout costs: a glyph-cache hit, and laying out and outlining a
// 100-character paragraph on a miss. Uses the fixture fonts unless
// FONTCONFIG_FILE is already set (the family list falls back to DejaVu
// Sans, from fonts-dejavu-core, under the system configuration).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "renderer_core/glyph_cache.hpp"
#include "renderer_core/resources.hpp"
#include "renderer_core/text_layout.hpp"

namespace {

using namespace renderer_core;

std::string paragraph(std::size_t variant) {
    std::string text = "v" + std::to_string(variant) + " ";
    const std::string words = "The quick brown fox jumps over the lazy dog, then naps. ";
    while (text.size() < 100) text += words;
    text.resize(100);
    return text;
}

TextSpan make_span(std::string text) {
    TextSpan span;
    span.text = SharedString(std::move(text));
    span.style.font_family = Inheritable<SharedString>::Value(SharedString("Quill Fixture, DejaVu Sans"));
    span.style.font_size = Inheritable<double>::Value(24);
    span.style.font_weight = Inheritable<double>::Value(400);
    span.style.italic = Inheritable<bool>::Value(false);
    return span;
}

void init() {
    ::setenv("FONTCONFIG_FILE", QS_FIXTURES_DIR "/fonts.conf", 0);
    Resources::init();
}

void BM_GlyphCacheHit(benchmark::State& state) {
    init();
    const TextSpan span = make_span(paragraph(0));
    const std::vector<const TextSpan*> spans = {&span};
    auto context = TEXT_CONTEXT.borrow();
    cached_layout(*context, spans);
    for (auto _ : state) benchmark::DoNotOptimize(cached_layout(*context, spans));
}
BENCHMARK(BM_GlyphCacheHit);

// Layout and outlines alone, without the cache.
void BM_LayoutParagraph(benchmark::State& state) {
    init();
    const TextSpan span = make_span(paragraph(1));
    const std::vector<const TextSpan*> spans = {&span};
    auto context = TEXT_CONTEXT.borrow();
    std::size_t glyphs = 0;
    for (auto _ : state) {
        LaidOutText layout = layout_spans(*context, spans);
        glyphs = layout.glyphs.size();
        benchmark::DoNotOptimize(layout);
    }
    state.counters["glyphs"] = static_cast<double>(glyphs);
}
BENCHMARK(BM_LayoutParagraph);

// A full miss: lookup, layout, outlines and store; every paragraph is new
// (making the span, about 0.1 us, is timed too). The cache is pruned as
// the jobs of the program prune it, so memory is reused as it would be.
void BM_GlyphCacheMiss(benchmark::State& state) {
    init();
    auto context = TEXT_CONTEXT.borrow();
    std::size_t serial = 1000;
    for (auto _ : state) {
        const TextSpan span = make_span(paragraph(serial++));
        const std::vector<const TextSpan*> spans = {&span};
        benchmark::DoNotOptimize(cached_layout(*context, spans));
        if (serial % 256 == 0) {
            state.PauseTiming();
            prune_glyph_cache();
            state.ResumeTiming();
        }
    }
}
BENCHMARK(BM_GlyphCacheMiss);

// Misses on several threads at once, each laying out paragraphs of its own
// (with characters the family lacks when the argument is 1: Devanagari, an
// emoji, U+FFFD): blocks per second over all threads, which grows with the
// threads while no lock is held through a layout.
void BM_GlyphCacheMissThreads(benchmark::State& state) {
    init();
    auto context = TEXT_CONTEXT.borrow();
    const bool fallback = state.range(0) == 1;
    std::size_t serial = 1'000'000 * (static_cast<std::size_t>(state.thread_index()) + 1) + (fallback ? 500'000 : 0);
    for (auto _ : state) {
        std::string text = paragraph(serial++);
        if (fallback) text += " \u0915\u093F \U0001F389 \uFFFD";
        const TextSpan span = make_span(std::move(text));
        const std::vector<const TextSpan*> spans = {&span};
        benchmark::DoNotOptimize(cached_layout(*context, spans));
        if (serial % 256 == 0 && state.thread_index() == 0) prune_glyph_cache();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GlyphCacheMissThreads)->Arg(0)->Arg(1)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>

#include "renderer_core/glyph_cache.hpp"
#include "support/log.hpp"
#include "text_test_support.hpp"

namespace {

using namespace renderer_core;
using support::log::Event;
using support::log::ScopedCapture;
using text_test::SpanSpec;

constexpr const char* kTarget = "renderer_core::glyph_cache";

class GlyphCacheTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { text_test::init_fixture_resources(); }

    std::shared_ptr<const LaidOutText> layout(const std::vector<TextSpan>& spans) {
        auto context = TEXT_CONTEXT.borrow();
        return cached_layout(*context, text_test::refs(spans));
    }
    std::shared_ptr<const LaidOutText> layout(const SpanSpec& spec) { return layout({text_test::make_span(spec)}); }

    static std::vector<const Event*> cache_events(const ScopedCapture& capture) {
        std::vector<const Event*> out;
        for (const auto& e : capture.events())
            if (e.target == kTarget) out.push_back(&e);
        return out;
    }
    using Messages = std::vector<std::string>;
    static Messages cache_messages(const ScopedCapture& capture) {
        Messages out;
        for (const Event* e : cache_events(capture)) out.push_back(e->message);
        return out;
    }
    static std::string field(const Event& e, const std::string& name) {
        for (const auto& [k, v] : e.fields)
            if (k == name) return v;
        return "<none>";
    }
    // The number of entries, read from the miss event of an empty span
    // (which is never stored, so probing changes nothing).
    std::size_t cache_size() {
        ScopedCapture capture;
        layout(SpanSpec{""});
        const auto events = cache_events(capture);
        EXPECT_EQ(events.size(), 1u);
        EXPECT_EQ(events.back()->message, "glyph cache miss");
        return std::stoul(field(*events.back(), "cache_size"));
    }
    static std::string unique_text(const std::string& prefix, int i) { return prefix + " " + std::to_string(i); }
};

TEST_F(GlyphCacheTest, MissStoreThenHitWithCacheSize) {
    const std::size_t before = cache_size();
    ScopedCapture capture;
    const auto first = layout(SpanSpec{"events block"});
    const auto second = layout(SpanSpec{"events block"});
    EXPECT_EQ(first, second);
    const auto events = cache_events(capture);
    ASSERT_EQ(events.size(), 3u);
    const std::string messages[] = {"glyph cache miss", "glyph cache store", "glyph cache hit"};
    const std::size_t sizes[] = {before, before + 1, before + 1};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(events[i]->level, support::log::Level::Trace);
        EXPECT_EQ(events[i]->message, messages[i]);
        EXPECT_EQ(field(*events[i], "cache_size"), std::to_string(sizes[i]));
    }
}

TEST_F(GlyphCacheTest, StyleOnlyDifferencesShareOneEntry) {
    TextSpan base = text_test::make_span({"shared style block"});
    const auto reference = layout({base});

    TextSpan colour = base;
    colour.style.fill_color = Inheritable<std::optional<Color>>::Value(Color{1, 0, 0, 1});
    colour.style.stroke_color = Inheritable<std::optional<Color>>::Value(Color{0, 1, 0, 1});
    colour.style.stroke_width = Inheritable<double>::Value(3);
    colour.style.alpha = Inheritable<double>::Value(0.5);
    colour.id = 77;
    EXPECT_EQ(layout({colour}), reference);

    TextSpan inherited = base;
    inherited.style.font_size = Inheritable<double>::Inherited(base.style.font_size.value());
    inherited.style.font_family = Inheritable<SharedString>::Inherited(SharedString("Quill Fixture"));
    inherited.text = SharedString(std::string("shared style block"));  // equal text, other storage
    EXPECT_EQ(layout({inherited}), reference);
}

TEST_F(GlyphCacheTest, KeyComparesSizesAsF32Bits) {
    const auto base = layout(SpanSpec{"bits block", 12.0});
    EXPECT_EQ(layout(SpanSpec{"bits block", 12.000000001}), base);
    EXPECT_NE(layout(SpanSpec{"bits block", 12.5}), base);
    EXPECT_NE(layout(SpanSpec{"bits block", 12.0, "Other"}), base);
    EXPECT_NE(layout(SpanSpec{"bits block", 12.0, text_test::kFixtureFamily, 700}), base);
    EXPECT_NE(layout(SpanSpec{"bits block", 12.0, text_test::kFixtureFamily, 400, true}), base);

    const auto zero = layout(SpanSpec{"zero block", 0.0});
    EXPECT_EQ(layout(SpanSpec{"zero block", 0.0}), zero);
    EXPECT_NE(layout(SpanSpec{"zero block", -0.0}), zero);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const auto with_nan = layout(SpanSpec{"nan block", 10, text_test::kFixtureFamily, nan});
    EXPECT_EQ(layout(SpanSpec{"nan block", 10, text_test::kFixtureFamily, nan}), with_nan);

    // Span boundaries are part of the key.
    const auto split = layout({text_test::make_span({"ab"}), text_test::make_span({"c"})});
    EXPECT_NE(layout(SpanSpec{"abc"}), split);
}

TEST_F(GlyphCacheTest, EmptySingleSpanIsNotStored) {
    ScopedCapture capture;
    const auto a = layout(SpanSpec{""});
    const auto b = layout(SpanSpec{""});
    EXPECT_TRUE(a->glyphs.empty());
    EXPECT_FLOAT_EQ(a->width, 0.0f);
    EXPECT_FLOAT_EQ(a->height, 0.0f);
    EXPECT_EQ(cache_messages(capture), (Messages{"glyph cache miss", "glyph cache miss"}));

    // Two empty spans hold the separator and are cached like any block.
    const std::vector<TextSpan> two = {text_test::make_span({""}), text_test::make_span({""})};
    EXPECT_EQ(layout(two), layout(two));
}

TEST_F(GlyphCacheTest, PruneKeepsThe2048MostRecentlyUsed) {
    const auto kept = layout(SpanSpec{"prune survivor"});
    for (int i = 0; i < 2048; ++i) layout(SpanSpec{unique_text("prune filler", i)});
    // The hit makes the survivor the most recent entry; the first filler is
    // now the oldest of the 2049 entries stored since.
    EXPECT_EQ(layout(SpanSpec{"prune survivor"}), kept);
    const std::size_t before = cache_size();
    ASSERT_GT(before, 2048u);

    ScopedCapture capture;
    prune_glyph_cache();
    const auto events = cache_events(capture);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->level, support::log::Level::Debug);
    EXPECT_EQ(events[0]->message, "glyph cache pruned");
    EXPECT_EQ(field(*events[0], "removed"), std::to_string(before - 2048));
    EXPECT_EQ(field(*events[0], "remaining"), "2048");
    EXPECT_EQ(cache_size(), 2048u);

    capture.clear();
    EXPECT_EQ(layout(SpanSpec{"prune survivor"}), kept);
    layout(SpanSpec{unique_text("prune filler", 2047)});
    layout(SpanSpec{unique_text("prune filler", 0)});  // evicted: laid out again
    EXPECT_EQ(cache_messages(capture), (Messages{"glyph cache hit", "glyph cache hit", "glyph cache miss",
                                                 "glyph cache store"}));
}

TEST_F(GlyphCacheTest, PruneAtTheBoundary) {
    for (int i = 0; i < 2100; ++i) layout(SpanSpec{unique_text("boundary filler", i)});
    prune_glyph_cache();
    ASSERT_EQ(cache_size(), 2048u);
    {
        ScopedCapture capture;
        prune_glyph_cache();  // exactly 2048: nothing happens
        EXPECT_TRUE(cache_events(capture).empty());
    }
    layout(SpanSpec{"boundary extra 1"});
    layout(SpanSpec{"boundary extra 2"});
    ScopedCapture capture;
    prune_glyph_cache();
    const auto events = cache_events(capture);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(field(*events[0], "removed"), "2");
    EXPECT_EQ(field(*events[0], "remaining"), "2048");
    capture.clear();
    // The two with the smallest stamps went: fillers 52 and 53, the oldest
    // of those that survived the first prune.
    layout(SpanSpec{unique_text("boundary filler", 54)});
    layout(SpanSpec{"boundary extra 2"});
    layout(SpanSpec{unique_text("boundary filler", 52)});
    EXPECT_EQ(cache_messages(capture), (Messages{"glyph cache hit", "glyph cache hit", "glyph cache miss",
                                                 "glyph cache store"}));
}

// However many long texts are laid out, the cache holds at most its byte
// budget: storing past it removes the oldest entries at once, not at the
// next prune, and a layout in use stays whole for its holder.
TEST_F(GlyphCacheTest, LongTextsStayWithinTheByteBudget) {
    const std::string filler(50'000, 'a');
    const std::size_t before = glyph_cache_bytes();
    const auto first = layout(SpanSpec{"budget 0 " + filler});
    const std::size_t one = glyph_cache_bytes() - before;
    ASSERT_GT(first->glyphs.size(), 40'000u);
    const int count = static_cast<int>(2 * kGlyphCacheBytes / (one > 0 ? one : 1)) + 2;
    for (int i = 1; i < count; ++i) {
        layout(SpanSpec{unique_text("budget", i) + " " + filler});
        ASSERT_LE(glyph_cache_bytes(), kGlyphCacheBytes) << i;
    }
    EXPECT_GT(glyph_cache_bytes(), kGlyphCacheBytes / 2);
    EXPECT_EQ(first->glyphs.size(), layout(SpanSpec{"budget 0 " + filler})->glyphs.size());
    ScopedCapture capture;
    layout(SpanSpec{unique_text("budget", count - 1) + " " + filler});
    layout(SpanSpec{unique_text("budget", 1) + " " + filler});
    EXPECT_EQ(cache_messages(capture), (Messages{"glyph cache hit", "glyph cache miss", "glyph cache store"}));
}

TEST_F(GlyphCacheTest, ConcurrentMissesLeaveOneEntry) {
    const std::size_t before = cache_size();
    const std::vector<TextSpan> spans = {text_test::make_span({"concurrent block"})};
    std::shared_ptr<const LaidOutText> results[2];
    std::latch start(2);
    auto worker = [&](int i) {
        start.arrive_and_wait();
        auto context = TEXT_CONTEXT.borrow();
        results[i] = cached_layout(*context, text_test::refs(spans));
    };
    std::thread t0(worker, 0), t1(worker, 1);
    t0.join();
    t1.join();
    ASSERT_TRUE(results[0] && results[1]);
    EXPECT_EQ(*results[0], *results[1]);
    EXPECT_FALSE(results[0]->glyphs.empty());
    const auto now = layout(spans);
    EXPECT_EQ(*now, *results[0]);
    EXPECT_EQ(cache_size(), before + 1);
}

// Threads that meet a block at once, each with a Pango font map of its own
// (a new thread's first layout), lay it out alike: a frame's text does not
// depend on which threads drew it. The family is not installed and the
// underscores and equals signs are in no font, the case where fresh font
// maps could choose a notdef box or nothing.
TEST_F(GlyphCacheTest, FreshThreadsMeetingABlockLayItOutAlike) {
    constexpr int kThreads = 8;
    for (int round = 0; round < 12; ++round) {
        const std::vector<TextSpan> spans = {
            text_test::make_span({unique_text("def render_frames(scene, threads=8): pool_size = threads", round), 24,
                                  "DejaVu Sans Mono"})};
        std::vector<std::shared_ptr<const LaidOutText>> results(kThreads);
        std::latch start(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                auto context = TEXT_CONTEXT.borrow();
                results[std::size_t(i)] = cached_layout(*context, text_test::refs(spans));
            });
        }
        for (auto& t : threads) t.join();
        for (int i = 1; i < kThreads; ++i) {
            ASSERT_TRUE(results[std::size_t(i)]);
            EXPECT_EQ(*results[std::size_t(i)], *results[0]) << "round " << round << ", thread " << i;
        }
    }
}

}  // namespace

namespace {

// A block of kMaxBlockCharacters characters (the separator between spans and
// a character of several bytes counted once) is laid out; one more is
// refused once, with a warning, and lays out as nothing.
TEST_F(GlyphCacheTest, BlocksOverTheCharacterCapAreRefusedOnce) {
    // "é" is two bytes and one character; spaces lay out without outlines.
    const std::string head = "x\xC3\xA9";
    const std::string fill(renderer_core::kMaxBlockCharacters - 2 - 1 - 1, ' ');
    const std::vector<TextSpan> at_cap = {text_test::make_span({head}), text_test::make_span({fill + "y"})};
    EXPECT_EQ(block_characters(text_test::refs(at_cap)), renderer_core::kMaxBlockCharacters);
    {
        ScopedCapture capture;
        const auto laid_out = layout(at_cap);
        EXPECT_FALSE(laid_out->glyphs.empty());
        EXPECT_GT(laid_out->width, 0.0f);
        for (const auto& e : capture.events()) EXPECT_NE(e.level, support::log::Level::Warn) << e.message;
    }
    const std::vector<TextSpan> over = {text_test::make_span({head}), text_test::make_span({fill + "yz"})};
    ScopedCapture capture;
    for (int i = 0; i < 3; ++i) {
        const auto refused = layout(over);
        EXPECT_TRUE(refused->glyphs.empty());
        EXPECT_EQ(refused->width, 0.0f);
        EXPECT_EQ(refused->height, 0.0f);
    }
    std::vector<std::string> warnings;
    for (const auto& e : capture.events())
        if (e.level == support::log::Level::Warn) warnings.push_back(e.target + ": " + e.message);
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "renderer_core::text: text not drawn: a text block holds more than 100000 characters"}));
}

}  // namespace

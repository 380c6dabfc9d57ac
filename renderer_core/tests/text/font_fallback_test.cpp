// The font that draws a character its span's font lacks follows from the
// fonts alone: not from what the thread laid out before, nor from which
// thread asks first. Fixture fonts only: "Quill Fallback" has Devanagari
// KA, the vowel sign I and U+1F389 and nothing else; no font has U+1F600,
// U+FFFD, U+2603, '_' or '='.

#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "renderer_core/resources.hpp"
#include "renderer_core/text_layout.hpp"
#include "text_test_support.hpp"

namespace {

using namespace renderer_core;
using text_test::SpanSpec;

using Block = std::vector<SpanSpec>;

struct Target {
    const char* name;
    Block block;
};

const std::vector<Target>& targets() {
    static const std::vector<Target> all = {
        {"emoji in a fallback font", {{"\U0001F389 x", 10, "sans-serif"}}},
        {"emoji in no font", {{"\U0001F600 x", 10, "sans-serif"}}},
        {"Devanagari with a mark", {{"\u0915\u093F x", 10, "sans-serif"}}},
        {"replacement character", {{"a\uFFFDb", 10, "sans-serif"}}},
        {"no font, family not installed", {{"x_y = 1", 24, "DejaVu Sans Mono"}}},
        {"no font, registered family", {{"\u2603 snow \U0001F600", 12, "Quill Extra"}}},
        {"spans of several styles",
         {{"Quill \U0001F600", 10, "sans-serif", 700}, {"\U0001F389\uFFFD\u0915", 14, "serif", 400, true}}},
    };
    return all;
}

std::vector<TextSpan> spans_of(const Block& block) {
    std::vector<TextSpan> spans;
    for (const SpanSpec& s : block) spans.push_back(text_test::make_span(s));
    return spans;
}

// Lays out `history`, then `target`, with the thread's own text context
// and no glyph cache in between.
LaidOutText lay_out_after(const std::vector<Block>& history, const Block& target) {
    auto context = TEXT_CONTEXT.borrow();
    for (const Block& block : history) {
        const auto spans = spans_of(block);
        (void)layout_spans(*context, text_test::refs(spans));
    }
    const auto spans = spans_of(target);
    return layout_spans(*context, text_test::refs(spans));
}

// The same, on a thread of its own whose text context is new.
LaidOutText lay_out_on_new_thread(const std::vector<Block>& history, const Block& target) {
    LaidOutText result;
    std::thread([&] { result = lay_out_after(history, target); }).join();
    return result;
}

// The target's characters in other families and styles.
std::vector<Block> restyled(const Block& target) {
    std::vector<Block> blocks;
    for (const auto& [family, weight, italic] : {std::tuple{"Quill Extra", 400.0, false}, {"monospace", 700.0, true},
                                                 {"serif", 400.0, true}, {"Quill Fallback", 400.0, false}}) {
        Block block;
        for (SpanSpec s : target) {
            s.family = family;
            s.weight = weight;
            s.italic = italic;
            block.push_back(s);
        }
        blocks.push_back(block);
    }
    return blocks;
}

class FontFallback : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        text_test::init_fixture_resources();
        dir_ = new text_test::TempDir();
        for (const char* name : {"QuillExtra-Regular.ttf", "QuillFallback-Regular.ttf"})
            text_test::copy_extra_font(name, dir_->path() / name);
        const std::vector<std::filesystem::path> dirs = {dir_->path()};
        ASSERT_TRUE(load_font_directories(std::span<const std::filesystem::path>(dirs)));
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static inline text_test::TempDir* dir_ = nullptr;
};

TEST_F(FontFallback, ACharacterTheSpanFontLacksIsDrawnByTheFirstFontThatHasIt) {
    // Every advance of Quill Fallback is 700 units; the fixture's space 250.
    const LaidOutText popper = lay_out_on_new_thread({}, {{"\U0001F389", 10, "sans-serif"}});
    EXPECT_FLOAT_EQ(popper.width, 7.0f);
    ASSERT_EQ(popper.glyphs.size(), 1u);
    const LaidOutText ka = lay_out_on_new_thread({}, {{"\u0915\u093F", 10, "sans-serif", 700, true}});
    EXPECT_FLOAT_EQ(ka.width, 14.0f);
    EXPECT_EQ(ka.glyphs.size(), 2u);
    // Ordinary text stays with its own font; a character no font has takes
    // the advance of its font's .notdef (600 units in the fixture).
    EXPECT_NEAR(lay_out_on_new_thread({}, {{"ab", 10, "sans-serif"}}).width, 4.0f + 4.1f, 1e-3f);
    EXPECT_NEAR(lay_out_on_new_thread({}, {{"a\uFFFDb", 10, "sans-serif"}}).width, 4.0f + 6.0f + 4.1f, 1e-3f);
    EXPECT_NEAR(lay_out_on_new_thread({}, {{"a\uFFFD", 10, "Quill Extra"}}).width, 9.0f + 6.0f, 1e-3f);
}

// Each target laid out after other texts (its characters in other fonts,
// the other targets in either order) gives the layout it has on a new thread.
TEST_F(FontFallback, WhatCameBeforeChangesNoLayout) {
    std::vector<Block> forward;
    for (const Target& t : targets()) forward.push_back(t.block);
    const std::vector<Block> backward(forward.rbegin(), forward.rend());
    for (const Target& target : targets()) {
        const LaidOutText fresh = lay_out_on_new_thread({}, target.block);
        ASSERT_FALSE(fresh.width == 0) << target.name;
        for (const Block& before : restyled(target.block))
            EXPECT_EQ(lay_out_on_new_thread({before}, target.block), fresh) << target.name << ", after a restyled copy";
        EXPECT_EQ(lay_out_on_new_thread(restyled(target.block), target.block), fresh) << target.name << ", after all";
        EXPECT_EQ(lay_out_on_new_thread(forward, target.block), fresh) << target.name << ", after every target";
        EXPECT_EQ(lay_out_on_new_thread(backward, target.block), fresh) << target.name << ", after them reversed";
        EXPECT_EQ(lay_out_after({}, target.block), lay_out_after(forward, target.block))
            << target.name << ", on this thread";
    }
}

// Sixteen new threads lay out every target at once, each after its own
// history: all of them give one layout per target, round after round.
TEST_F(FontFallback, ThreadsMeetingTheTargetsAtOnceLayThemOutAlike) {
    std::vector<LaidOutText> expected;
    for (const Target& t : targets()) expected.push_back(lay_out_on_new_thread({}, t.block));
    constexpr int kThreads = 16;
    const std::size_t n = targets().size();
    for (int round = 0; round < 6; ++round) {
        std::vector<std::vector<LaidOutText>> results(kThreads, std::vector<LaidOutText>(n));
        std::latch start(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                auto context = TEXT_CONTEXT.borrow();
                for (std::size_t k = 0; k < n; ++k) {
                    // Each thread meets the targets in its own order, its
                    // history the ones it met before.
                    const std::size_t at = (k + std::size_t(i) + std::size_t(round)) % n;
                    const Block& own = targets()[at].block;
                    const auto spans = spans_of(i % 2 ? own : restyled(own)[std::size_t(i / 2) % 4]);
                    (void)layout_spans(*context, text_test::refs(spans));
                    const auto target = spans_of(targets()[at].block);
                    results[std::size_t(i)][at] = layout_spans(*context, text_test::refs(target));
                }
            });
        }
        for (auto& t : threads) t.join();
        for (int i = 0; i < kThreads; ++i)
            for (std::size_t k = 0; k < n; ++k)
                EXPECT_EQ(results[std::size_t(i)][k], expected[k])
                    << targets()[k].name << ", round " << round << ", thread " << i;
    }
}

}  // namespace

// Fonts registered on one thread reach text laid out on another thread
// whose text context already existed, and SVG font maps bound afterwards.

#include <gtest/gtest.h>
#include <pango/pangocairo.h>

#include <latch>
#include <thread>

#include "renderer_core/glyph_cache.hpp"
#include "renderer_core/resources.hpp"
#include "text_test_support.hpp"

namespace {

using namespace renderer_core;

// Advance of the first glyph of "ab" in the family, at 10 px.
float first_advance(const std::string& text, const std::string& family) {
    std::vector<TextSpan> spans = {text_test::make_span({text, 10, family})};
    auto context = TEXT_CONTEXT.borrow();
    const auto layout = cached_layout(*context, text_test::refs(spans));
    EXPECT_GE(layout->glyphs.size(), 2u);
    return layout->glyphs.size() >= 2 ? layout->glyphs[1].x - layout->glyphs[0].x : -1;
}

bool default_svg_font_map_has(const std::string& family) {
    PangoFontMap* map = pango_cairo_font_map_get_default();
    PangoFontFamily** families = nullptr;
    int n = 0;
    pango_font_map_list_families(map, &families, &n);
    bool found = false;
    for (int i = 0; i < n; ++i) found = found || family == pango_font_family_get_name(families[i]);
    g_free(families);
    return found;
}

TEST(FontsAcrossThreads, RegistrationReachesExistingContexts) {
    text_test::init_fixture_resources();
    text_test::TempDir tmp;
    text_test::copy_extra_font("QuillExtra-Regular.ttf", tmp.path() / "QuillExtra-Regular.ttf");

    std::latch before_done(1), registered(1);
    float before = 0, after = 0, cached = 0;
    bool svg_before = true, svg_old_db = true, svg_after = false;
    std::thread worker([&] {
        // This thread's context and SVG font map exist before the registration.
        before = first_advance("ab", "Quill Extra");
        const FontDatabaseHandle old_db = current_font_database();
        use_font_database_for_svg(*old_db);
        svg_before = default_svg_font_map_has("Quill Extra");
        before_done.count_down();
        registered.wait();

        after = first_advance("abc", "Quill Extra");
        cached = first_advance("ab", "Quill Extra");  // the earlier block stays as it was laid out
        use_font_database_for_svg(*old_db);
        svg_old_db = default_svg_font_map_has("Quill Extra");
        use_font_database_for_svg(*current_font_database());
        svg_after = default_svg_font_map_has("Quill Extra");
    });
    before_done.wait();
    const std::vector<std::filesystem::path> dirs = {tmp.path()};
    EXPECT_TRUE(load_font_directories(std::span<const std::filesystem::path>(dirs)));
    registered.count_down();
    worker.join();

    EXPECT_NEAR(before, 4.0f, 1e-3f);  // the fixture font stands in
    EXPECT_NEAR(after, 9.0f, 1e-3f);   // every glyph of Quill Extra advances 900 units
    EXPECT_NEAR(cached, 4.0f, 1e-3f);
    EXPECT_FALSE(svg_before);
    EXPECT_FALSE(svg_old_db);
    EXPECT_TRUE(svg_after);
    // And on this thread, whose context is made only now.
    EXPECT_NEAR(first_advance("abcd", "Quill Extra"), 9.0f, 1e-3f);
}

}  // namespace

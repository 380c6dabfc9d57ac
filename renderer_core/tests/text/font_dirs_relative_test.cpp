// Fonts registered from a relative directory keep working after the
// working directory changes (the project server changes it after loading
// the configured font directories).

#include <gtest/gtest.h>

#include "renderer_core/glyph_cache.hpp"
#include "renderer_core/resources.hpp"
#include "text_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace renderer_core;

TEST(FontDirsRelative, RelativeDirectoryFontsSurviveAChangeOfWorkingDirectory) {
    text_test::init_fixture_resources();
    text_test::TempDir tmp;
    text_test::copy_extra_font("QuillExtra-Regular.ttf", tmp.path() / "project" / "fonts" / "QuillExtra-Regular.ttf");
    fs::create_directories(tmp.path() / "elsewhere" / "more");

    const fs::path old_cwd = fs::current_path();
    fs::current_path(tmp.path() / "project");
    const std::vector<std::string> relative = {"fonts"};
    EXPECT_TRUE(load_font_directories(std::span<const std::string>(relative)));
    fs::current_path(tmp.path() / "elsewhere");
    // Another new directory rebuilds the fonts from everything registered so far.
    const std::vector<std::string> more = {"more"};
    EXPECT_TRUE(load_font_directories(std::span<const std::string>(more)));
    fs::current_path(old_cwd);

    EXPECT_TRUE(text_test::has_family(*current_font_database(), "Quill Extra"));
    std::vector<TextSpan> spans = {text_test::make_span({"ab", 10, "Quill Extra"})};
    auto context = TEXT_CONTEXT.borrow();
    const auto layout = cached_layout(*context, text_test::refs(spans));
    ASSERT_EQ(layout->glyphs.size(), 2u);
    EXPECT_NEAR(layout->glyphs[1].x, 9.0f, 1e-3f);
}

}  // namespace

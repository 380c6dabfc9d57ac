// Everything that needs the rendering resources fails cleanly before
// Resources::init() and works after it. One test: the order matters.

#include <gtest/gtest.h>

#include <string>

#include "renderer_core/glyph_cache.hpp"
#include "renderer_core/resources.hpp"
#include "text_test_support.hpp"

namespace {

using namespace renderer_core;

template <typename F>
std::string internal_error_of(F&& f) {
    try {
        f();
    } catch (const InternalError& e) {
        return e.what();
    }
    return "<no InternalError>";
}

TEST(ResourcesInit, UseBeforeInitIsAnInternalErrorAndInitRunsOnce) {
    const std::string message = "renderer_core::Resources::init() must be called before rendering";
    const std::vector<TextChild> children = {text_test::span_child({"text"})};
    const std::vector<std::string> dirs = {"/nonexistent"};
    EXPECT_EQ(internal_error_of([] { (void)Resources::get(); }), message);
    EXPECT_EQ(internal_error_of([&] { (void)measure_text(children); }), message);
    EXPECT_EQ(internal_error_of([] { (void)TEXT_CONTEXT.borrow(); }), message);
    EXPECT_EQ(internal_error_of([] { (void)init_text_context(); }), message);
    EXPECT_EQ(internal_error_of([] { (void)current_font_database(); }), message);
    EXPECT_EQ(internal_error_of([&] { (void)load_font_directories(std::span<const std::string>(dirs)); }), message);
    // The glyph cache itself needs no resources.
    EXPECT_NO_THROW(prune_glyph_cache());

    text_test::init_fixture_resources();
    const Resources* first = &Resources::get();
    Resources::init();
    EXPECT_EQ(&Resources::get(), first);

    // A failed first borrow left the slot free.
    const TextSize size = measure_text(children);
    EXPECT_GT(size.width, 0.0f);
    EXPECT_FLOAT_EQ(size.height, 10.0f);
}

}  // namespace

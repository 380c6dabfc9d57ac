// Before Resources::init(), SVG loads are an internal error; raster loads work.
// Its own executable, so that nothing has initialised the resources.

#include <gtest/gtest.h>

#include <functional>

#include "image_test_util.hpp"
#include "renderer_core/resources.hpp"

using namespace renderer_core;
using namespace image_test;

namespace {

void expect_internal_error(const std::function<void()>& f) {
    try {
        f();
        ADD_FAILURE() << "no error raised";
    } catch (const InternalError& e) {
        EXPECT_STREQ(e.what(), "renderer_core::Resources::init() must be called before rendering");
    }
}

TEST(SvgBeforeResourcesInit, IsTheInternalErrorAndCachesNothing) {
    expect_internal_error([] { load_image(fixture("layers.svg")); });
    expect_internal_error([] { load_image(fixture("layers.svgz")); });
    expect_internal_error([] { load_svg_layer(fixture("layers.svg"), "left"); });
    expect_internal_error([] { image_size(fixture("layers.svg")); });
    EXPECT_NE(load_image(fixture("rgba8.png")), nullptr);
    EXPECT_NE(load_image(fixture("layers.ora")), nullptr);

    Resources::init();
    EXPECT_NE(load_image(fixture("layers.svg")), nullptr);
}

}  // namespace

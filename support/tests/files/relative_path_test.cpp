/*
 * Checks that has_parent_component flags a path only when some component, split on either '/' or
 * '\\', is exactly "..": other dot runs, dots inside names, empty paths and bare separators never
 * climb.
 */
#include "support/relative_path.hpp"

#include <gtest/gtest.h>

namespace {

TEST(RelativePath, ParentComponentUnderEitherSeparator) {
    struct Case {
        std::string_view path;
        bool climbs;
    };
    const Case cases[] = {
        {"", false},
        {"a/b.png", false},
        {"..", true},
        {"../a", true},
        {"a/..", true},
        {"a/../b", true},
        {"a\\..\\b", true},
        {"a/..\\b", true},
        {"..\\", true},
        {"...", false},
        {"a..b/c", false},
        {"a/.../b", false},
        {"./a", false},
        {"//", false},
    };
    for (const auto& c : cases) EXPECT_EQ(support::has_parent_component(c.path), c.climbs) << c.path;
}

}  // namespace

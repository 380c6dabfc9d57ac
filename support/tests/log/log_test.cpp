#include "support/log.hpp"

#include <gtest/gtest.h>

using support::log::Level;
using support::log::enabled;
using support::log::set_filter;

namespace {

struct FilterCase {
    const char* spec;
    bool parses;
    Level level;
    const char* target;
    bool expect;
};

class LogFilter : public ::testing::TestWithParam<FilterCase> {};

TEST_P(LogFilter, DirectivesSelectByLongestPrefix) {
    const auto& c = GetParam();
    ASSERT_TRUE(set_filter("debug"));
    EXPECT_EQ(set_filter(c.spec), c.parses) << c.spec;
    EXPECT_EQ(enabled(c.level, c.target), c.expect) << c.spec << " / " << c.target;
}

INSTANTIATE_TEST_SUITE_P(
    Table, LogFilter,
    ::testing::Values(
        FilterCase{"warn", true, Level::Info, "server", false},
        FilterCase{"warn", true, Level::Warn, "server", true},
        FilterCase{"info,engine=trace", true, Level::Trace, "engine::eval", true},
        FilterCase{"info,engine=trace", true, Level::Debug, "server", false},
        FilterCase{"info,server::service=warn", true, Level::Info, "server::service", false},
        FilterCase{"info,server::service=warn", true, Level::Info, "server::lancher", true},
        FilterCase{"server=debug", true, Level::Debug, "engine::eval", false},
        FilterCase{"renderer_core::glyph_cache", true, Level::Trace, "renderer_core::glyph_cache", true},
        FilterCase{"renderer_core=off", true, Level::Warn, "renderer_core::resources", false},
        FilterCase{"WARN", true, Level::Warn, "x", true},
        // A malformed directive rejects the whole filter; the previous one stays.
        FilterCase{"info,engine=loud", false, Level::Debug, "server", true},
        FilterCase{"=info", false, Level::Debug, "server", true},
        FilterCase{"a=b=c", false, Level::Trace, "server", false}));

TEST(Log, TraceIsOffByDefaultAndCaptureSeesEverything) {
    ASSERT_TRUE(set_filter("debug"));
    EXPECT_FALSE(enabled(Level::Trace, "engine::avalue"));
    support::log::ScopedCapture cap;
    int evaluated = 0;
    QS_LOG(Trace, "engine::avalue", (++evaluated, "keyframe"), {"frame", 3}, {"value", 1.5});
    ASSERT_EQ(cap.events().size(), 1u);
    EXPECT_EQ(evaluated, 1);
    EXPECT_EQ(support::log::format_plain(cap.events()[0]), "TRACE engine::avalue: keyframe frame=3 value=1.5");
}

TEST(Log, MessageIsNotBuiltWhenLevelIsOff) {
    ASSERT_TRUE(set_filter("warn"));
    int evaluated = 0;
    QS_LOG(Debug, "server", (++evaluated, "never"));
    EXPECT_EQ(evaluated, 0);
}

}  // namespace

/*
 * Tests the process-wide log filter and the event capture. set_filter takes comma-separated
 * directives, a bare level or target=level, and enabled answers by the matching directive. QS_LOG
 * and QS_SPAN evaluate their arguments only when the event will be seen. ScopedCapture collects
 * events, and format_plain renders them with escaping and span prefixes. Because the filter is
 * shared state, tests set it first or restore "debug" after.
 */
#include "support/log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using support::log::Level;
using support::log::enabled;
using support::log::set_filter;

namespace {

// One row: the spec given to set_filter, whether it parses, and the level and target then asked of
// enabled with the answer expected.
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
    // Each row starts from "debug", so a rejected spec leaves that filter in force: Debug on
    // server stays on and Trace stays off.
    ASSERT_TRUE(set_filter("debug"));
    EXPECT_EQ(set_filter(c.spec), c.parses) << c.spec;
    EXPECT_EQ(enabled(c.level, c.target), c.expect) << c.spec << " / " << c.target;
}

// A directive reaches its target and the targets under it: server::service=warn leaves
// server::lancher at info, server=debug does not reach engine::eval, and a bare target enables
// every level for it. Level names match regardless of case.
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
    // The filter turns this Trace event off, yet the capture still receives it, and the message
    // expression runs exactly once.
    QS_LOG(Trace, "engine::avalue", (++evaluated, "keyframe"), {"frame", 3}, {"value", 1.5});
    ASSERT_EQ(cap.events().size(), 1u);
    EXPECT_EQ(evaluated, 1);
    EXPECT_EQ(support::log::format_plain(cap.events()[0]), "TRACE engine::avalue: keyframe frame=3 value=1.5");
}

TEST(Log, MessageIsNotBuiltWhenLevelIsOff) {
    ASSERT_TRUE(set_filter("warn"));
    int evaluated = 0;
    // With no capture open and the filter at warn, the message expression is never evaluated.
    QS_LOG(Debug, "server", (++evaluated, "never"));
    EXPECT_EQ(evaluated, 0);
}

// Every field value comes from outside as far as the sink knows; a message
// is the program's words with its outside values escaped by MessageText.
TEST(Log, FieldValuesAndTheOutsideValuesOfMessagesAreEscaped) {
    support::log::ScopedCapture cap;
    const std::string path = "out/a\nWARN forged\x1b[2K\xFF.png";
    QS_LOG(Info, "server::render", support::format_message("wrote {}", path), {"path", path}, {"frame", 1});
    ASSERT_EQ(cap.events().size(), 1u);
    EXPECT_EQ(cap.events()[0].fields[0].second, path) << "captured as given";
    // Levels are right-aligned to five characters, hence the leading space before INFO and WARN.
    EXPECT_EQ(support::log::format_plain(cap.events()[0]),
              " INFO server::render: wrote out/a\\nWARN forged\\u{1b}[2K\xEF\xBF\xBD.png "
              "path=out/a\\nWARN forged\\u{1b}[2K\xEF\xBF\xBD.png frame=1");
}

TEST(Log, SpansPrefixTheEventsInsideThemOutermostFirst) {
    ASSERT_TRUE(set_filter("debug,engine::avalue=trace"));
    support::log::ScopedCapture cap;
    {
        // Spans last until their scope ends; each event is prefixed by the open spans, outermost
        // first, joined by ':', with fields in braces.
        QS_SPAN(frame, Debug, "engine::eval", "frame", {"frame", 4});
        QS_LOG(Debug, "engine::eval", "outer");
        {
            QS_SPAN(node, Trace, "engine::eval", "node.eval", {"node_id", 7});
            QS_SPAN(value, Trace, "engine::avalue", "av.eval");
            QS_SPAN(named, Trace, "engine::eval", "named", {"name", "a\tb"}, {"x", 0.5});
            QS_LOG(Trace, "engine::avalue", "inner", {"t", 0.25});
        }
        // The inner spans have closed, so only frame prefixes this event; the next event, outside
        // both blocks, has no prefix.
        QS_LOG(Warn, "renderer_core::image_cache", "after");
    }
    QS_LOG(Warn, "server", "outside");
    std::vector<std::string> lines;
    for (const auto& e : cap.events()) lines.push_back(support::log::format_plain(e));
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "DEBUG frame{frame=4}: engine::eval: outer",
                         "TRACE frame{frame=4}:node.eval{node_id=7}:av.eval:named{name=a\\tb x=0.5}: engine::avalue: "
                         "inner t=0.25",
                         " WARN frame{frame=4}: renderer_core::image_cache: after",
                         " WARN server: outside",
                     }));
    // Restores "debug" so the engine::avalue directive does not leak into later tests.
    ASSERT_TRUE(set_filter("debug"));
}

TEST(Log, ASpanThatIsOffBuildsNothing) {
    ASSERT_TRUE(set_filter("info"));
    int evaluated = 0;
    {
        // Neither span is enabled under info and no capture is open, so the increments in their
        // fields never run.
        QS_SPAN(span, Trace, "engine::eval", "node.eval", {"node_id", ++evaluated});
        QS_SPAN(frame, Debug, "engine::eval", "frame", {"frame", ++evaluated});
    }
    EXPECT_EQ(evaluated, 0);
    ASSERT_TRUE(set_filter("debug"));
}

}  // namespace

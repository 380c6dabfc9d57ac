// Keyframe evaluation: values, transitions, holds and the TRACE events.

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "doc_builder.hpp"
#include "engine/eval.hpp"
#include "support/log.hpp"

namespace {

using namespace evaltest;
using engine::EvalContext;
using engine::NodeId;
using engine::NodeKind;

// A captured log event, reduced to its message and fields.
struct Event {
    std::string message;
    std::map<std::string, std::string> fields;
};

// A document whose rect 1 has the given x (any float expression).
struct FloatFixture {
    // Builds a one-scene document whose only root is rect 1, with x set to the given expression.
    explicit FloatFixture(const std::string& x) : def(parse(scene({rect(1, {{"x", x}})}, "[1]"))) {}
    // Dereferences without checks, so node 1 must exist and be a Rect.
    const engine::FloatExpr& x() const {
        return def.scenes()[0].find_node(NodeId{1})->kind.get_if<NodeKind::Rect>()->position.x;
    }
    // Value at the frame, with the keyframe events it emitted.
    std::pair<support::Result<double>, std::vector<Event>> at(std::uint32_t frame) const {
        // A fresh context per call, so nothing evaluated at one frame carries over to another.
        EvalContext ctx(def.scenes()[0], frame);
        // Captures only what is logged while this object lives, which is the single eval_float
        // call.
        support::log::ScopedCapture capture;
        auto value = engine::eval_float(x(), ctx);
        std::vector<Event> events;
        for (const auto& e : capture.events()) {
            // Other targets, such as the arithmetic events from "engine::eval", are dropped.
            if (e.target != "engine::avalue") continue;
            Event ev{e.message, {}};
            // Copying into a map makes field comparison order-independent; a repeated key keeps
            // its last value.
            for (const auto& [k, v] : e.fields) ev.fields[k] = v;
            events.push_back(ev);
        }
        return {value, events};
    }
    // References returned by x() point into this document, so they are valid only while the
    // fixture lives.
    engine::AnimationDef def;
};

struct KeyframeCase {
    const char* name;
    std::string x;
    std::uint32_t frame;
    double expected;
    std::optional<Event> event;  // none: no event at all
};

class KeyframeTable : public ::testing::TestWithParam<KeyframeCase> {};

// Each case evaluates the x expression at one frame and checks both the value and the single
// keyframe event it should log.
TEST_P(KeyframeTable, ValueAndEvent) {
    const KeyframeCase& c = GetParam();
    FloatFixture fx(c.x);
    auto [value, events] = fx.at(c.frame);
    ASSERT_TRUE(value) << value.error();
    EXPECT_DOUBLE_EQ(*value, c.expected);
    if (!c.event) {
        // The streamed message is only built when the check fails, and then events is non-empty,
        // so front() is valid.
        EXPECT_TRUE(events.empty()) << events.front().message;
        return;
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, c.event->message);
    EXPECT_EQ(events[0].fields, c.event->fields);
}

// 10 at frame 0, rising linearly to 20 at frame 10.
const std::string kLinear = keyframes({kf(0, "10"), kf(10, "20")});
// The first keyframe is at frame 5, so earlier frames give its value 1 with no event.
const std::string kLate = keyframes({kf(5, "1"), kf(10, "2")});
// "S" on the right keyframe keeps 0 until frame 10, then jumps to 100.
const std::string kStep = keyframes({kf(0, "0"), kf(10, "100", "S")});
// Holds 0 through frame 10, then rises linearly to 100 at frame 20.
const std::string kHoldThenLinear = keyframes({kf(0, "0"), hold(10), kf(20, "100")});
const std::string kTwoHolds = keyframes({kf(0, "7"), hold(4), hold(8), kf(12, "9", "S")});

// Event fields are the logged strings. In midway, t = (5−0)/(10−0) = 0.5 and the value is 10 +
// 0.5·10 = 15. In after_hold, t = (15−10)/(20−10) = 0.5 and the value is 0 + 0.5·100 = 50. Past
// the last keyframe, left_f is that keyframe's frame, including a trailing hold at frame 5.
INSTANTIATE_TEST_SUITE_P(
    Keyframes, KeyframeTable,
    ::testing::Values(
        KeyframeCase{"midway", kLinear, 5, 15.0,
                     Event{"interpolating", {{"frame", "5"}, {"left_f", "0"}, {"right_f", "10"}, {"t", "0.5"}}}},
        KeyframeCase{"exact", kLinear, 10, 20.0, Event{"exact keyframe", {{"frame", "10"}}}},
        KeyframeCase{"exact_first", kLinear, 0, 10.0, Event{"exact keyframe", {{"frame", "0"}}}},
        KeyframeCase{"after_last", kLinear, 12, 20.0,
                     Event{"holding (no right keyframe)", {{"frame", "12"}, {"left_f", "10"}}}},
        KeyframeCase{"before_first", kLate, 0, 1.0, std::nullopt},
        KeyframeCase{"before_first_late", kLate, 4, 1.0, std::nullopt},
        KeyframeCase{"step_before", kStep, 9, 0.0, Event{"sharp or hold, no interpolation", {{"frame", "9"}}}},
        KeyframeCase{"step_at", kStep, 10, 100.0, Event{"exact keyframe", {{"frame", "10"}}}},
        KeyframeCase{"hold_keeps", kHoldThenLinear, 7, 0.0, Event{"sharp or hold, no interpolation", {{"frame", "7"}}}},
        KeyframeCase{"hold_frame", kHoldThenLinear, 10, 0.0, Event{"exact keyframe", {{"frame", "10"}}}},
        KeyframeCase{"after_hold", kHoldThenLinear, 15, 50.0,
                     Event{"interpolating", {{"frame", "15"}, {"left_f", "10"}, {"right_f", "20"}, {"t", "0.5"}}}},
        KeyframeCase{"two_holds", kTwoHolds, 9, 7.0, Event{"sharp or hold, no interpolation", {{"frame", "9"}}}},
        KeyframeCase{"two_holds_end", kTwoHolds, 30, 9.0,
                     Event{"holding (no right keyframe)", {{"frame", "30"}, {"left_f", "12"}}}},
        KeyframeCase{"after_trailing_hold", keyframes({kf(0, "3"), hold(5)}), 9, 3.0,
                     Event{"holding (no right keyframe)", {{"frame", "9"}, {"left_f", "5"}}}},
        // Inherited wrappers are looked through.
        KeyframeCase{"inherited", "{\"expr\":{\"expr\":" + kLinear + "}}", 5, 15.0,
                     Event{"interpolating", {{"frame", "5"}, {"left_f", "0"}, {"right_f", "10"}, {"t", "0.5"}}}}),
    [](const ::testing::TestParamInfo<KeyframeCase>& p) { return std::string(p.param.name); });

// Keyframe values that are themselves animated run at the same frame.
TEST(Keyframes, NestedValueEmitsInnerEventsFirst) {
    // At frame 5 the inner list gives 5 and the outer t is 5/20 = 0.25, so the result is 5 +
    // 0.25·95 = 28.75.
    FloatFixture fx(keyframes({kf(0, keyframes({kf(0, "0"), kf(10, "10")})), kf(20, "100")}));
    auto [value, events] = fx.at(5);
    ASSERT_TRUE(value);
    // left = inner value 5, right = 100, t = 0.25.
    EXPECT_DOUBLE_EQ(*value, (100.0 - 5.0) * 0.25 + 5.0);
    ASSERT_EQ(events.size(), 2u);
    // The inner list's event (right keyframe at 10) is logged before the outer one (right keyframe
    // at 20).
    EXPECT_EQ(events[0].fields.at("right_f"), "10");
    EXPECT_EQ(events[1].fields.at("right_f"), "20");
}

// Keyframe lists with no value to fall back on yield the type's default
// instead of undefined behaviour.
TEST(Keyframes, EmptyOrHoldFirstListsGiveTheDefault) {
    // A keyframe list with no entries.
    const std::string empty = "{\"values\":[]}";
    const std::string hold_first = keyframes({hold(0), kf(10, "5")});
    // Frames 0 and 3 both fall before the hold-first list's first value at frame 10.
    for (const std::string& x : {empty, hold_first}) {
        FloatFixture fx(x);
        for (std::uint32_t f : {0u, 3u}) {
            auto [value, events] = fx.at(f);
            ASSERT_TRUE(value) << x;
            EXPECT_EQ(*value, 0.0) << x << " at " << f;
        }
    }
    // After the first value entry the hold-first list evaluates normally.
    FloatFixture fx(hold_first);
    // Frame 10 is the exact keyframe, and frame 12 holds past the last one.
    EXPECT_EQ(*fx.at(10).first, 5.0);
    EXPECT_EQ(*fx.at(12).first, 5.0);

    // The same for colours, texts and bools, through build_scene.
    auto def = parse(scene({text(1, ids({2}), {{"fill_color", empty}, {"font", empty}, {"italic", keyframes({hold(0), kf(10, "true")})}}),
                            t_span(2, "x")},
                           "[1]", {{"fill_color", empty}}));
    // The scene's own fill_color is also the empty list, passed as the scene attribute.
    auto s = engine::build_scene(def, 0, engine::SceneSelector::Global());
    ASSERT_TRUE(s) << s.error();
    // An empty list gives the scene fill opaque black.
    EXPECT_EQ(s->fill_color, (renderer_core::Color{0, 0, 0, 1}));
    const auto& t = std::get<renderer_core::TextNode>(s->children[0].kind);
    // The text's fill becomes absent, its font an empty string, and italic false.
    EXPECT_EQ(t.style.fill_color.value(), std::nullopt);
    EXPECT_EQ(t.style.font_family.value().str(), "");
    EXPECT_FALSE(t.style.italic.value());
}

TEST(Keyframes, FailingCallInRightKeyframeFailsEvenNearTheLeft) {
    // The right keyframe's value calls default_width on node 99, which does not exist.
    FloatFixture fx(keyframes({kf(0, "0"), kf(100, call1("default_width", 99))}));
    auto [value, events] = fx.at(1);
    // At frame 1 the right value is evaluated and its error fails the whole result before any
    // event is logged.
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error(), "node NodeId(99) not found");
    EXPECT_TRUE(events.empty());
    // Before the right keyframe is consulted (exact left frame) there is no error.
    EXPECT_TRUE(fx.at(0).first);
}

TEST(Keyframes, ColourFadesToAndFromAbsent) {
    using renderer_core::Color;
    // Evaluates rect 1's fill at the given frame. The value is dereferenced after only a non-fatal
    // check.
    auto colour_at = [](const std::string& fill, std::uint32_t frame) {
        auto def = parse(scene({rect(1, {{"fill_color", fill}})}, "[1]"));
        EvalContext ctx(def.scenes()[0], frame);
        auto c = engine::eval_color(
            def.scenes()[0].find_node(NodeId{1})->kind.get_if<NodeKind::Rect>()->style.fill_color, ctx);
        EXPECT_TRUE(c);
        return *c;
    };
    const std::string to_none = keyframes({kf(0, "\"red\""), kf(4, "{\"expr\":null}")});
    // At t = 1/4, fading to absent keeps red and lowers alpha from 1 to 0.75.
    EXPECT_EQ(colour_at(to_none, 1), (Color{1, 0, 0, 0.75f}));
    // At the right keyframe itself, the colour is absent.
    EXPECT_EQ(colour_at(to_none, 4), std::nullopt);
    const std::string from_none = keyframes({kf(0, "{\"expr\":null}"), kf(4, "\"#00ff00\"")});
    // Fading in from absent uses the target's channels with alpha 0.25 at t = 1/4.
    EXPECT_EQ(colour_at(from_none, 1), (Color{0, 1, 0, 0.25f}));
    const std::string both = keyframes({kf(0, "\"#000000\""), kf(4, "\"#ffffff\"")});
    // At t = 0.5 each channel is halfway between 0 and 1, and alpha stays 1.
    EXPECT_EQ(colour_at(both, 2), (Color{0.5f, 0.5f, 0.5f, 1}));

    EXPECT_EQ(engine::lerp_color(std::nullopt, std::nullopt, 0.5), std::nullopt);
}

TEST(Keyframes, TextAndBoolSwitchAtTheRightKeyframeButStillReportInterpolation) {
    auto def = parse(scene({text(1, ids({2}), {{"italic", keyframes({kf(0, "false"), kf(10, "true")})}}),
                            t_span(2, "", {{"text", keyframes({kf(0, "\"a\""), kf(10, "\"b\"")})}})},
                           "[1]"));
    const auto& span = def.scenes()[0].find_node(NodeId{2})->kind.get_if<NodeKind::TextSpan>()->text;
    const auto& italic = def.scenes()[0].find_node(NodeId{1})->kind.get_if<NodeKind::Text>()->text_style.italic;
    // These frames cover before, midway, just before, at and after the switch at frame 10.
    for (std::uint32_t f : {0u, 5u, 9u, 10u, 11u}) {
        EvalContext ctx(def.scenes()[0], f);
        support::log::ScopedCapture capture;
        // The text does not blend: it keeps "a" until the right keyframe's frame, then takes "b".
        EXPECT_EQ(engine::eval_text(span, ctx).str(), f >= 10 ? "b" : "a") << f;
        EXPECT_EQ(*engine::eval_bool(italic, ctx), f >= 10) << f;
        // At frame 5 each of the two evaluations logs one event, and the first reports
        // interpolating even though the value is not blended.
        if (f == 5) {
            ASSERT_EQ(capture.events().size(), 2u);
            EXPECT_EQ(capture.events()[0].message, "interpolating");
        }
    }
}

}  // namespace

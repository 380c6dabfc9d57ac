// The spans of a frame's evaluation around the events inside them: "frame",
// "node.eval" per node, av.eval per keyframed value and node_transform per
// transform call, outermost first.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "doc_builder.hpp"
#include "engine/eval.hpp"
#include "probe.hpp"
#include "support/log.hpp"

namespace {

using namespace evaltest;

// The events of one build_scene as their plain lines, without the glyph cache's.
std::vector<std::string> lines_of(const engine::AnimationDef& def, std::uint32_t frame) {
    support::log::ScopedCapture capture;
    auto scene = engine::build_scene(def, frame, engine::SceneSelector::Global());
    EXPECT_TRUE(scene) << scene.error();
    std::vector<std::string> lines;
    for (const auto& e : capture.events())
        if (e.target.starts_with("engine::")) lines.push_back(support::log::format_plain(e));
    return lines;
}

TEST(EvaluationSpans, EventsShowTheNodeValueAndTransformTheyBelongTo) {
    // Group 1 holds rect 2; rect 2's y maps a point of its space into rect 3's
    // through group 1, whose x is keyframed too.
    const auto def = parse(scene({group(1, ids({2}), {{"x", keyframes({kf(0, "0"), kf(10, "20")})}}),
                                  rect(2, {{"x", keyframes({kf(5, "7")})}, {"y", transform_call("y", 2, 3, "1", "0")}}),
                                  rect(3)},
                                 "[1,3]"));
    const std::vector<std::string> expected = {
        "TRACE frame{frame=5}:node.eval{node_id=1}:av.eval: engine::avalue: interpolating frame=5 left_f=0 right_f=10 "
        "t=0.5",
        "TRACE frame{frame=5}:node.eval{node_id=1}:node.eval{node_id=2}:av.eval: engine::avalue: exact keyframe "
        "frame=5",
        "TRACE frame{frame=5}:node.eval{node_id=1}:node.eval{node_id=2}: engine::eval: Call::NodeTransformY "
        "source=2 target=3",
        "TRACE frame{frame=5}:node.eval{node_id=1}:node.eval{node_id=2}:node_transform{source=2 target=3 x=1 y=0}:"
        "av.eval: engine::avalue: interpolating frame=5 left_f=0 right_f=10 t=0.5",
    };
    EXPECT_EQ(lines_of(def, 5), expected);
}

}  // namespace

/*
 * eval_in appends the probe rect to the caller's nodes and parses the document. It then evaluates
 * the probe's x through engine::eval_guarded_float, in a context for the first scene at the given
 * frame. value_in wraps eval_in, turning a failed evaluation into a test failure that names the
 * expression. transform_call and path_point_call build the JSON call objects that such expressions
 * embed.
 */
#pragma once
// Evaluates one float expression inside a document: the expression becomes
// the x of a probe rect that no root lists.

#include <string>
#include <vector>

#include "doc_builder.hpp"
#include "engine/eval.hpp"

namespace evaltest {

// The probe is found again by this id, so the caller's nodes should not use it.
inline constexpr int kProbe = 999999;

inline support::Result<double> eval_in(std::vector<std::string> nodes, const std::string& roots,
                                       const std::string& expr, std::uint32_t frame = 0,
                                       Overrides header = {}) {
    nodes.push_back(rect(kProbe, {{"x", expr}}));
    auto def = parse(scene(nodes, roots, header));
    const auto& sc = def.scenes()[0];
    engine::EvalContext ctx(sc, frame);
    const auto* probe = sc.find_node(engine::NodeId{kProbe});
    return engine::eval_guarded_float(ctx, probe->kind.get_if<engine::NodeKind::Rect>()->position.x);
}

inline double value_in(std::vector<std::string> nodes, const std::string& roots, const std::string& expr,
                       std::uint32_t frame = 0, Overrides header = {}) {
    auto r = eval_in(std::move(nodes), roots, expr, frame, header);
    EXPECT_TRUE(r) << r.error() << " for " << expr;
    // -12345.0 only lets the caller go on after EXPECT_TRUE has already recorded the failure.
    return r ? *r : -12345.0;
}

inline std::string transform_call(const std::string& axis, int source, int target, const std::string& x,
                                  const std::string& y) {
    return "{\"fn\":\"node_transform_" + axis + "\",\"source\":" + std::to_string(source) +
           ",\"target\":" + std::to_string(target) + ",\"x\":" + x + ",\"y\":" + y + "}";
}

inline std::string path_point_call(const std::string& axis, int node_id, const std::string& t) {
    return "{\"fn\":\"path_" + axis + "\",\"node\":" + std::to_string(node_id) + ",\"t\":" + t + "}";
}

}  // namespace evaltest

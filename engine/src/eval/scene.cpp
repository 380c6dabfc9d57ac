// build_scene and the evaluation of scene nodes, text children, path commands
// and image layers.

#include <string>
#include <utility>

#include "engine/diagnostics.hpp"
#include "engine/eval.hpp"
#include "eval_internal.hpp"
#include "renderer_core/image_cache.hpp"
#include "support/log.hpp"

namespace engine {

namespace rc = renderer_core;
using support::Result;

namespace {

// Log target for the node spans opened in this file; the keyframe code logs under its own target.
constexpr const char* kTarget = "engine::eval";
// Returned by eval_node_into for any node kind other than group, rect, ellipse, path, text and
// image, whatever the message text names.
constexpr const char* kNotSceneTree = "path command / text-internal nodes cannot appear as scene tree nodes";

// Builds an error such as "expected layer node, got " followed by diagnostic(id), so the message
// names both the wanted kind and the offending node.
std::string expected_kind(const char* what, NodeId id) { return std::string("expected ") + what + ", got " + diagnostic(id); }

// A position and a size into the x, y, width and height of a scene value.
template <class Box>
Result<void> eval_box(EvalContext& ctx, const Position& position, const Size& size, Box& out) {
    // Both pairs are evaluated before out is touched, so a failure in either leaves out's box
    // fields as they were.
    QS_EVAL_TRY(pos, eval_float_pair(ctx, position));
    QS_EVAL_TRY(extent, eval_float_pair(ctx, size));
    out.x = pos->first;
    out.y = pos->second;
    out.width = extent->first;
    out.height = extent->second;
    return {};
}

// Kept out of eval_group so that the frames of the recursion through group
// children stay small.
[[gnu::noinline]] Result<void> eval_group_attributes(EvalContext& ctx, const NodeKind::Group& g, rc::GroupNode& out) {
    // The box comes first; a failure there returns before any of the ten float attributes is
    // evaluated.
    if (auto r = eval_box(ctx, g.position, g.size, out); !r) return r;
    // attrs and fields are parallel arrays: attrs[i] is written to fields[i], so an attribute must
    // be added to both at the same index.
    const FloatExpr* attrs[] = {&g.alpha,  &g.rotation, &g.pivot_x, &g.pivot_y, &g.scale_x,
                                &g.scale_y, &g.clip_x,  &g.clip_y,  &g.clip_w,  &g.clip_h};
    double* fields[] = {&out.alpha,   &out.rotation, &out.pivot_x, &out.pivot_y, &out.scale_x,
                        &out.scale_y, &out.clip_x,   &out.clip_y,  &out.clip_w,  &out.clip_h};
    // Stops at the first failing attribute; fields before it have already been written to out,
    // later ones keep their previous values.
    for (std::size_t i = 0; i < std::size(attrs); ++i) {
        QS_EVAL_TRY(v, eval_guarded_float(ctx, *attrs[i]));
        *fields[i] = *v;
    }
    // z_level goes through the inheritable evaluator, unlike the guarded attributes above.
    QS_EVAL_TRY(z, eval_inheritable_float(ctx, g.z_level));
    out.z_level = *z;
    return {};
}

// Declared ahead because eval_group and eval_node_into call each other through nested groups.
Result<void> eval_node_into(EvalContext& ctx, const Node& node, rc::SceneNode& out);

// Groups evaluate their children straight into their own list: the recursion
// through nested groups keeps no scene values in its frames.
Result<void> eval_group(EvalContext& ctx, const NodeKind::Group& g, rc::GroupNode& out) {
    if (auto r = eval_group_attributes(ctx, g, out); !r) return r;
    // Sized from the full child list, which also counts the hidden children skipped below.
    detail::reserve_results(out.children, g.children.size());
    for (NodeId id : g.children) {
        // A missing id is reported through lookup_node, so its error text matches the other
        // lookups in this file.
        const Node* child = ctx.scene.find_node(id);
        if (child == nullptr) return std::unexpected(lookup_node(ctx.scene, id).error());
        // A hidden child gets no slot in children and is neither counted nor depth-checked.
        if (!child->visible_at(FrameId{ctx.frame})) continue;
        // The child is built in place in the new last element; on failure the error is returned at
        // once and the group's result is abandoned.
        out.children.emplace_back();
        if (auto r = eval_node_into(ctx, *child, out.children.back()); !r) return r;
    }
    return {};
}

// Shared by rect and ellipse; Out is the renderer node type. eval_box fills out directly, so the
// bound box value itself is unused.
template <class Out, class Kind>
[[gnu::noinline]] Result<rc::SceneNode> eval_box_shape(EvalContext& ctx, const Node& node, const Kind& k) {
    Out out;
    QS_EVAL_TRY(box, eval_box(ctx, k.position, k.size, out));
    QS_EVAL_TRY(style, eval_style(ctx, k.style));
    QS_EVAL_TRY(z, eval_inheritable_float(ctx, k.z_level));
    // Style and z are moved in only after all three evaluations have succeeded.
    out.style = std::move(*style);
    out.z_level = *z;
    return rc::SceneNode{node.id.value, std::move(out)};
}

// Evaluates style, z and both crop values before the commands; any failure returns before the node
// is assembled.
[[gnu::noinline]] Result<rc::SceneNode> eval_path(EvalContext& ctx, const Node& node, const NodeKind::Path& p) {
    QS_EVAL_TRY(style, eval_style(ctx, p.style));
    QS_EVAL_TRY(z, eval_inheritable_float(ctx, p.z_level));
    QS_EVAL_TRY(crop_start, eval_guarded_float(ctx, p.crop_start));
    QS_EVAL_TRY(crop_end, eval_guarded_float(ctx, p.crop_end));
    QS_EVAL_TRY(commands, eval_path_commands(ctx, p.children));
    rc::PathNode out;
    out.style = std::move(*style);
    out.z_level = *z;
    out.crop_start = *crop_start;
    out.crop_end = *crop_end;
    out.children = std::move(*commands);
    return rc::SceneNode{node.id.value, std::move(out)};
}

// Position, style, z and children are all evaluated before out is filled.
[[gnu::noinline]] Result<rc::SceneNode> eval_text_node(EvalContext& ctx, const Node& node, const NodeKind::Text& t) {
    QS_EVAL_TRY(pos, eval_float_pair(ctx, t.position));
    QS_EVAL_TRY(style, eval_text_style(ctx, t.text_style));
    rc::TextNode out;
    // The syntax-highlight language and theme are copied as given, not evaluated per frame.
    out.sh_language = t.sh_language;
    out.sh_theme = t.sh_theme;
    QS_EVAL_TRY(z, eval_inheritable_float(ctx, t.z_level));
    QS_EVAL_TRY(children, eval_text_children(ctx, t.children));
    out.x = pos->first;
    out.y = pos->second;
    out.style = std::move(*style);
    out.z_level = *z;
    out.children = std::move(*children);
    return rc::SceneNode{node.id.value, std::move(out)};
}

// Layers are handled in two passes over the same children: visible ones are evaluated in list
// order, then hidden ones contribute only their names.
[[gnu::noinline]] Result<rc::SceneNode> eval_image(EvalContext& ctx, const Node& node, const NodeKind::Image& im) {
    rc::ImageNode out;
    QS_EVAL_TRY(box, eval_box(ctx, im.position, im.size, out));
    QS_EVAL_TRY(z, eval_inheritable_float(ctx, im.z_level));
    QS_EVAL_TRY(alpha, eval_guarded_float(ctx, im.alpha));
    // Guarded text evaluation returns the string directly, so the path has no failure case here.
    out.path = eval_guarded_text(ctx, im.path);
    QS_EVAL_TRY(keep_aspect, eval_guarded_bool(ctx, im.keep_aspect));

    const FrameId f{ctx.frame};
    for (NodeId id : im.children) {
        QS_EVAL_TRY(child, lookup_node(ctx.scene, id));
        if (!(*child)->visible_at(f)) continue;
        // A visible child that is not a layer makes eval_image_layer return an error, which fails
        // the whole image.
        QS_EVAL_TRY(layer, eval_image_layer(ctx, **child));
        out.layers.push_back(std::move(*layer));
    }
    for (NodeId id : im.children) {
        QS_EVAL_TRY(child, lookup_node(ctx.scene, id));
        if ((*child)->visible_at(f)) continue;
        // Hidden children that are not layers are passed over without an error.
        if (const auto* layer = (*child)->kind.get_if<NodeKind::Layer>()) out.hidden_layers.push_back(layer->layer_name);
    }
    // The path is evaluated a second time here and handed to image_layer_names to fill
    // all_svg_layers.
    out.all_svg_layers = rc::image_layer_names(eval_guarded_text(ctx, im.path).view());

    out.z_level = *z;
    out.alpha = *alpha;
    out.keep_aspect = *keep_aspect;
    return rc::SceneNode{node.id.value, std::move(out)};
}

}  // namespace

namespace {

// Every scene node is counted against the limits before its depth scope opens; that scope stays
// open through the whole visit, including recursion into a group's children.
Result<void> eval_node_into(EvalContext& ctx, const Node& node, rc::SceneNode& out) {
    QS_SPAN(span, Trace, kTarget, "node.eval", {"node_id", node.id.value});
    if (auto r = ctx.count_node(); !r) return r;
    DepthScope depth(ctx);
    if (!depth.ok()) return std::unexpected(depth.error());
    // Converts a node built by value into the in-place result, moving either the node into out or
    // its error into the return value.
    auto assign = [&out](Result<rc::SceneNode> r) -> Result<void> {
        if (!r) return std::unexpected(std::move(r.error()));
        out = std::move(*r);
        return {};
    };
    return std::visit(
        [&](const auto& k) -> Result<void> {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, NodeKind::Group>) {
                // Groups are built in place inside out.kind rather than assigned, so their id must
                // be set here.
                out.id = node.id.value;
                return eval_group(ctx, k, out.kind.template emplace<rc::GroupNode>());
            } else if constexpr (std::is_same_v<K, NodeKind::Rect>) {
                return assign(eval_box_shape<rc::RectNode>(ctx, node, k));
            } else if constexpr (std::is_same_v<K, NodeKind::Ellipse>) {
                return assign(eval_box_shape<rc::EllipseNode>(ctx, node, k));
            } else if constexpr (std::is_same_v<K, NodeKind::Path>) {
                return assign(eval_path(ctx, node, k));
            } else if constexpr (std::is_same_v<K, NodeKind::Text>) {
                return assign(eval_text_node(ctx, node, k));
            } else if constexpr (std::is_same_v<K, NodeKind::Image>) {
                return assign(eval_image(ctx, node, k));
            } else {
                return std::unexpected(std::string(kNotSceneTree));
            }
        },
        node.kind.v);
}

// Spans have no children, so their caller counts them but opens no depth scope.
[[gnu::noinline]] Result<void> eval_span_into(EvalContext& ctx, const Node& node, const NodeKind::TextSpan& span,
                                              rc::TextSpan& out) {
    out.id = node.id.value;
    out.text = eval_guarded_text(ctx, span.text);
    QS_EVAL_TRY(style, eval_text_style(ctx, span.text_style));
    out.style = std::move(*style);
    return {};
}

[[gnu::noinline]] Result<void> eval_span_style_into(EvalContext& ctx, const TextStyle& style, rc::SpanStyle& out) {
    QS_EVAL_TRY(value, eval_text_style(ctx, style));
    out = std::move(*value);
    return {};
}

// Declared ahead because text groups and their children recurse through each other.
Result<void> eval_text_children_into(EvalContext& ctx, std::span<const NodeId> ids, std::vector<rc::TextChild>& out);

Result<void> eval_text_child_into(EvalContext& ctx, const Node& node, rc::TextChild& out) {
    if (const auto* span = node.kind.get_if<NodeKind::TextSpan>()) {
        if (auto r = ctx.count_node(); !r) return r;
        return eval_span_into(ctx, node, *span, out.v.emplace<rc::TextSpan>());
    }
    if (const auto* group = node.kind.get_if<NodeKind::TextGroup>()) {
        // A text group is counted and opens a depth scope that lasts while its children are
        // evaluated.
        if (auto r = ctx.count_node(); !r) return r;
        DepthScope depth(ctx);
        if (!depth.ok()) return std::unexpected(depth.error());
        auto& g = out.v.emplace<rc::TextGroup>();
        g.id = node.id.value;
        if (auto r = eval_span_style_into(ctx, group->text_style, g.style); !r) return r;
        return eval_text_children_into(ctx, group->children, g.children);
    }
    // Any other kind in a text child list is an error naming the kind expected.
    return std::unexpected(expected_kind("t_group or t_span node", node.id));
}

// Unlike group children, text children get no visibility check: every listed id is evaluated.
Result<void> eval_text_children_into(EvalContext& ctx, std::span<const NodeId> ids, std::vector<rc::TextChild>& out) {
    detail::reserve_results(out, ids.size());
    for (NodeId id : ids) {
        const Node* child = ctx.scene.find_node(id);
        if (child == nullptr) return std::unexpected(lookup_node(ctx.scene, id).error());
        out.emplace_back();
        if (auto r = eval_text_child_into(ctx, *child, out.back()); !r) return r;
    }
    return {};
}

}  // namespace

// The public wrappers build into a local value through the in-place helpers and move out either
// the result or the error.
Result<rc::SceneNode> eval_node(EvalContext& ctx, const Node& node) {
    rc::SceneNode out;
    if (auto r = eval_node_into(ctx, node, out); !r) return std::unexpected(std::move(r.error()));
    return out;
}

Result<rc::TextChild> eval_text_child(EvalContext& ctx, const Node& node) {
    rc::TextChild out;
    if (auto r = eval_text_child_into(ctx, node, out); !r) return std::unexpected(std::move(r.error()));
    return out;
}

Result<std::vector<rc::TextChild>> eval_text_children(EvalContext& ctx, std::span<const NodeId> ids) {
    std::vector<rc::TextChild> out;
    if (auto r = eval_text_children_into(ctx, ids, out); !r) return std::unexpected(std::move(r.error()));
    return out;
}

// Commands keep the order of ids; each one is looked up and counted, but none is
// visibility-checked or depth-scoped. A missing id or a non-command kind fails the whole list.
Result<std::vector<rc::PathCommand>> eval_path_commands(EvalContext& ctx, std::span<const NodeId> ids) {
    std::vector<rc::PathCommand> out;
    detail::reserve_results(out, ids.size());
    for (NodeId id : ids) {
        QS_EVAL_TRY(found, lookup_node(ctx.scene, id));
        const Node& n = **found;
        const std::uint64_t nid = n.id.value;
        if (auto r = ctx.count_node(); !r) return std::unexpected(std::move(r.error()));
        if (const auto* m = n.kind.get_if<NodeKind::Move>()) {
            QS_EVAL_TRY(p, eval_float_pair(ctx, m->position));
            out.push_back(rc::PathMove{nid, p->first, p->second});
        } else if (const auto* l = n.kind.get_if<NodeKind::Line>()) {
            QS_EVAL_TRY(p, eval_float_pair(ctx, l->position));
            out.push_back(rc::PathLine{nid, p->first, p->second});
        } else if (const auto* c = n.kind.get_if<NodeKind::Cubic>()) {
            QS_EVAL_TRY(p, eval_float_pair(ctx, c->position));
            QS_EVAL_TRY(c1x, eval_guarded_float(ctx, c->c1_x));
            QS_EVAL_TRY(c1y, eval_guarded_float(ctx, c->c1_y));
            QS_EVAL_TRY(c2x, eval_guarded_float(ctx, c->c2_x));
            QS_EVAL_TRY(c2y, eval_guarded_float(ctx, c->c2_y));
            out.push_back(rc::PathCubic{nid, p->first, p->second, *c1x, *c1y, *c2x, *c2y});
        } else if (n.kind.is<NodeKind::Close>()) {
            out.push_back(rc::PathClose{nid});
        } else {
            return std::unexpected(expected_kind("path command node", n.id));
        }
    }
    return out;
}

// The kind is checked before counting, so a non-layer node fails without being counted.
Result<rc::ImageLayer> eval_image_layer(EvalContext& ctx, const Node& node) {
    const auto* layer = node.kind.get_if<NodeKind::Layer>();
    if (layer == nullptr) return std::unexpected(expected_kind("layer node", node.id));
    if (auto r = ctx.count_node(); !r) return std::unexpected(std::move(r.error()));
    rc::ImageLayer out;
    QS_EVAL_TRY(box, eval_box(ctx, layer->position, layer->size, out));
    QS_EVAL_TRY(z, eval_inheritable_float(ctx, layer->z_level));
    QS_EVAL_TRY(alpha, eval_guarded_float(ctx, layer->alpha));
    out.id = node.id.value;
    out.layer_name = layer->layer_name;
    out.alpha = *alpha;
    out.z_level = *z;
    return out;
}

Result<rc::Scene> build_scene(const AnimationDef& animation, std::uint32_t frame, SceneSelector selector) {
    return build_scene(animation, frame, selector, EvalLimits{});
}

Result<rc::Scene> build_scene(const AnimationDef& animation, std::uint32_t frame, SceneSelector selector,
                              EvalLimits limits) {
    // Resolves the requested frame to one scene and its local frame; the context evaluates
    // everything at that local frame.
    SceneAtFrame at = animation.scene_at_frame(frame, selector);
    EvalContext ctx(at.scene, at.frame, limits);
    const AnimationScene& scene = at.scene;
    QS_SPAN(span, Debug, kTarget, "frame", {"frame", at.frame});

    rc::Scene out;
    const rc::Color black{0, 0, 0, 1};
    // When enter_expr refuses the fill expression it is not evaluated and black is used;
    // leave_expr runs before the error check so the pair stays balanced on failure.
    if (ctx.enter_expr(&scene.fill_color)) {
        Result<ColorValue> bg = eval_color(scene.fill_color, ctx);
        ctx.leave_expr(&scene.fill_color);
        if (!bg) return std::unexpected(std::move(bg.error()));
        // A colour result that holds no colour falls back to opaque black.
        out.fill_color = bg->value_or(black);
    } else {
        out.fill_color = black;
    }

    detail::reserve_results(out.children, scene.children.size());
    // Roots are evaluated in listed order and hidden ones skipped; a root listed twice yields two
    // scene nodes.
    for (NodeId id : scene.children) {
        QS_EVAL_TRY(root, lookup_node(scene, id));
        if (!(*root)->visible_at(FrameId{at.frame})) continue;
        QS_EVAL_TRY(node, eval_node(ctx, **root));
        out.children.push_back(std::move(*node));
    }
    // Width and height are evaluated after the children, so an error in a child is reported first.
    QS_EVAL_TRY(width, eval_scene_width(ctx));
    QS_EVAL_TRY(height, eval_scene_height(ctx));
    out.width = *width;
    out.height = *height;
    return out;
}

}  // namespace engine

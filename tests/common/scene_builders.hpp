/*
 * Builds renderer_core scene values for tests: each helper fills one struct field by field,
 * leaving every other field at its default, and the shape helpers return it already wrapped in a
 * SceneNode. group is the exception: it returns the bare GroupNode so a test can set rotation,
 * pivot, clipping or alpha on it before node() wraps it. fill() and stroke() each set only one
 * side of a style, so a shape with both starts from one and has the other field set by hand.
 */
#pragma once
// Small scenes for the renderers' tests: colours, styles, shapes, groups and
// text spans in the fixture font.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "renderer_core/scene.hpp"

namespace test_common {

using renderer_core::Color;

// Components run from 0 to 1 with alpha last; all five are opaque.
inline constexpr Color red{1, 0, 0, 1};
inline constexpr Color green{0, 1, 0, 1};
inline constexpr Color blue{0, 0, 1, 1};
inline constexpr Color white{1, 1, 1, 1};
inline constexpr Color black{0, 0, 0, 1};

// bg becomes the scene's fill_color and children are moved in, so the defaults give an empty white
// scene of w by h.
inline renderer_core::Scene scene(double w, double h, Color bg = white,
                                  std::vector<renderer_core::SceneNode> children = {}) {
    renderer_core::Scene s;
    s.width = w;
    s.height = h;
    s.fill_color = bg;
    s.children = std::move(children);
    return s;
}

// This alpha belongs to the style and is separate from the colour's own alpha component.
inline renderer_core::ShapeStyle fill(Color c, double alpha = 1) {
    renderer_core::ShapeStyle s;
    s.fill_color = c;
    s.alpha = alpha;
    return s;
}

inline renderer_core::ShapeStyle stroke(Color c, double width) {
    renderer_core::ShapeStyle s;
    s.stroke_color = c;
    s.stroke_width = width;
    return s;
}

// Only the rectangle sets z_level, always as an explicit Value (0 unless given); ellipse and path
// leave it at its default.
inline renderer_core::SceneNode rect(double x, double y, double w, double h, renderer_core::ShapeStyle style,
                                     double z = 0) {
    renderer_core::RectNode r;
    r.x = x;
    r.y = y;
    r.width = w;
    r.height = h;
    r.style = style;
    r.z_level = renderer_core::Inheritable<double>::Value(z);
    return renderer_core::SceneNode{0, r};
}

inline renderer_core::SceneNode ellipse(double x, double y, double w, double h, renderer_core::ShapeStyle style) {
    renderer_core::EllipseNode e;
    e.x = x;
    e.y = y;
    e.width = w;
    e.height = h;
    e.style = style;
    return renderer_core::SceneNode{0, e};
}

// Commands are moved into children in the order given; crop_start and crop_end default to 0 and 1.
inline renderer_core::SceneNode path(std::vector<renderer_core::PathCommand> commands,
                                     renderer_core::ShapeStyle style, double crop_start = 0, double crop_end = 1) {
    renderer_core::PathNode p;
    p.children = std::move(commands);
    p.style = style;
    p.crop_start = crop_start;
    p.crop_end = crop_end;
    return renderer_core::SceneNode{0, p};
}

inline renderer_core::GroupNode group(double x, double y, double w, double h,
                                      std::vector<renderer_core::SceneNode> children) {
    renderer_core::GroupNode g;
    g.x = x;
    g.y = y;
    g.width = w;
    g.height = h;
    g.children = std::move(children);
    return g;
}

inline renderer_core::SceneNode node(renderer_core::GroupNode g) { return renderer_core::SceneNode{0, std::move(g)}; }

// A span in the fixture font with every style field set on it; only the fill
// may be marked as taken over from an ancestor.
inline renderer_core::TextSpan fixture_span(std::string text, double size, std::optional<Color> fill_color = black,
                                            double alpha = 1, bool inherited_fill = false) {
    using renderer_core::Inheritable;
    renderer_core::TextSpan s;
    s.text = renderer_core::SharedString(std::move(text));
    s.style.font_family = Inheritable<renderer_core::SharedString>::Value(renderer_core::SharedString("Quill Fixture"));
    s.style.font_size = Inheritable<double>::Value(size);
    s.style.font_weight = Inheritable<double>::Value(400);
    s.style.italic = Inheritable<bool>::Value(false);
    // With inherited_fill the given colour is still stored, wrapped as Inherited instead of Value;
    // a nullopt fill stays an empty optional either way.
    s.style.fill_color = inherited_fill ? Inheritable<std::optional<Color>>::Inherited(fill_color)
                                        : Inheritable<std::optional<Color>>::Value(fill_color);
    s.style.alpha = Inheritable<double>::Value(alpha);
    s.style.stroke_width = Inheritable<double>::Value(1);
    return s;
}

}  // namespace test_common

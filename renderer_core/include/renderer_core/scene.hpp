/*
 * Describes one frame's scene as a tree of plain value types. A Scene holds SceneNodes, and each
 * node is an id plus one of six kinds in a variant. Groups nest further SceneNodes, text nodes
 * nest TextChild trees of spans and groups, and path nodes hold a flat list of path commands. Text
 * styles are Inheritable, so each field carries its effective value and whether it came from an
 * ancestor. Every type compares by value; the two recursive types define operator== after the type
 * their vector holds is complete.
 */
#pragma once
// The evaluated scene of one frame: plain immutable data, built by the engine
// and read by the renderers and the tree JSON writer.

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "renderer_core/shared.hpp"

namespace renderer_core {

// Channels are floats with default opaque black; the JSON writer turns each channel into a byte
// through color_byte.
struct Color {
    float r = 0, g = 0, b = 0, a = 1;
    friend bool operator==(const Color&, const Color&) = default;
};

// A scene value either set on the node itself or taken over from an ancestor.
// Both carry the effective value.
template <typename T>
class Inheritable {
public:
    // Both factories store the effective value and differ only in the flag. The flag takes part in
    // ==, so a set value and an equal inherited value compare unequal.
    static Inheritable Value(T v) { return Inheritable(std::move(v), false); }
    static Inheritable Inherited(T v) { return Inheritable(std::move(v), true); }
    // A value-initialised T that counts as set on the node, not inherited.
    Inheritable() = default;

    const T& value() const { return value_; }
    bool is_inherited() const { return inherited_; }
    friend bool operator==(const Inheritable&, const Inheritable&) = default;

private:
    // Private, so the flag can only be chosen through Value or Inherited.
    Inheritable(T v, bool inherited) : value_(std::move(v)), inherited_(inherited) {}
    T value_{};
    bool inherited_ = false;
};

// An empty colour optional is written as null by write_shape_style.
struct ShapeStyle {
    std::optional<Color> fill_color;
    std::optional<Color> stroke_color;
    double stroke_width = 0;
    double alpha = 1;
    friend bool operator==(const ShapeStyle&, const ShapeStyle&) = default;
};

// Every field is Inheritable; the tree JSON writer leaves out the Inherited ones entirely.
struct SpanStyle {
    Inheritable<std::optional<Color>> fill_color;
    Inheritable<std::optional<Color>> stroke_color;
    Inheritable<double> stroke_width;
    Inheritable<double> alpha;
    Inheritable<SharedString> font_family;
    Inheritable<double> font_size;
    Inheritable<double> font_weight;
    Inheritable<bool> italic;
    friend bool operator==(const SpanStyle&, const SpanStyle&) = default;
};

// Declared ahead so TextGroup can hold a vector of it before its definition.
struct TextChild;

struct TextSpan {
    std::uint64_t id = 0;
    SharedString text;
    SpanStyle style;
    friend bool operator==(const TextSpan&, const TextSpan&) = default;
};

struct TextGroup {
    std::uint64_t id = 0;
    SpanStyle style;
    std::vector<TextChild> children;
    // Only declared here and defined below, once TextChild is a complete type.
    friend bool operator==(const TextGroup&, const TextGroup&);
};

// "t_span" | "t_group"
struct TextChild {
    using Span = TextSpan;
    using Group = TextGroup;
    // Span comes first, so a default-constructed child holds an empty TextSpan.
    std::variant<TextSpan, TextGroup> v;
    friend bool operator==(const TextChild&, const TextChild&) = default;
};
inline bool operator==(const TextGroup& a, const TextGroup& b) {
    return a.id == b.id && a.style == b.style && a.children == b.children;
}

struct PathMove {
    std::uint64_t id = 0;
    double x = 0, y = 0;
    friend bool operator==(const PathMove&, const PathMove&) = default;
};
struct PathLine {
    std::uint64_t id = 0;
    double x = 0, y = 0;
    friend bool operator==(const PathLine&, const PathLine&) = default;
};
// Control points are relative: c1 to the segment's start, c2 to its end.
struct PathCubic {
    // Example: a cubic from (10, 0) to (20, 0) with c1 = (3, 4) and c2 = (-2, 5) has absolute
    // control points (13, 4) and (18, 5).
    std::uint64_t id = 0;
    double x = 0, y = 0, c1_x = 0, c1_y = 0, c2_x = 0, c2_y = 0;
    friend bool operator==(const PathCubic&, const PathCubic&) = default;
};
struct PathClose {
    std::uint64_t id = 0;
    friend bool operator==(const PathClose&, const PathClose&) = default;
};
// "move" | "line" | "cubic" | "close"
using PathCommand = std::variant<PathMove, PathLine, PathCubic, PathClose>;

// Every alternative has an id member, so the generic lambda compiles for all four.
inline std::uint64_t path_command_id(const PathCommand& c) {
    return std::visit([](const auto& v) { return v.id; }, c);
}

struct ImageLayer {
    std::uint64_t id = 0;
    SharedString layer_name;
    double x = 0, y = 0, width = 0, height = 0, alpha = 1;
    Inheritable<double> z_level;
    friend bool operator==(const ImageLayer&, const ImageLayer&) = default;
};

struct SceneNode;

// The scale and rotation defaults give an identity transform.
struct GroupNode {
    double x = 0, y = 0, width = 0, height = 0;
    double alpha = 1;
    double scale_x = 1, scale_y = 1;
    double rotation = 0;
    double pivot_x = 0, pivot_y = 0;
    double clip_x = 0, clip_y = 0, clip_w = 1, clip_h = 1;
    Inheritable<double> z_level;
    std::vector<SceneNode> children;
    // Defined below, once SceneNode is complete, like TextGroup's.
    friend bool operator==(const GroupNode&, const GroupNode&);
};

struct RectNode {
    double x = 0, y = 0, width = 0, height = 0;
    ShapeStyle style;
    Inheritable<double> z_level;
    friend bool operator==(const RectNode&, const RectNode&) = default;
};

struct EllipseNode {
    double x = 0, y = 0, width = 0, height = 0;
    ShapeStyle style;
    Inheritable<double> z_level;
    friend bool operator==(const EllipseNode&, const EllipseNode&) = default;
};

struct PathNode {
    ShapeStyle style;
    Inheritable<double> z_level;
    double crop_start = 0, crop_end = 1;
    std::vector<PathCommand> children;
    friend bool operator==(const PathNode&, const PathNode&) = default;
};

struct TextNode {
    double x = 0, y = 0;
    SpanStyle style;
    std::optional<SharedString> sh_language;
    std::optional<SharedString> sh_theme;
    std::vector<TextChild> children;
    Inheritable<double> z_level;
    friend bool operator==(const TextNode&, const TextNode&) = default;
};

struct ImageNode {
    double x = 0, y = 0, width = 0, height = 0;
    double alpha = 1;
    Inheritable<double> z_level;
    SharedString path;
    bool keep_aspect = false;
    std::vector<ImageLayer> layers;
    std::vector<SharedString> hidden_layers;
    SharedStringList all_svg_layers;
    friend bool operator==(const ImageNode&, const ImageNode&) = default;
};

// Tags in order: "group", "rect", "ellipse", "path", "text", "image".
using SceneNodeKind = std::variant<GroupNode, RectNode, EllipseNode, PathNode, TextNode, ImageNode>;

// The id sits outside the kind, so every node kind shares it.
struct SceneNode {
    std::uint64_t id = 0;
    SceneNodeKind kind;
    friend bool operator==(const SceneNode&, const SceneNode&) = default;
};
// Compares every member by hand. A field added to GroupNode must be added here too, or == will
// ignore it.
inline bool operator==(const GroupNode& a, const GroupNode& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height && a.alpha == b.alpha &&
           a.scale_x == b.scale_x && a.scale_y == b.scale_y && a.rotation == b.rotation &&
           a.pivot_x == b.pivot_x && a.pivot_y == b.pivot_y && a.clip_x == b.clip_x && a.clip_y == b.clip_y &&
           a.clip_w == b.clip_w && a.clip_h == b.clip_h && a.z_level == b.z_level && a.children == b.children;
}

// The z_level of any drawable node, whatever its kind.
inline const Inheritable<double>& node_z_level(const SceneNode& n) {
    // Each of the six kinds has a z_level member. The result refers into the node and is valid
    // only while the node lives.
    return std::visit([](const auto& k) -> const Inheritable<double>& { return k.z_level; }, n.kind);
}

struct Scene {
    double width = 0, height = 0;
    Color fill_color{0, 0, 0, 1};
    std::vector<SceneNode> children;
    friend bool operator==(const Scene&, const Scene&) = default;
};

// Floats, unlike the scene's doubles; write_node_bounds writes them in the f32 number form.
struct NodeBounds {
    float x = 0, y = 0, width = 0, height = 0;
    friend bool operator==(const NodeBounds&, const NodeBounds&) = default;
};

}  // namespace renderer_core

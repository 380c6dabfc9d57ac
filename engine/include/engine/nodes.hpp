#pragma once
// The thirteen node kinds of the animation document with their attribute
// expressions, the field groups they share, a group's layout, and the node
// record itself. Children are lists of node ids; the nodes live in a flat map
// by id (AnimationScene), so no node owns another.

#include <array>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/expr.hpp"
#include "engine/ids.hpp"
#include "renderer_core/shared.hpp"

namespace engine {

struct Position {
    FloatExpr x;
    FloatExpr y;
    friend bool operator==(const Position&, const Position&) = default;
};

struct Size {
    FloatExpr width;
    FloatExpr height;
    friend bool operator==(const Size&, const Size&) = default;
};

struct Style {
    ColorExpr fill_color;
    ColorExpr stroke_color;
    FloatExpr stroke_width;
    FloatExpr alpha;
    friend bool operator==(const Style&, const Style&) = default;
};

struct TextStyle {
    Style style;
    TextExpr font;
    FloatExpr font_size;
    FloatExpr font_weight;
    BoolExpr italic;
    friend bool operator==(const TextStyle&, const TextStyle&) = default;
};

// How a group places its children (through default_x/default_y) and sizes itself.
struct Layout {
    struct Center {
        friend bool operator==(const Center&, const Center&) = default;
    };
    struct Column {
        FloatExpr gap;
        FloatExpr align;
        friend bool operator==(const Column&, const Column&) = default;
    };
    struct Row {
        FloatExpr gap;
        FloatExpr align;
        friend bool operator==(const Row&, const Row&) = default;
    };
    std::variant<Center, Column, Row> v;

    static constexpr std::array<std::string_view, 3> json_names = {"center", "column", "row"};
    friend bool operator==(const Layout&, const Layout&) = default;
};

using NodeIdList = std::vector<NodeId>;

struct NodeKind {
    struct Group {
        Position position;
        Size size;
        FloatExpr alpha, rotation, pivot_x, pivot_y, scale_x, scale_y, z_level;
        FloatExpr clip_x, clip_y, clip_w, clip_h;
        Layout layout;
        NodeIdList children;
        friend bool operator==(const Group&, const Group&) = default;
    };
    struct Rect {
        Position position;
        Size size;
        FloatExpr z_level;
        Style style;
        friend bool operator==(const Rect&, const Rect&) = default;
    };
    struct Ellipse {
        Position position;
        Size size;
        FloatExpr z_level;
        Style style;
        friend bool operator==(const Ellipse&, const Ellipse&) = default;
    };
    struct Path {
        Style style;
        FloatExpr z_level, crop_start, crop_end;
        NodeIdList children;  // move, line, cubic, close
        friend bool operator==(const Path&, const Path&) = default;
    };
    struct Text {
        Position position;
        TextStyle text_style;
        FloatExpr z_level;
        std::optional<renderer_core::SharedString> sh_language;
        std::optional<renderer_core::SharedString> sh_theme;
        NodeIdList children;  // t_group, t_span
        friend bool operator==(const Text&, const Text&) = default;
    };
    struct TextGroup {
        TextStyle text_style;
        NodeIdList children;  // t_group, t_span
        friend bool operator==(const TextGroup&, const TextGroup&) = default;
    };
    struct TextSpan {
        TextStyle text_style;
        TextExpr text;
        friend bool operator==(const TextSpan&, const TextSpan&) = default;
    };
    struct Move {
        Position position;
        friend bool operator==(const Move&, const Move&) = default;
    };
    struct Line {
        Position position;
        friend bool operator==(const Line&, const Line&) = default;
    };
    // Control points are relative: c1 to the segment's start, c2 to its end.
    struct Cubic {
        Position position;
        FloatExpr c1_x, c1_y, c2_x, c2_y;
        friend bool operator==(const Cubic&, const Cubic&) = default;
    };
    struct Close {
        friend bool operator==(const Close&, const Close&) = default;
    };
    struct Image {
        Position position;
        Size size;
        FloatExpr z_level, alpha;
        TextExpr path;
        BoolExpr keep_aspect;
        NodeIdList children;  // layer
        friend bool operator==(const Image&, const Image&) = default;
    };
    struct Layer {
        Position position;
        Size size;
        FloatExpr z_level, alpha;
        renderer_core::SharedString layer_name;
        NodeIdList children;  // linked, never evaluated
        friend bool operator==(const Layer&, const Layer&) = default;
    };

    using Variant = std::variant<Group, Rect, Ellipse, Path, Text, TextGroup, TextSpan, Move, Line, Cubic, Close,
                                 Image, Layer>;
    Variant v;

    // The "kind" tags, in index order.
    static constexpr std::array<std::string_view, 13> json_names = {
        "group", "rect", "ellipse", "path", "text", "t_group", "t_span",
        "move", "line", "cubic", "close", "image", "layer"};
    // Variant names as diagnostics show them, in index order.
    static constexpr std::array<std::string_view, 13> variant_names = {
        "Group", "Rect", "Ellipse", "Path", "Text", "TextGroup", "TextSpan",
        "Move", "Line", "Cubic", "Close", "Image", "Layer"};

    std::string_view json_name() const { return json_names[v.index()]; }

    // The kinds with a children list: group, path, text, t_group, image, layer.
    bool has_children_list() const { return children_list() != nullptr; }
    // The children list, or null for kinds without one.
    const NodeIdList* children_list() const {
        return std::visit(
            [](const auto& k) -> const NodeIdList* {
                if constexpr (requires { k.children; }) return &k.children;
                else return nullptr;
            },
            v);
    }
    // The children, empty for kinds without a list.
    std::span<const NodeId> children() const {
        const NodeIdList* c = children_list();
        return c ? std::span<const NodeId>(*c) : std::span<const NodeId>();
    }
    // group, rect, ellipse, path, text, image: the kinds that become scene nodes.
    bool is_scene_tree_kind() const {
        return std::holds_alternative<Group>(v) || std::holds_alternative<Rect>(v) ||
               std::holds_alternative<Ellipse>(v) || std::holds_alternative<Path>(v) ||
               std::holds_alternative<Text>(v) || std::holds_alternative<Image>(v);
    }

    template <class K>
    const K* get_if() const {
        return std::get_if<K>(&v);
    }
    template <class K>
    bool is() const {
        return std::holds_alternative<K>(v);
    }

    friend bool operator==(const NodeKind&, const NodeKind&) = default;
};

// One node of a scene. `parent` is set when the definition is built: the
// node whose children list names this one (the last such list in the document).
struct Node {
    NodeId id;
    FrameId start;
    std::optional<FrameId> end;
    NodeKind kind;
    std::optional<NodeId> parent;

    // Visible at scene-local frame f: start <= f and (no end, or f < end).
    bool visible_at(FrameId f) const { return start <= f && (!end || f < *end); }

    friend bool operator==(const Node&, const Node&) = default;
};

}  // namespace engine

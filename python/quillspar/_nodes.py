"""Nodes of a scene and the builders that make them, one per node kind."""

import math

from ._session import QuillsparError, current_scene

# Kinds that may stand in a scene's root list or among a group's children.
SCENE_TREE_KINDS = frozenset({"group", "rect", "ellipse", "path", "text", "image"})

# The members of a text style, in the order the document lists them.
TEXT_STYLE_MEMBERS = ("fill_color", "stroke_color", "stroke_width", "alpha",
                      "font", "font_size", "font_weight", "italic")

# What a text node uses when the author leaves a style member out.
TEXT_STYLE_DEFAULTS = {
    "fill_color": "black",
    "stroke_color": None,
    "stroke_width": 0,
    "alpha": 1,
    "font": "sans-serif",
    "font_size": 32,
    "font_weight": 400,
    "italic": False,
}


class _Inherit:
    """A text-child style member left to its parent (resolved when the scene closes)."""

    def __repr__(self):
        return "INHERIT"


INHERIT = _Inherit()


class FadeOut:
    """An alpha that falls from 1 to 0 over the node's visible frames (resolved when the scene closes)."""

    def __repr__(self):
        return "FadeOut()"


class Node:
    """One node of the scene being built. Its `id` is unique within its scene;
    a Node may be given wherever the document expects a node id."""

    __slots__ = ("kind", "fields", "children", "start", "end", "scene", "id")

    def __init__(self, kind, start, end):
        self.kind = kind
        self.fields = {}
        self.children = []
        self.start = _frame(start, "start")
        self.end = None if end is None else _frame(end, "end")
        self.scene = current_scene()
        self.id = self.scene.add_node(self)

    def fade_out(self):
        """Fades the node out: its alpha goes from 1 at its first visible frame
        to 0 at its last one in the scene. Returns the node."""
        if "alpha" not in self.fields:
            raise QuillsparError(f"a {self.kind} node has no alpha to fade")
        self.scene.check_open("fade_out()")
        self.fields["alpha"] = FadeOut()
        return self

    def __repr__(self):
        return f"<quillspar {self.kind} node {self.id}>"


def _frame(value, what):
    if isinstance(value, bool) or not isinstance(value, int) or not 0 <= value <= 0xFFFFFFFF:
        raise QuillsparError(f"{what} must be a frame number (an integer from 0 to 4294967295), got {value!r}")
    return value


def _node(kind, fields, children=(), start=0, end=None):
    node = Node(kind, start, end)
    for name, value in fields.items():
        node.fields[name] = {"fn": _DEFAULT_FUNCTIONS[name], "node": node} if value is _DEFAULT else value
    node.children = [_child_ref(node, child) for child in children]
    return node


def _child_ref(parent, child):
    if isinstance(child, Node):
        if child.scene is not parent.scene:
            raise QuillsparError(f"{child!r} belongs to another scene than its parent {parent!r}")
        parent.scene.claim(child)
        return child
    if isinstance(child, bool) or not isinstance(child, int):
        raise QuillsparError(f"a child must be a node or a node id, got {child!r}")
    return child


class _Default:
    """An x, y, width or height left to the layout: the matching float function of the node itself."""

    def __repr__(self):
        return "DEFAULT"


_DEFAULT = _Default()
_DEFAULT_FUNCTIONS = {"x": "default_x", "y": "default_y", "width": "default_width", "height": "default_height"}


def _layout_value(layout):
    return {"kind": "center"} if layout is None else layout


def group(*children, x=_DEFAULT, y=_DEFAULT, width=_DEFAULT, height=_DEFAULT, alpha=1, rotation=0,
          pivot_x=0.5, pivot_y=0.5, scale_x=1, scale_y=1, z_level=0, clip_x=0, clip_y=0, clip_w=1, clip_h=1,
          layout=None, start=0, end=None):
    """A group: its children laid out by `layout` ({"kind": "center"}, or
    {"kind": "row" | "column", "gap": g, "align": a}); placed by its parent's
    layout and sized to its children unless x, y, width or height are given."""
    return _node("group", dict(x=x, y=y, width=width, height=height, alpha=alpha, rotation=rotation,
                               pivot_x=pivot_x, pivot_y=pivot_y, scale_x=scale_x, scale_y=scale_y,
                               z_level=z_level, clip_x=clip_x, clip_y=clip_y, clip_w=clip_w, clip_h=clip_h,
                               layout=_layout_value(layout)), children, start, end)


def rect(width, height, *, x=_DEFAULT, y=_DEFAULT, fill_color="black", stroke_color=None, stroke_width=0,
         alpha=1, z_level=0, start=0, end=None):
    """A rectangle, placed by its parent's layout unless x and y are given."""
    return _node("rect", dict(x=x, y=y, width=width, height=height, z_level=z_level, fill_color=fill_color,
                              stroke_color=stroke_color, stroke_width=stroke_width, alpha=alpha), (), start, end)


def ellipse(width, height, *, x=_DEFAULT, y=_DEFAULT, fill_color="black", stroke_color=None, stroke_width=0,
            alpha=1, z_level=0, start=0, end=None):
    """The ellipse inscribed in a width by height box, placed like a rectangle."""
    return _node("ellipse", dict(x=x, y=y, width=width, height=height, z_level=z_level, fill_color=fill_color,
                                 stroke_color=stroke_color, stroke_width=stroke_width, alpha=alpha),
                 (), start, end)


def path(*commands, fill_color=None, stroke_color="black", stroke_width=1, alpha=1, z_level=0, crop_start=0,
         crop_end=1, start=0, end=None):
    """A path of move, line, cubic and close commands, in its parent's coordinates;
    crop_start and crop_end choose the stretch drawn, as fractions of its length."""
    return _node("path", dict(fill_color=fill_color, stroke_color=stroke_color, stroke_width=stroke_width,
                              alpha=alpha, z_level=z_level, crop_start=crop_start, crop_end=crop_end),
                 commands, start, end)


def move(x, y):
    """Path command: starts a new subpath at (x, y)."""
    return _node("move", dict(x=x, y=y))


def line(x, y):
    """Path command: a straight segment to (x, y)."""
    return _node("line", dict(x=x, y=y))


def cubic(x, y, c1_x, c1_y, c2_x, c2_y):
    """Path command: a cubic Bezier segment to (x, y); the first control point is
    the segment's start plus (c1_x, c1_y), the second the end point plus (c2_x, c2_y)."""
    return _node("cubic", dict(x=x, y=y, c1_x=c1_x, c1_y=c1_y, c2_x=c2_x, c2_y=c2_y))


def close():
    """Path command: a straight segment back to the last move."""
    return _node("close", {})


def text(*children, x=_DEFAULT, y=_DEFAULT, z_level=0, sh_language=None, sh_theme=None, start=0, end=None,
         **style):
    """A text of t_span and t_group children, each laid out as one block, stacked
    downwards. Style members (fill_color, stroke_color, stroke_width, alpha, font,
    font_size, font_weight, italic) default to black 32-unit sans-serif; the
    children take them over unless they set their own. sh_language turns on
    syntax highlighting, with the theme sh_theme."""
    fields = dict(x=x, y=y, z_level=z_level, **_text_style(style, TEXT_STYLE_DEFAULTS))
    if sh_language is not None:
        fields["sh_language"] = sh_language
    if sh_theme is not None:
        fields["sh_theme"] = sh_theme
    return _node("text", fields, children, start, end)


def t_group(*children, **style):
    """A group of text children sharing style members; members not given are
    taken over from the enclosing text or t_group."""
    return _node("t_group", _text_style(style, None), children)


def t_span(text, **style):
    """A run of characters; style members not given are taken over from the
    enclosing text or t_group."""
    fields = _text_style(style, None)
    fields["text"] = text
    return _node("t_span", fields)


def _text_style(style, defaults):
    unknown = sorted(set(style) - set(TEXT_STYLE_MEMBERS))
    if unknown:
        raise QuillsparError(f"unknown text style member {unknown[0]!r}; the members are {', '.join(TEXT_STYLE_MEMBERS)}")
    return {name: style.get(name, INHERIT if defaults is None else defaults[name]) for name in TEXT_STYLE_MEMBERS}


def stext(text_value, **options):
    """A text node with one span of `text_value`, centred by its parent's layout
    (a root is centred in the scene); `options` are those of text()."""
    return text(t_span(text_value), **options)


def image(path, *layers, x=_DEFAULT, y=_DEFAULT, width=_DEFAULT, height=_DEFAULT, alpha=1, keep_aspect=True,
          z_level=0, start=0, end=None):
    """An image file (PNG, JPEG, SVG, SVGZ or OpenRaster), at its natural size unless
    width or height is given; `layers` are layer() nodes overriding named layers."""
    return _node("image", dict(x=x, y=y, width=width, height=height, z_level=z_level, alpha=alpha, path=path,
                               keep_aspect=keep_aspect), layers, start, end)


def layer(layer_name, *, x=0, y=0, width=_DEFAULT, height=_DEFAULT, alpha=1, z_level=0, start=0, end=None):
    """The named layer of the enclosing image (an SVG group label or an OpenRaster
    layer name), offset by (x, y); hidden while the node is not visible."""
    if not isinstance(layer_name, str):
        raise QuillsparError(f"layer_name must be a string, got {layer_name!r}")
    return _node("layer", dict(x=x, y=y, width=width, height=height, z_level=z_level, alpha=alpha,
                               layer_name=layer_name), (), start, end)


def fade_keyframes(first, last):
    """The alpha keyframes of a fade from 1 at `first` to 0 at `last`."""
    if last <= first:
        return {"values": [{"frame": first, "value": 1, "tr": "L"}]}
    return {"values": [{"frame": first, "value": 1, "tr": "L"}, {"frame": last, "value": 0, "tr": "L"}]}


def plain_value(value, scene, where):
    """The JSON form of an attribute value: nodes become their ids."""
    if value is None or isinstance(value, (bool, str)):
        return value
    if isinstance(value, int):
        return value
    if isinstance(value, float):
        if not math.isfinite(value):
            raise QuillsparError(f"{where}: {value!r} cannot be written in an animation document")
        return value
    if isinstance(value, Node):
        if value.scene is not scene:
            raise QuillsparError(f"{where}: {value!r} belongs to another scene")
        return value.id
    if isinstance(value, (list, tuple)):
        return [plain_value(item, scene, where) for item in value]
    if isinstance(value, dict):
        out = {}
        for key, item in value.items():
            if not isinstance(key, str):
                raise QuillsparError(f"{where}: object keys must be strings, got {key!r}")
            out[key] = plain_value(item, scene, where)
        return out
    raise QuillsparError(f"{where}: a {type(value).__name__} cannot be written in an animation document")

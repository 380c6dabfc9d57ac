"""Nodes of a scene and the builders that make them, one per node kind."""

import math
import os

from . import _check, _fonts
from ._check import BOOL, COLOUR, FLOAT, TEXT, checks_keywords, fail
from ._node_type import _INHERIT, Node
from ._session import QuillsparError, current_scene

# Kinds that may stand in a scene's root list or among a group's children.
_SCENE_TREE_KINDS = ("group", "rect", "ellipse", "path", "text", "image")
_PATH_COMMAND_KINDS = ("move", "line", "cubic", "close")
_TEXT_CHILD_KINDS = ("t_group", "t_span")

# The members of a text style, in the order the document lists them, with their value types.
_TEXT_STYLE = (("fill_color", COLOUR), ("stroke_color", COLOUR), ("stroke_width", FLOAT), ("alpha", FLOAT),
               ("font", TEXT), ("font_size", FLOAT), ("font_weight", FLOAT), ("italic", BOOL))
_TEXT_STYLE_MEMBERS = tuple(name for name, _ in _TEXT_STYLE)

# What a text node uses when the author leaves a style member out.
_TEXT_STYLE_DEFAULTS = {
    "fill_color": "black",
    "stroke_color": None,
    "stroke_width": 0,
    "alpha": 1,
    "font": "sans-serif",
    "font_size": 32,
    "font_weight": 400,
    "italic": False,
}

# Position and size members that None leaves to the layout: the matching float function of the node itself.
_LAYOUT_FUNCTIONS = {"x": "default_x", "y": "default_y", "width": "default_width", "height": "default_height"}
_PLACE = "place"  # the value type of such a member: a float expression or None


def _copy(value):
    # Lists and objects are copied when a node takes them, so a later change
    # by the script cannot slip past the checks.
    if isinstance(value, dict):
        return {key: _copy(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [_copy(item) for item in value]
    return value


def _node(builder, kind, fields, children=(), child_kinds=(), start=0, end=None):
    """Checks a builder's arguments and makes its node. `fields` lists (name, value, type)
    in the document's order; a None position or size is left to the layout."""
    scene = current_scene()
    where = f"{builder}()"
    _check.check_u32(start, f"{where}: start")
    if end is not None:
        _check.check_u32(end, f"{where}: end")
    checked = []
    for name, value, value_type in fields:
        at = f"{where}: {name}"
        if value_type == _PLACE:
            if value is None:
                checked.append((name, _PLACE))
                continue
            value_type = FLOAT
        _check.check_nesting(value, at)
        if value is _INHERIT:
            pass
        elif value_type == "layout":
            _check.check_layout(value, at, scene)
            value = {"kind": "center"} if value is None else value
        elif value_type == "name":
            if not isinstance(value, str):
                raise fail(TypeError, at, f"must be a string, got {value!r}")
            _check.check_text_string(value, at)
        else:
            _check.check_expr(value_type, value, at, scene)
            if name == "alpha":
                _check.check_alpha(value, at)
        checked.append((name, _copy(value)))
    child_refs = [_child(where, index, child, child_kinds, scene) for index, child in enumerate(children)]
    if scene.frames is not None:
        _warn_past_frames(where, kind, start, checked, scene.frames)
    _warn_never_shown(where, kind, start, end)
    for name, value in checked:
        if name == "font" and value is not _INHERIT:
            for family in _texts_of(value):
                _fonts.check_families(family, f"{where}: font")
    node = object.__new__(Node)
    node.kind, node.start, node.end = kind, start, end
    node._values, node._children, node._scene = {}, [], scene
    node.id = scene._add_node(node)
    for name, value in checked:
        node._values[name] = {"fn": _LAYOUT_FUNCTIONS[name], "node": node} if value is _PLACE else value
    for child in child_refs:
        if isinstance(child, Node):
            scene._claim(child)
    node._children = child_refs
    return node


def _warn_past_frames(where, kind, start, checked, frames):
    """The document keeps what lies past a fixed frame count, but no frame shows it."""
    # Path commands and text children are used whatever their start.
    if start >= frames and kind not in _PATH_COMMAND_KINDS + _TEXT_CHILD_KINDS:
        _check.warn(f"{where}: start", f"frame {start} is past the end of the scene ({_check.frames_text(frames)}), "
                                        "so the node never shows")
    for name, value in checked:
        if value is not _INHERIT and value is not _PLACE:
            _check.warn_past_frames(value, frames, f"{where}: {name}")


def _warn_never_shown(where, kind, start, end):
    """A node is shown from its start up to, not at, its end."""
    if end is not None and end <= start and kind not in _PATH_COMMAND_KINDS + _TEXT_CHILD_KINDS:
        _check.warn(f"{where}: end", f"frame {end} is not after start frame {start}, so the node never shows")


def _child(where, index, child, kinds, scene):
    at = f"{where}: child {index}"
    if isinstance(child, Node):
        if child._scene is not scene:
            raise QuillsparError(f"{at}: {child!r} belongs to another scene than its parent")
        if child.kind not in kinds:
            raise fail(ValueError, at, f"{child!r} cannot be a child here; the children may be "
                                       f"{', '.join(kinds)} nodes")
        return child
    if isinstance(child, bool) or not isinstance(child, int):
        raise fail(TypeError, at, f"a child must be a node or a node id, got {child!r}")
    _check.check_u32(child, at, "a node or a node id")
    return child


@checks_keywords("group()")
def group(*children, x=None, y=None, width=None, height=None, alpha=1, rotation=0, pivot_x=0.5, pivot_y=0.5,
          scale_x=1, scale_y=1, z_level=0, clip_x=0, clip_y=0, clip_w=1, clip_h=1, layout=None, start=0,
          end=None):
    """A group of group, rect, ellipse, path, text and image nodes, laid out
    by `layout` (None is {"kind": "center"}; see the module's documentation).
    Placed by its parent's layout and sized to its children unless x, y,
    width or height is given. rotation is in degrees (clockwise) about the
    pivot, given as fractions of the box like the clip rectangle."""
    return _node("group", "group", [
        ("x", x, _PLACE), ("y", y, _PLACE), ("width", width, _PLACE), ("height", height, _PLACE),
        ("alpha", alpha, FLOAT), ("rotation", rotation, FLOAT), ("pivot_x", pivot_x, FLOAT),
        ("pivot_y", pivot_y, FLOAT), ("scale_x", scale_x, FLOAT), ("scale_y", scale_y, FLOAT),
        ("z_level", z_level, FLOAT), ("clip_x", clip_x, FLOAT), ("clip_y", clip_y, FLOAT),
        ("clip_w", clip_w, FLOAT), ("clip_h", clip_h, FLOAT), ("layout", layout, "layout")],
        children, _SCENE_TREE_KINDS, start, end)


def _shape(builder, width, height, x, y, fill_color, stroke_color, stroke_width, alpha, z_level, start, end):
    return _node(builder, builder, [
        ("x", x, _PLACE), ("y", y, _PLACE), ("width", width, _PLACE), ("height", height, _PLACE),
        ("z_level", z_level, FLOAT), ("fill_color", fill_color, COLOUR), ("stroke_color", stroke_color, COLOUR),
        ("stroke_width", stroke_width, FLOAT), ("alpha", alpha, FLOAT)], (), (), start, end)


@checks_keywords("rect()")
def rect(width, height, *, x=None, y=None, fill_color="black", stroke_color=None, stroke_width=0, alpha=1,
         z_level=0, start=0, end=None):
    """A rectangle, placed by its parent's layout unless x and y are given."""
    return _shape("rect", width, height, x, y, fill_color, stroke_color, stroke_width, alpha, z_level, start, end)


@checks_keywords("ellipse()")
def ellipse(width, height, *, x=None, y=None, fill_color="black", stroke_color=None, stroke_width=0, alpha=1,
            z_level=0, start=0, end=None):
    """The ellipse inscribed in a width by height box, placed like a rectangle."""
    return _shape("ellipse", width, height, x, y, fill_color, stroke_color, stroke_width, alpha, z_level, start,
                  end)


@checks_keywords("path()")
def path(*commands, fill_color=None, stroke_color="black", stroke_width=1, alpha=1, z_level=0, crop_start=0,
         crop_end=1, start=0, end=None):
    """A path of move, line, cubic and close commands, in its parent's coordinates;
    crop_start and crop_end choose the stretch drawn, as fractions of its length."""
    return _node("path", "path", [
        ("fill_color", fill_color, COLOUR), ("stroke_color", stroke_color, COLOUR),
        ("stroke_width", stroke_width, FLOAT), ("alpha", alpha, FLOAT), ("z_level", z_level, FLOAT),
        ("crop_start", crop_start, FLOAT), ("crop_end", crop_end, FLOAT)],
        commands, _PATH_COMMAND_KINDS, start, end)


@checks_keywords("move()")
def move(x, y):
    """Path command: starts a new subpath at (x, y)."""
    return _node("move", "move", [("x", x, FLOAT), ("y", y, FLOAT)])


@checks_keywords("line()")
def line(x, y):
    """Path command: a straight segment to (x, y)."""
    return _node("line", "line", [("x", x, FLOAT), ("y", y, FLOAT)])


@checks_keywords("cubic()")
def cubic(x, y, c1_x, c1_y, c2_x, c2_y):
    """Path command: a cubic Bezier segment to (x, y); the first control point is
    the segment's start plus (c1_x, c1_y), the second the end point plus (c2_x, c2_y)."""
    return _node("cubic", "cubic", [("x", x, FLOAT), ("y", y, FLOAT), ("c1_x", c1_x, FLOAT),
                                    ("c1_y", c1_y, FLOAT), ("c2_x", c2_x, FLOAT), ("c2_y", c2_y, FLOAT)])


@checks_keywords("close()")
def close():
    """Path command: a straight segment back to the last move."""
    return _node("close", "close", [])


def _style_fields(style):
    return [(name, style[name], value_type) for name, value_type in _TEXT_STYLE]


def _text(builder, children, x, y, z_level, sh_language, sh_theme, start, end, style):
    for name, value in (("sh_language", sh_language), ("sh_theme", sh_theme)):
        _check.check_highlighting(name, value, f"{builder}(): {name}")
    node = _node(builder, "text", [("x", x, _PLACE), ("y", y, _PLACE), ("z_level", z_level, FLOAT)]
                 + _style_fields(style), children, _TEXT_CHILD_KINDS, start, end)
    if sh_language is not None:
        node._values["sh_language"] = sh_language
    if sh_theme is not None:
        node._values["sh_theme"] = sh_theme
    return node


@checks_keywords("text()")
def text(*children, x=None, y=None, z_level=0, sh_language=None, sh_theme=None, fill_color="black",
         stroke_color=None, stroke_width=0, alpha=1, font="sans-serif", font_size=32, font_weight=400,
         italic=False, start=0, end=None):
    """A text of t_span and t_group children, each laid out as one block, the
    blocks stacked downwards. The style members (fill_color, stroke_color,
    stroke_width, alpha, font, font_size, font_weight, italic) reach the
    children that do not set their own. sh_language turns on code
    highlighting with the theme sh_theme (None: "InspiredGitHub"); the glyphs
    of a span that sets no fill_color of its own take the highlighting's
    colours."""
    style = dict(fill_color=fill_color, stroke_color=stroke_color, stroke_width=stroke_width, alpha=alpha,
                 font=font, font_size=font_size, font_weight=font_weight, italic=italic)
    return _text("text", children, x, y, z_level, sh_language, sh_theme, start, end, style)


def _child_style(builder, style):
    for name in style:
        if name not in _TEXT_STYLE_MEMBERS:
            listing = f"; the members are {', '.join(_TEXT_STYLE_MEMBERS)}"
            raise fail(TypeError, f"{builder}()", f"unknown text style member {name!r}"
                                                  + _check.suggestion(name, _TEXT_STYLE_MEMBERS, listing))
    return {name: style.get(name, _INHERIT) for name in _TEXT_STYLE_MEMBERS}


def t_group(*children, **style):
    """A group of t_group and t_span children sharing text style members
    (fill_color, stroke_color, stroke_width, alpha, font, font_size,
    font_weight, italic); members not given are taken over from the
    enclosing text or t_group."""
    return _node("t_group", "t_group", _style_fields(_child_style("t_group", style)), children,
                 _TEXT_CHILD_KINDS)


def t_span(text, **style):
    """A run of characters `text` (a string or a text expression); text style
    members not given are taken over from the enclosing text or t_group."""
    fields = _style_fields(_child_style("t_span", style))
    return _node("t_span", "t_span", fields + [("text", text, TEXT)])


_TEXT_OPTIONS = ("x", "y", "z_level", "sh_language", "sh_theme", "start", "end") + _TEXT_STYLE_MEMBERS


def stext(text_value, **options):
    """A text node with one span of `text_value`, centred by its parent's layout
    (a root is centred in the scene); `options` are those of text()."""
    for name in options:
        if name not in _TEXT_OPTIONS:
            listing = f"; the options are {', '.join(_TEXT_OPTIONS)}"
            raise fail(TypeError, "stext()", f"got an unexpected keyword argument {name!r}"
                                             + _check.suggestion(name, _TEXT_OPTIONS, listing))
    _check.check_expr(TEXT, text_value, "stext(): text_value", current_scene())
    span = _node("stext", "t_span", _style_fields(_child_style("stext", {})) + [("text", text_value, TEXT)])
    style = {name: options.get(name, _TEXT_STYLE_DEFAULTS[name]) for name in _TEXT_STYLE_MEMBERS}
    return _text("stext", (span,), options.get("x"), options.get("y"), options.get("z_level", 0),
                 options.get("sh_language"), options.get("sh_theme"), options.get("start", 0), options.get("end"),
                 style)


@checks_keywords("image()")
def image(path, *layers, x=None, y=None, width=None, height=None, alpha=1, keep_aspect=True, z_level=0, start=0,
          end=None):
    """An image file (PNG, JPEG, SVG, SVGZ or OpenRaster; `path` a string or a
    text expression), at its natural size unless width or height is given;
    `layers` are layer() nodes overriding named layers. A relative path is
    relative to the working directory: the project directory when the server
    runs the script. A file that is not there draws nothing and is warned of."""
    node = _node("image", "image", [
        ("x", x, _PLACE), ("y", y, _PLACE), ("width", width, _PLACE), ("height", height, _PLACE),
        ("z_level", z_level, FLOAT), ("alpha", alpha, FLOAT), ("path", path, TEXT),
        ("keep_aspect", keep_aspect, BOOL)], layers, ("layer",), start, end)
    for file in _texts_of(path):
        if not os.path.isfile(file):
            _check.warn("image(): path", f"there is no file {file!r}{_image_place(file)}; the image draws nothing")
    return node


def _image_place(file):
    """Where a missing image was looked for. The server runs scripts in the
    project directory, which the author knows by its files, not its path."""
    if os.path.isabs(file):
        return ""
    if os.path.isfile(_check.PROJECT_FILE):
        return " in the project directory (image paths are relative to it)"
    return (f" in the working directory {os.getcwd()} (paths are relative to the project directory when the "
            "server runs the script)")


def _texts_of(value):
    """The strings a (checked) text expression can take: its constant, inherited and keyframe values."""
    if isinstance(value, str):
        yield value
        return
    if isinstance(value, dict) and "values" not in value:
        yield from _texts_of(value.get("expr"))
        return
    if isinstance(value, dict):
        keyframes = value["values"]
    elif isinstance(value, (list, tuple)):
        keyframes = value[0]
    else:
        return
    for keyframe in keyframes:
        if isinstance(keyframe, dict):
            yield from _texts_of(keyframe.get("value"))
        elif len(keyframe) > 1:
            yield from _texts_of(keyframe[1])


@checks_keywords("layer()")
def layer(layer_name, *, x=0, y=0, width=None, height=None, alpha=1, z_level=0, start=0, end=None):
    """The named layer of the enclosing image (an SVG group label or an OpenRaster
    layer name, a plain string), offset by (x, y); hidden while the node is not
    visible."""
    return _node("layer", "layer", [
        ("x", x, FLOAT), ("y", y, FLOAT), ("width", width, _PLACE), ("height", height, _PLACE),
        ("z_level", z_level, FLOAT), ("alpha", alpha, FLOAT), ("layer_name", layer_name, "name")],
        (), (), start, end)


def _fade_keyframes(first, last):
    """The alpha keyframes of a fade from 1 at `first` to 0 at `last`."""
    if last <= first:
        return {"values": [{"frame": first, "value": 1, "tr": "L"}]}
    return {"values": [{"frame": first, "value": 1, "tr": "L"}, {"frame": last, "value": 0, "tr": "L"}]}


def _plain_value(value, scene, where):
    """The JSON form of an attribute value: nodes become their ids."""
    if value is None or isinstance(value, (bool, str, int)):
        return value
    if isinstance(value, float):
        if not math.isfinite(value):
            raise QuillsparError(f"{where}: {value!r} cannot be written in an animation document")
        return value
    if isinstance(value, Node):
        if value._scene is not scene:
            raise QuillsparError(f"{where}: {value!r} belongs to another scene")
        return value.id
    if isinstance(value, (list, tuple)):
        return [_plain_value(item, scene, where) for item in value]
    if isinstance(value, dict):
        out = {}
        for key, item in value.items():
            if not isinstance(key, str):
                raise QuillsparError(f"{where}: object keys must be strings, got {key!r}")
            out[key] = _plain_value(item, scene, where)
        return out
    raise QuillsparError(f"{where}: a {type(value).__name__} cannot be written in an animation document")

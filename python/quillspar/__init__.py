"""quillspar: scene scripts that write an animation document.

Run a script with

    python3 -m quillspar [--prologue PROLOGUE] SCRIPT OUTPUT FPS

The prologue (when given) and then the script run in one namespace that
already holds ``from quillspar import *``. Each ``with Scene():`` block makes
one scene of the nodes made inside it; when the script ends, OUTPUT receives
the animation document as UTF-8 JSON: the single scene form for one scene, the
array form (scenes played one after another) for several. An exception ends
the run with its traceback on standard error and exit status 1, and OUTPUT is
not written.

Wrong values. Every builder checks its arguments against what the animation
document accepts and raises TypeError (a value of the wrong kind) or
ValueError (a value the document refuses) naming the builder, the argument
and the value, for example ``rect(): fill_color: 'notacolor' is not a
colour``; the traceback ends at the script's line. A misspelt keyword
argument, layout kind, float function, highlighting language or theme is
answered with the closest valid names (``rect() got an unexpected keyword
argument 'fill_colour'; did you mean 'fill_color'?``). Refused as well: a
scene width or height of 0 or less, or one whose frame would have more than
268435456 (2^28) pixels, the most the renderer makes; a constant alpha outside
0 to 1. QuillsparError is a misuse of the module itself (a node made outside a
``with Scene():`` block, a node of another scene as a child or in a float
function).

Warnings. Some mistakes leave a document that the program reads but that
does not show what the script says; the run still succeeds, and a Python
warning on standard error names the script's line: an image() file that does
not exist; in a ``Scene(frames=N)``, a node starting, a keyframe or a cue
at frame N or later; a node whose end is not after its start (it is shown
from its start up to, not at, its end); and, in the runs of the server, which
tells the module the font families it has loaded, a font that names no
loaded family (nor a generic one such as "sans-serif"), drawn in a fallback
font. Image paths are relative to the working directory, which
is the project directory when the server runs the script.

Frame count. A scene made with ``Scene(frames=N)`` has N frames. Otherwise it
lasts as long as its content and at least one second: its frame count is the
largest of FPS (at least 1) and, over everything the scene names, one past
each node's start frame, each node's end frame (the first frame at which it is
gone), one past each keyframe frame in a node's attribute values and one past
each cue. A fade (``.fade_out()``) does not lengthen a scene: it runs over the
node's visible frames of the scene, from its start to its end or the scene's
last frame. So the template scene (one text fading out) at 24 fps has 24
frames, its alpha falling from 1 at frame 0 to 0 at frame 23. A node is
visible from its ``start`` frame up to, not including, its ``end`` frame.

Attribute values. Each attribute has a value type, and takes a constant of
it or one of the expression forms below:

    float   a number (int or float, finite)
    colour  a CSS colour string: a name ("red", "rebeccapurple",
            "transparent"), "#rgb", "#rgba", "#rrggbb", "#rrggbbaa",
            rgb()/rgba(), hsl()/hsla(), hwb(), lab(), lch(), oklab(), oklch()
            or color(SPACE r g b [/ alpha]) with SPACE one of srgb,
            srgb-linear, display-p3, a98-rgb, prophoto-rgb, rec2020, xyz,
            xyz-d50, xyz-d65 ("rgb(255 136 0 / 50%)", "hsl(120, 100%, 50%)");
            None is no colour
    text    a string
    bool    True or False

    {"values": [KEYFRAME, ...]}   keyframes (any value type, see below)
    {"expr": VALUE}               the value, marked as taken over from the
                                  enclosing node (text styles do this)
    {"fn": NAME, ...}             a float function (float values only):
        "+", "-", "*", "/", "norm"           members "a", "b" (floats)
        "default_x", "default_y", "default_width", "default_height",
        "path_length"                        member "node" (a node)
        "path_x", "path_y"                   members "node" (a path), "t"
                                             (a float: fraction of its length)
        "node_transform_x", "node_transform_y"
                                             members "source", "target"
                                             (nodes), "x", "y" (floats)
      or as a list: ["+", 1, 2], ["default_width", node].

A node stands wherever a node is expected (children, "node", "source",
"target"); an expression object takes only the members listed.

Keyframes. An animated value is {"values": [KEYFRAME, ...]}, each keyframe

    {"frame": F, "value": V, "tr": "L" or "S"}    (or the list [F, V, TR])

with F a frame of the scene and V a value of the attribute's type (itself
any expression). The transition "tr" says how the value arrives at this
keyframe from the one before it:

    "L"  linear: numbers and colours move evenly from the previous
         keyframe's value to this one (texts and booleans switch at F)
    "S"  step: the previous value holds up to F and switches at F

The first keyframe's transition has no effect; before it the value is the
first keyframe's, after the last the last one's. ``{"frame": F, "op": "hold"}``
(no value) keeps the previous keyframe's value up to F, so that the next
linear keyframe starts moving only at F. Keyframes may be listed in any
order; of two at one frame the later one counts. A colour keyframe of no
colour is {"value": {"expr": None}}.

A fade in over frames 0 to 12:

    with Scene():
        stext("Hello", alpha={"values": [{"frame": 0, "value": 0, "tr": "L"},
                                         {"frame": 12, "value": 1, "tr": "L"}]})

A move from x = 0 to x = 200 over frames 0 to 24, then a jump back at 36:

    with Scene():
        rect(40, 40, y=80, x={"values": [{"frame": 0, "value": 0, "tr": "L"},
                                         {"frame": 24, "value": 200, "tr": "L"},
                                         {"frame": 36, "value": 0, "tr": "S"}]})

Layouts. A group lays out its children (their x and y left None) by its
``layout``:

    {"kind": "center"}                      (the default, also None) every
                                            child centred in the group
    {"kind": "row", "gap": G, "align": A}   children left to right from x = 0,
                                            G apart; A places each across the
                                            row: 0 top, 0.5 centred, 1 bottom
    {"kind": "column", "gap": G, "align": A}
                                            children top to bottom from y = 0,
                                            G apart; A: 0 left, 0.5 centred,
                                            1 right

"kind" is required; "gap" and "align" are both required for a row and a
column, and are floats (numbers or float expressions; neither is clamped).
The lists ["center"], ["row", G, A] and ["column", G, A] say the same. A
group whose width or height is left None is sized to its children; a root
node is centred in the scene.

Text styles. text() takes fill_color, stroke_color (colours), stroke_width,
alpha, font_size, font_weight (floats), font (a text: a font family name)
and italic (a bool); t_group() and t_span() take the same members and take
over those they leave out from the enclosing text or t_group.
"""

from ._check import checks_keywords as _checks_keywords, fail as _fail
from ._highlight_names import LANGUAGES as _LANGUAGES, THEMES as _THEMES
from ._nodes import (Node, close, cubic, ellipse, group, image, layer, line, move, path, rect, stext, t_group,
                     t_span, text)
from ._scene import Scene, set_default_scene
from ._session import QuillsparError, current_session as _current_session


def _highlighting_documentation():
    import textwrap
    languages = textwrap.fill(", ".join(name for name, _ in _LANGUAGES), 76, initial_indent="    ",
                              subsequent_indent="    ", break_on_hyphens=False)
    themes = textwrap.fill(", ".join(_THEMES), 76, initial_indent="    ", subsequent_indent="    ",
                           break_on_hyphens=False)
    return f"""
Code highlighting. ``text(..., sh_language=L, sh_theme=T)`` colours the
glyphs of spans that set no fill_color of their own as source code. L is a
language name below in any letter case, or one of its file extensions ("py",
"cpp", "rs", "js", "CMakeLists.txt", ...); T is a theme name below, exactly
as written (None: "InspiredGitHub"). Others are refused, since the program
would silently fall back to plain text or to the default theme.

Languages:
{languages}

Themes:
{themes}
"""


__doc__ += _highlighting_documentation()


@_checks_keywords("raw_output()")
def raw_output(text):
    """Makes OUTPUT receive exactly `text` (a str, written as UTF-8, or bytes)
    in place of the scenes' document, for example to test a reader with a
    document this module would never write."""
    if not isinstance(text, (str, bytes)):
        raise _fail(TypeError, "raw_output(): text", f"must be a str or bytes, got {type(text).__name__}")
    _current_session().raw_text = text


__all__ = ["Node", "QuillsparError", "Scene", "close", "cubic", "ellipse", "group", "image", "layer", "line",
           "move", "path", "raw_output", "rect", "set_default_scene", "stext", "t_group", "t_span", "text"]

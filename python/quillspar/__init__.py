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

Frame count. A scene made with ``Scene(frames=N)`` has N frames. Otherwise it
lasts as long as its content and at least one second: its frame count is the
largest of FPS (at least 1) and, over everything the scene names, one past
each node's start frame, each node's end frame (the first frame at which it is
gone), one past each keyframe frame of an attribute value ({"values": [...]})
and one past each cue. A fade (``.fade_out()``) does not lengthen a scene: it
runs over the node's visible frames of the scene, from its start to its end or
the scene's last frame. So the template scene (one text fading out) at 24 fps
has 24 frames, its alpha falling from 1 at frame 0 to 0 at frame 23.

Attribute values are written as the document writes them: numbers, colour
strings (CSS colours, None for no colour), texts, booleans, or the document's
expression objects (float calls such as {"fn": "+", "a": 1, "b": 2},
keyframes {"values": [{"frame": 0, "value": 0, "tr": "L"}, ...]}, inherited
values {"expr": ...}). A node may stand wherever the document expects a node
id. Positions and sizes left out are those the parent's layout gives (a root
is centred in the scene), through default_x, default_y, default_width and
default_height of the node itself.
"""

from ._nodes import (Node, close, cubic, ellipse, group, image, layer, line, move, path, rect, stext, t_group,
                     t_span, text)
from ._scene import Scene, set_default_scene
from ._session import QuillsparError, current_session


def raw_output(text):
    """Makes OUTPUT receive exactly `text` (a str, written as UTF-8, or bytes)
    in place of the scenes' document, for example to test a reader with a
    document this module would never write."""
    if not isinstance(text, (str, bytes)):
        raise QuillsparError(f"raw_output() takes a str or bytes, got {type(text).__name__}")
    current_session().raw_text = text


__all__ = ["Node", "QuillsparError", "Scene", "close", "cubic", "ellipse", "group", "image", "layer", "line",
           "move", "path", "raw_output", "rect", "set_default_scene", "stext", "t_group", "t_span", "text"]

"""Scenes: the defaults, the `with Scene():` block and the scene document it makes."""

from . import _check
from ._check import COLOUR, FLOAT, checks_keywords, fail
from ._node_type import _INHERIT, _FadeOut, Node
from ._nodes import _SCENE_TREE_KINDS, _TEXT_STYLE_DEFAULTS, _TEXT_STYLE_MEMBERS, _copy, _fade_keyframes, _plain_value
from ._session import QuillsparError, current_session


def _check_scene_values(builder, values, scene):
    """The header values of a scene (None: not given), checked as the document reads them."""
    where = f"{builder}()"
    for name, value_type in (("width", FLOAT), ("height", FLOAT), ("color", COLOUR)):
        if values.get(name) is not None:
            _check.check_nesting(values[name], f"{where}: {name}")
            _check.check_expr(value_type, values[name], f"{where}: {name}", scene)
    cue_at_start = values.get("cue_at_start")
    if cue_at_start is not None and not isinstance(cue_at_start, bool):
        raise fail(TypeError, f"{where}: cue_at_start", f"must be True or False, got {cue_at_start!r}")


@checks_keywords("set_default_scene()")
def set_default_scene(width=None, height=None, color=None, cue_at_start=None):
    """Sets the size, the background colour and whether frame 0 is a cue for the
    Scene()s that follow. Values left None stay as they were (at first 1920 by
    1080, "white", no cue at the start). width and height are float
    expressions, color a colour."""
    given = dict(width=width, height=height, color=color, cue_at_start=cue_at_start)
    _check_scene_values("set_default_scene", given, None)
    defaults = current_session().defaults
    _check.check_scene_size(defaults["width"] if width is None else width,
                            defaults["height"] if height is None else height, "set_default_scene()")
    for name, value in given.items():
        if value is not None:
            defaults[name] = _copy(value)


class Scene:
    """One scene of the animation: `with Scene():` collects the nodes made inside
    the block. Nodes that no other node takes as a child are the scene's roots,
    in the order they were made. width, height, color and cue_at_start left
    None come from set_default_scene(); `frames` fixes the length (None: it
    follows from the content, see the module's documentation), `cues` adds cue
    frames and `info` is free data (anything JSON can write) handed on with the
    scene. A width or height that no frame can have (0 or less, or more
    pixels together than a frame can hold) is refused."""

    @checks_keywords("Scene()")
    def __init__(self, name=None, *, width=None, height=None, color=None, cue_at_start=None, frames=None, cues=(),
                 info=None):
        if name is not None:
            if not isinstance(name, str):
                raise fail(TypeError, "Scene(): name", f"must be a string or None, got {name!r}")
            _check.check_text_string(name, "Scene(): name")
        given = dict(width=width, height=height, color=color, cue_at_start=cue_at_start)
        _check_scene_values("Scene", given, self)
        if frames is not None:
            _check.check_u32(frames, "Scene(): frames", "a frame count")
        if isinstance(cues, (str, bytes, dict)) or not hasattr(cues, "__iter__"):
            raise fail(TypeError, "Scene(): cues", f"must be a list of frame numbers, got {cues!r}")
        cues = list(cues)
        for index, cue in enumerate(cues):
            _check.check_u32(cue, f"Scene(): cue {index}")
        _check.check_nesting(info, "Scene(): info")
        _check.check_json(info, "Scene(): info", self)
        defaults = current_session().defaults
        self.name = name
        for key, value in given.items():
            setattr(self, key, defaults[key] if value is None else _copy(value))
        _check.check_scene_size(self.width, self.height, "Scene()")
        if frames is not None:
            for side in ("width", "height"):
                _check.warn_past_frames(getattr(self, side), frames, f"Scene(): {side}")
            for cue in cues:
                if cue >= frames:
                    _check.warn("Scene(): cues", f"cue {cue} is past the end of the scene "
                                                 f"({_check.frames_text(frames)}) and is never reached")
        self.frames = frames
        self.cues = cues
        self.info = _copy(info)
        self._nodes = []
        self._claimed = set()
        self._state = "new"

    def __enter__(self):
        session = current_session()
        if self._state != "new":
            raise QuillsparError("a Scene can be entered only once")
        if session.open_scene is not None:
            raise QuillsparError("a Scene cannot be opened inside another Scene")
        session.open_scene = self
        self._state = "open"
        return self

    def __exit__(self, exc_type, exc, tb):
        session = current_session()
        session.open_scene = None
        self._state = "closed"
        if exc_type is None:
            session.documents.append(self._document(session.fps))
        return False

    def _add_node(self, node):
        self._check_open("making a node")
        self._nodes.append(node)
        return len(self._nodes) - 1

    def _claim(self, node):
        self._claimed.add(node.id)

    def _check_open(self, what):
        if self._state != "open":
            raise QuillsparError(f"{what}: the node's scene has already ended")

    def _frame_count(self, fps):
        if self.frames is not None:
            return self.frames
        end = max(fps, 1)
        for node in self._nodes:
            end = max(end, node.start + 1, node.end or 0)
            for value in node._values.values():
                for frame in _check.keyframe_frames(value):
                    end = max(end, frame + 1)
        for cue in self.cues:
            end = max(end, cue + 1)
        return end

    def _document(self, fps):
        frames = self._frame_count(fps)
        for node in self._nodes:
            if isinstance(node._values.get("alpha"), _FadeOut):
                last = frames if node.end is None else min(node.end, frames)
                node._values["alpha"] = _fade_keyframes(node.start, max(last - 1, node.start))
        for node in self._nodes:
            if node.kind == "text":
                _pass_style_down(node)
        header = {}
        if self.name is not None:
            header["name"] = self.name
        header["frames"] = frames
        header["fill_color"] = self.color
        header["width"] = self.width
        header["height"] = self.height
        header["children"] = [n.id for n in self._nodes if n.kind in _SCENE_TREE_KINDS and n.id not in self._claimed]
        header["cues"] = ([0] if self.cue_at_start else []) + self.cues
        doc = {"scene": _plain_value(header, self, "scene"),
               "nodes": [_node_record(node, self) for node in self._nodes]}
        if self.info is not None:
            doc["info"] = _plain_value(self.info, self, "scene info")
        return doc


def _pass_style_down(parent):
    """Gives every text child the style members it leaves to its parent, as
    inherited values of the parent's, so the parent's style (and its animation)
    reaches the glyphs."""
    for child in parent._children:
        # Children given as bare ids are the author's own business.
        if not isinstance(child, Node) or child.kind not in ("t_group", "t_span"):
            continue
        for name in _TEXT_STYLE_MEMBERS:
            if child._values[name] is _INHERIT:
                value = parent._values[name]
                if value is _INHERIT:
                    value = _TEXT_STYLE_DEFAULTS[name]
                child._values[name] = value if _is_inherited(value) else {"expr": value}
        _pass_style_down(child)


def _is_inherited(value):
    return isinstance(value, dict) and "expr" in value and "fn" not in value and "values" not in value


def _node_record(node, scene):
    record = {"id": node.id}
    if node.start:
        record["start"] = node.start
    if node.end is not None:
        record["end"] = node.end
    record["kind"] = node.kind
    for name, value in node._values.items():
        if value is _INHERIT:
            value = _TEXT_STYLE_DEFAULTS[name]
        record[name] = _plain_value(value, scene, f"{node!r} {name}")
    if node._children:
        record["children"] = [_plain_value(c, scene, f"{node!r} children") for c in node._children]
    return record

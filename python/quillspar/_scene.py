"""Scenes: the defaults, the `with Scene():` block and the scene document it makes."""

from ._nodes import (INHERIT, SCENE_TREE_KINDS, TEXT_STYLE_DEFAULTS, TEXT_STYLE_MEMBERS, FadeOut, Node,
                     fade_keyframes, plain_value)
from ._session import QuillsparError, current_session

_UNSET = object()


def set_default_scene(width=_UNSET, height=_UNSET, color=_UNSET, cue_at_start=_UNSET):
    """Sets the size, the background colour and whether frame 0 is a cue for the
    Scene()s that follow. Values not given stay as they were (at first 1920 by
    1080, white, no cue at the start)."""
    defaults = current_session().defaults
    for name, value in (("width", width), ("height", height), ("color", color), ("cue_at_start", cue_at_start)):
        if value is not _UNSET:
            defaults[name] = value


class Scene:
    """One scene of the animation: `with Scene():` collects the nodes made inside
    the block. Nodes that no other node takes as a child are the scene's roots,
    in the order they were made. Arguments not given come from set_default_scene();
    `frames` fixes the length (otherwise it follows from the content, see the
    module's documentation), `cues` adds cue frames and `info` is free data
    handed on with the scene."""

    def __init__(self, name=None, *, width=_UNSET, height=_UNSET, color=_UNSET, cue_at_start=_UNSET,
                 frames=None, cues=(), info=None):
        defaults = current_session().defaults
        self.name = name
        self.width = defaults["width"] if width is _UNSET else width
        self.height = defaults["height"] if height is _UNSET else height
        self.color = defaults["color"] if color is _UNSET else color
        self.cue_at_start = defaults["cue_at_start"] if cue_at_start is _UNSET else cue_at_start
        if frames is not None and (isinstance(frames, bool) or not isinstance(frames, int) or frames < 0):
            raise QuillsparError(f"frames must be a non-negative integer, got {frames!r}")
        self.frames = frames
        self.cues = [_cue(c) for c in cues]
        self.info = info
        self.nodes = []
        self.claimed = set()
        self.state = "new"

    def __enter__(self):
        session = current_session()
        if self.state != "new":
            raise QuillsparError("a Scene can be entered only once")
        if session.open_scene is not None:
            raise QuillsparError("a Scene cannot be opened inside another Scene")
        session.open_scene = self
        self.state = "open"
        return self

    def __exit__(self, exc_type, exc, tb):
        session = current_session()
        session.open_scene = None
        self.state = "closed"
        if exc_type is None:
            session.documents.append(self.document(session.fps))
        return False

    def add_node(self, node):
        self.check_open("making a node")
        self.nodes.append(node)
        return len(self.nodes) - 1

    def claim(self, node):
        self.claimed.add(node.id)

    def check_open(self, what):
        if self.state != "open":
            raise QuillsparError(f"{what}: the node's scene has already ended")

    def frame_count(self, fps):
        if self.frames is not None:
            return self.frames
        end = max(fps, 1)
        for node in self.nodes:
            end = max(end, node.start + 1, node.end or 0)
            for frame in _keyframe_frames(node.fields):
                end = max(end, frame + 1)
        for cue in self.cues:
            end = max(end, cue + 1)
        return end

    def document(self, fps):
        frames = self.frame_count(fps)
        for node in self.nodes:
            if isinstance(node.fields.get("alpha"), FadeOut):
                last = frames if node.end is None else min(node.end, frames)
                node.fields["alpha"] = fade_keyframes(node.start, max(last - 1, node.start))
        for node in self.nodes:
            if node.kind == "text":
                _pass_style_down(node)
        header = {}
        if self.name is not None:
            header["name"] = self.name
        header["frames"] = frames
        header["fill_color"] = self.color
        header["width"] = self.width
        header["height"] = self.height
        header["children"] = [n.id for n in self.nodes if n.kind in SCENE_TREE_KINDS and n.id not in self.claimed]
        header["cues"] = ([0] if self.cue_at_start else []) + self.cues
        doc = {"scene": plain_value(header, self, "scene"),
               "nodes": [_node_record(node, self) for node in self.nodes]}
        if self.info is not None:
            doc["info"] = plain_value(self.info, self, "scene info")
        return doc


def _cue(frame):
    if isinstance(frame, bool) or not isinstance(frame, int) or not 0 <= frame <= 0xFFFFFFFF:
        raise QuillsparError(f"a cue must be a frame number, got {frame!r}")
    return frame


def _keyframe_frames(value):
    """Every frame named by a keyframe list ({"values": [...]}) anywhere in `value`."""
    if isinstance(value, dict):
        keyframes = value.get("values")
        if isinstance(keyframes, list):
            for keyframe in keyframes:
                frame = keyframe.get("frame") if isinstance(keyframe, dict) else (
                    keyframe[0] if isinstance(keyframe, (list, tuple)) and keyframe else None)
                if isinstance(frame, int) and not isinstance(frame, bool) and frame >= 0:
                    yield frame
        for item in value.values():
            yield from _keyframe_frames(item)
    elif isinstance(value, (list, tuple)):
        for item in value:
            yield from _keyframe_frames(item)


def _pass_style_down(parent):
    """Gives every text child the style members it leaves to its parent, as
    inherited values of the parent's, so the parent's style (and its animation)
    reaches the glyphs."""
    for child in parent.children:
        # Children given as bare ids are the author's own business.
        if not isinstance(child, Node) or child.kind not in ("t_group", "t_span"):
            continue
        for name in TEXT_STYLE_MEMBERS:
            if child.fields[name] is INHERIT:
                value = parent.fields[name]
                if value is INHERIT:
                    value = TEXT_STYLE_DEFAULTS[name]
                child.fields[name] = value if _is_inherited(value) else {"expr": value}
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
    for name, value in node.fields.items():
        if value is INHERIT:
            value = TEXT_STYLE_DEFAULTS[name]
        record[name] = plain_value(value, scene, f"{node!r} {name}")
    if node.children:
        record["children"] = [plain_value(c, scene, f"{node!r} children") for c in node.children]
    return record

"""The node type and the placeholder values that stand in a node until its scene ends.

Both the checks and the builders use them, so they live apart from either."""

from ._session import QuillsparError


class _Inherit:
    """A text-child style member left to its parent (resolved when the scene closes)."""

    def __repr__(self):
        return "INHERIT"


_INHERIT = _Inherit()


class _FadeOut:
    """An alpha that falls from 1 to 0 over the node's visible frames (resolved when the scene closes)."""

    def __repr__(self):
        return "FadeOut()"


class Node:
    """One node of the scene being built, made by a builder (rect(), text(), ...).
    Its `id` is unique within its scene and `kind` is its node kind; a Node may
    be given wherever the document expects a node id (children, the "node",
    "source" and "target" of float functions)."""

    __slots__ = ("kind", "id", "start", "end", "_values", "_children", "_scene")

    def __init__(self):
        raise TypeError("nodes are made by the builders (rect(), text(), group(), ...)")

    def fade_out(self):
        """Fades the node out: its alpha goes from 1 at its first visible frame
        to 0 at its last one in the scene. Returns the node."""
        if "alpha" not in self._values:
            raise QuillsparError(f"a {self.kind} node has no alpha to fade")
        self._scene._check_open("fade_out()")
        self._values["alpha"] = _FadeOut()
        return self

    def __repr__(self):
        return f"<quillspar {self.kind} node {self.id}>"

"""The names of the animation document's forms as the program's readers hold them,
and the renderer's frame pixel cap. Written by build/bin/quillspar_document_names:
regenerate with `build/bin/quillspar_document_names > python/quillspar/_document_names.py`."""

# The float functions in index order (the document takes the index too), each
# with its parameters in the order of the array form: "id" parameters take a
# node (or its id), "float" ones float expressions.
FUNCTIONS = {
    "node_transform_x": (("source", "id"), ("target", "id"), ("x", "float"), ("y", "float")),
    "node_transform_y": (("source", "id"), ("target", "id"), ("x", "float"), ("y", "float")),
    "+": (("a", "float"), ("b", "float")),
    "-": (("a", "float"), ("b", "float")),
    "*": (("a", "float"), ("b", "float")),
    "/": (("a", "float"), ("b", "float")),
    "norm": (("a", "float"), ("b", "float")),
    "default_width": (("node", "id"),),
    "default_height": (("node", "id"),),
    "default_x": (("node", "id"),),
    "default_y": (("node", "id"),),
    "path_length": (("node", "id"),),
    "path_x": (("node", "id"), ("t", "float")),
    "path_y": (("node", "id"), ("t", "float")),
}

LAYOUT_KINDS = ("center", "column", "row")
TRANSITIONS = ("S", "L")
KEYFRAME_MEMBERS = ("frame", "value", "tr", "op")

# The renderer refuses a frame of more pixels than this (1 GiB of RGBA).
MAX_FRAME_PIXELS = 268435456

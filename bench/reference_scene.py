#!/usr/bin/env python3
"""Writes the benchmarks' reference scene as animation documents.

    reference_scene.py [--out DIR]

DIR (default: the current folder) receives scene.json and scene_notext.json:
1920 x 1080, 24 fps, 120 frames on white; 200 shapes, rectangles and
ellipses in turn, each filled and stroked 2 px, whose x and alpha move
linearly from frame 0 to frame 119; one stroked cubic path; three lines of
DejaVu Sans at 48 px on top (left out of scene_notext.json).

The numbers come from one seeded generator drawn in a fixed order, so the
output is the same bytes on every run and every Python 3. They are the
numbers of the peer renderers' forms of this scene (bench/peers.sh), so
that their frames can be compared with ours pixel for pixel.
"""

import argparse
import json
import os
import random

WIDTH, HEIGHT = 1920, 1080
FPS = 24
FRAMES = 120
SEED = 20261216
SHAPES = 200
STROKE_WIDTH = 2
TEXT_LINES = (
    "Peer benchmark scene: 200 shapes and a path",
    "Line two: x and alpha keyframed over 120 frames",
    "Line three: 0123456789 (1920x1080 at 24 fps)",
)


def colour(rgb):
    return "#" + "".join("%02x" % c for c in rgb)


def linear(first, last):
    """A value that moves evenly from the first frame to the last."""
    return {"values": [{"frame": 0, "value": first, "tr": "L"},
                       {"frame": FRAMES - 1, "value": last, "tr": "L"}]}


def shapes():
    """The shape nodes, without ids, in drawing order."""
    rng = random.Random(SEED)
    out = []
    for i in range(SHAPES):
        w = rng.randint(40, 220)
        h = rng.randint(30, 180)
        y = rng.randint(0, HEIGHT - h)
        lo, hi = -w // 2, WIDTH - w // 2
        x_first = rng.randint(lo, hi)
        x_last = min(max(x_first + rng.randint(-600, 600), lo), hi)
        alpha_first = round(rng.uniform(0.35, 1.0), 3)
        alpha_last = round(rng.uniform(0.35, 1.0), 3)
        fill = tuple(rng.randint(0, 255) for _ in range(3))
        out.append({
            "kind": "ellipse" if i % 2 else "rect",
            "x": linear(float(x_first), float(x_last)), "y": float(y),
            "width": float(w), "height": float(h), "z_level": 0,
            "fill_color": colour(fill),
            "stroke_color": colour(tuple(c // 3 for c in fill)),
            "stroke_width": STROKE_WIDTH,
            "alpha": linear(alpha_first, alpha_last),
        })
    return out


def document(with_text):
    nodes, roots = [], []

    def add(node):
        node = {"id": len(nodes) + 1, **node}
        nodes.append(node)
        return node["id"]

    for shape in shapes():
        roots.append(add(shape))
    path = add({"kind": "path", "fill_color": None, "stroke_color": "#202020",
                "stroke_width": 6, "alpha": 1, "z_level": 0,
                "crop_start": 0, "crop_end": 1})
    # Cubic control points are relative: c1 to the segment's start, c2 to its end.
    segments = [
        add({"kind": "move", "x": 120.0, "y": 980.0}),
        add({"kind": "cubic", "x": 1800.0, "y": 140.0,
             "c1_x": 500.0, "c1_y": -900.0, "c2_x": -500.0, "c2_y": 900.0}),
    ]
    nodes[path - 1]["children"] = segments
    roots.append(path)
    if with_text:
        text = add({"kind": "text", "x": 80.0, "y": 60.0,
                    "fill_color": "#000000", "stroke_color": None,
                    "stroke_width": 0, "alpha": 1, "font": "DejaVu Sans",
                    "font_size": 48, "font_weight": 400, "italic": False,
                    "z_level": 0})
        span = {"kind": "t_span", "text": "\n".join(TEXT_LINES)}
        for key, value in (("fill_color", "#000000"), ("stroke_color", None),
                           ("stroke_width", 0), ("alpha", 1),
                           ("font", "DejaVu Sans"), ("font_size", 48),
                           ("font_weight", 400), ("italic", False)):
            span[key] = {"expr": value}
        span_id = add(span)
        nodes[text - 1]["children"] = [span_id]
        roots.append(text)
    doc = {"scene": {"name": "peers-bench", "frames": FRAMES,
                     "fill_color": "#ffffff", "children": roots, "cues": [],
                     "width": WIDTH, "height": HEIGHT},
           "nodes": nodes}
    return json.dumps(doc, allow_nan=False, ensure_ascii=False,
                      separators=(",", ":")) + "\n"


def write_if_changed(path, text):
    """Leaves an unchanged file alone, so that builds see nothing new."""
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)
    os.replace(tmp, path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default=".", help="folder to write into")
    out = parser.parse_args().out
    os.makedirs(out, exist_ok=True)
    write_if_changed(os.path.join(out, "scene.json"), document(True))
    write_if_changed(os.path.join(out, "scene_notext.json"), document(False))


if __name__ == "__main__":
    main()

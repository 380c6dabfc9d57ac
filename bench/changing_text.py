#!/usr/bin/env python3
"""Writes an animation whose text is laid out anew on every frame.

    changing_text.py [--out FILE] [--frames N] [--fallback]

1280 x 720, 24 fps, N frames (default 120) on white: 24 text nodes of
three lines each in DejaVu Sans (fonts-dejavu-core), whose font sizes move
linearly, each from its own size, so that no frame meets a block laid out
before. With --fallback every line also holds characters DejaVu Sans lacks
(Devanagari, an emoji, U+FFFD), which other fonts draw or no font has.

Time render-png of it at -t 1 and -t 16 to see text layout scale with the
threads (bench/README.md).
"""

import argparse
import json

WIDTH, HEIGHT = 1280, 720
NODES = 24
LINES = (
    "Frame text {i}: the quick brown fox jumps",
    "over the lazy dog, line two of node {i}",
    "0123456789 and punctuation: ;,.!? ({i})",
)
FALLBACK = " \u0915\u093f \U0001F389 \ufffd"


def document(frames, fallback):
    nodes, roots = [], []

    def add(node):
        node = {"id": len(nodes) + 1, **node}
        nodes.append(node)
        return node["id"]

    for i in range(NODES):
        first = 12.0 + (i % 8)
        size = {"values": [{"frame": 0, "value": first, "tr": "L"},
                           {"frame": frames - 1, "value": first + 6.0, "tr": "L"}]}
        lines = [line.format(i=i) + (FALLBACK if fallback else "") for line in LINES]
        span = {"kind": "t_span", "text": "\n".join(lines)}
        for key, value in (("fill_color", {"expr": "#202020"}), ("stroke_color", {"expr": None}),
                           ("stroke_width", {"expr": 0}), ("alpha", {"expr": 1}),
                           ("font", {"expr": "DejaVu Sans"}), ("font_size", size),
                           ("font_weight", {"expr": 400}), ("italic", {"expr": False})):
            span[key] = value
        span_id = add(span)
        text = add({"kind": "text", "x": 20.0 + (i % 3) * 420.0, "y": 10.0 + (i // 3) * 88.0,
                    "fill_color": "#202020", "stroke_color": None, "stroke_width": 0,
                    "alpha": 1, "font": "DejaVu Sans", "font_size": first,
                    "font_weight": 400, "italic": False, "z_level": 0,
                    "children": [span_id]})
        roots.append(text)
    doc = {"scene": {"name": "changing-text", "frames": frames, "fill_color": "#ffffff",
                     "children": roots, "cues": [], "width": WIDTH, "height": HEIGHT},
           "nodes": nodes}
    return json.dumps(doc, allow_nan=False, ensure_ascii=False, separators=(",", ":")) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default="changing_text.json", help="file to write")
    parser.add_argument("--frames", type=int, default=120, help="number of frames")
    parser.add_argument("--fallback", action="store_true", help="add characters DejaVu Sans lacks")
    args = parser.parse_args()
    with open(args.out, "w", encoding="utf-8", newline="\n") as f:
        f.write(document(args.frames, args.fallback))


if __name__ == "__main__":
    main()

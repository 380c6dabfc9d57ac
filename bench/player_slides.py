#!/usr/bin/env python3
"""Writes the player benchmark's slides, each heavy in one kind of drawing.

    player_slides.py --module DIR [--out DIR]

DIR (default: the current folder) receives, each 1920 x 1080, 60 fps and
240 frames:
  shapes_alpha.json   480 rectangles and ellipses, filled and stroked, moving,
                      their alpha keyframed (translucent shapes over shapes)
  shapes_opaque.json  the same shapes opaque, alpha not keyframed
  images.json         the photo (photo.png, as the heavier slide's) twice,
                      scaled and turned, an SVG (diagram.svg) and a clipped,
                      turned group of the photo, a shape and text
  text.json           80 lines of highlighted Python scrolling, beside 36
                      lines of plain text in two columns
The document is written with the quillspar module found in --module
(build/python). The numbers come from one seeded generator drawn in a fixed
order, so every run writes the same bytes.
"""

import json
import os
import random
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import heavy_slide  # noqa: E402  (the photo, the diagram and the helpers)
from heavy_slide import colour, linear, write_if_changed  # noqa: E402

WIDTH, HEIGHT = heavy_slide.WIDTH, heavy_slide.HEIGHT
FPS, FRAMES = heavy_slide.FPS, heavy_slide.FRAMES
SEED = 20261218
SHAPES = 480


def shapes(q, name, translucent):
    rng = random.Random(SEED)
    with q.Scene(name, width=WIDTH, height=HEIGHT, color="#15181f", frames=FRAMES):
        for i in range(SHAPES):
            w, h = rng.randint(40, 220), rng.randint(40, 180)
            x = rng.randint(-w // 2, WIDTH - w // 2)
            y = rng.randint(-h // 2, HEIGHT - h // 2)
            fill = colour(tuple(rng.randint(0, 255) for _ in range(3)))
            stroke = colour(tuple(rng.randint(0, 255) for _ in range(3)))
            width = float(rng.choice((2, 3, 4, 6)))
            move = rng.randint(-240, 240)
            low, high = round(rng.uniform(0.15, 0.5), 3), round(rng.uniform(0.5, 0.9), 3)
            builder = q.ellipse if i % 2 else q.rect
            builder(float(w), float(h), x=linear(float(x), float(x + move)), y=float(y), fill_color=fill,
                    stroke_color=stroke, stroke_width=width,
                    alpha=linear(low, high) if translucent else 1)


def images(q, out):
    photo = os.path.join(out, "photo.png")
    rng = random.Random(SEED)
    with q.Scene("images", width=WIDTH, height=HEIGHT, color="#202428", frames=FRAMES):
        # The photo is 2400 x 1400: drawn scaled, turning and growing.
        for x, y, w, turn in ((-900.0, -700.0, 2200.0, (-4.0, 4.0)), (1000.0, 520.0, 1900.0, (12.0, -6.0))):
            q.group(q.image(photo, x=0.0, y=0.0, width=w, height=w * 1400.0 / 2400.0),
                    x=linear(x, x + rng.randint(-120, 120)), y=y, width=w, height=w * 1400.0 / 2400.0,
                    rotation=linear(*turn), scale_x=linear(1.0, 1.15), scale_y=linear(1.0, 1.15),
                    )
        q.image(os.path.join(out, "diagram.svg"), x=linear(1000.0, 900.0), y=60.0, width=900.0, height=420.0)
        q.group(q.rect(700.0, 420.0, x=0.0, y=0.0, fill_color="#f0ece4"),
                q.image(photo, x=linear(-1600.0, -900.0), y=-500.0, width=2400.0, height=1400.0),
                q.ellipse(320.0, 320.0, x=linear(-100.0, 480.0), y=50.0, fill_color="#3a70e0", alpha=0.8),
                q.stext("clipped and turned", x=40.0, y=340.0, font_size=44, fill_color="#101010"),
                x=1100.0, y=580.0, width=700.0, height=420.0, rotation=linear(-8.0, 8.0), clip_x=0.05,
                clip_y=0.08, clip_w=0.9, clip_h=0.84)


CODE_LINE = [
    "def frame_{i}(scene, index, scale=1.0):",
    "    \"\"\"Draws frame {i} of the scene and keeps its bands.\"\"\"",
    "    bands = [Band(row, row + 64) for row in range(0, scene.height, 64)]",
    "    for band in bands:  # each band alone, clipped to its rows",
    "        band.draw(scene.nodes, scale=scale, offset=({i}, -band.top))",
    "    total = sum(len(b.pixels) for b in bands) * 4 + {i}",
    "    return Frame(index=index, bands=bands, bytes=total, name=f\"frame{{index}}\")",
    "",
]
PROSE = ("The player shows each frame of the package at its own time; the frames ahead are drawn while the "
         "current one is on screen, and a step only copies its frame into the window.")


def text(q):
    code = "\n".join(CODE_LINE[n % len(CODE_LINE)].format(i=n // len(CODE_LINE)) for n in range(80)) + "\n"
    words = PROSE.split()
    with q.Scene("text", width=WIDTH, height=HEIGHT, color="#1b1d23", frames=FRAMES):
        q.text(q.t_span(code), x=40.0, y=linear(20.0, -700.0), sh_language="Python", sh_theme="Monokai",
               font="DejaVu Sans Mono", font_size=20)
        for column in range(2):
            for line in range(18):
                n = column * 18 + line
                start = (n * 5) % len(words)
                sentence = " ".join((words * 2)[start:start + 9])
                q.stext("%d. %s" % (n + 1, sentence), x=linear(1000.0 + column * 10.0, 990.0 + column * 10.0),
                        y=40.0 + column * 520.0 + line * 28.0, font_size=22, fill_color="#e8e8e8")


def documents(q, session, build):
    session.reset(FPS)
    build()
    return session.current_session().documents[0]


def main():
    out, quillspar, _session, _ = heavy_slide.prepare(__doc__.splitlines()[0])
    slides = {
        "shapes_alpha": lambda: shapes(quillspar, "shapes-alpha", True),
        "shapes_opaque": lambda: shapes(quillspar, "shapes-opaque", False),
        "images": lambda: images(quillspar, out),
        "text": lambda: text(quillspar),
    }
    for name, build in slides.items():
        document = documents(quillspar, _session, build)
        data = json.dumps(document, ensure_ascii=False, separators=(",", ":"), allow_nan=False) + "\n"
        write_if_changed(os.path.join(out, name + ".json"), data.encode())


if __name__ == "__main__":
    main()

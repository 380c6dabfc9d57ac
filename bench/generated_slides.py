#!/usr/bin/env python3
"""Writes slides as authors write them, one for each seed, in proportions no one tuned the player to.

    generated_slides.py --module DIR [--out DIR] SEED [SEED ...]

DIR (default: the current folder) receives, for each SEED, seedSEED.json
(1920 x 1080, 60 fps, 120 to 240 frames) and the SVGs it draws
(seedSEED_*.svg), beside the photo of the heavier slide (photo.png). Each
slide draws every kind of node and route, each in a proportion the seed
draws (from a touch to a lot):
  svg        SVG diagrams with gradients, filters (blur, drop shadow), masks
             and rounded corners, opaque or with translucent elements, some
             at an alpha of their own, some in turned groups
  photo      the photo panning, scaled and turned
  curves     tall curves of many segments drawn on by crop
  prose      long lines of plain text; code: highlighted code scrolling
  clipped    groups turned and clipped to part of their box
  nested     translucent groups inside translucent groups
  shapes     rectangles and ellipses with keyframed alpha and position
  icons      one small SVG placed many times
The document is written with the quillspar module found in --module
(build/python). Everything comes from a generator seeded by SEED and
drawn in a fixed order, so a seed always writes the same bytes.
"""

import json
import math
import os
import random
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import heavy_slide  # noqa: E402  (the photo and the helpers)
from heavy_slide import colour, write_if_changed  # noqa: E402

WIDTH, HEIGHT, FPS = heavy_slide.WIDTH, heavy_slide.HEIGHT, heavy_slide.FPS
KINDS = ("svg", "photo", "curves", "prose", "code", "clipped", "nested", "shapes", "icons")
# How many of each kind a slide has at a proportion of 1.
BASE = {"svg": 2, "photo": 1, "curves": 24, "prose": 14, "code": 1, "clipped": 2, "nested": 2, "shapes": 120,
        "icons": 60}
PROPORTIONS = (0.25, 0.5, 1, 1, 1.5, 2, 3)


def hue(rng, low=40, high=255):
    return colour(tuple(rng.randint(low, high) for _ in range(3)))


def ramp(first, last, frames, rng=None):
    """Keyframed from frame 0 to the last, through a point between when rng is given."""
    values = [{"frame": 0, "value": first, "tr": "L"}]
    if rng is not None and frames > 4:
        middle = first + (last - first) * rng.uniform(0.2, 0.8)
        values.append({"frame": rng.randint(1, frames - 2), "value": round(middle, 3), "tr": "L"})
    values.append({"frame": frames - 1, "value": last, "tr": "L"})
    return {"values": values}


def svg_diagram(rng, translucent):
    """Boxes with rounded corners and gradients, a blurred and a shadowed
    element, a masked group and arrows; translucent elements in groups when
    `translucent`."""
    w, h = rng.choice(((900, 420), (640, 480), (1200, 600), (480, 720)))
    opacity = (lambda: ' opacity="%.2f"' % rng.uniform(0.3, 0.85)) if translucent else (lambda: "")
    parts = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" viewBox="0 0 %d %d">' % (w, h, w, h),
             '<defs>',
             '<linearGradient id="lg" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="%s"/>'
             '<stop offset="1" stop-color="%s"/></linearGradient>' % (hue(rng), hue(rng)),
             '<radialGradient id="rg" cx="0.5" cy="0.5" r="0.6"><stop offset="0" stop-color="%s"/>'
             '<stop offset="1" stop-color="%s" stop-opacity="%s"/></radialGradient>' % (
                 hue(rng), hue(rng), "0.2" if translucent else "1"),
             '<filter id="blur" x="-20%%" y="-20%%" width="140%%" height="140%%"><feGaussianBlur stdDeviation="%d"/>'
             '</filter>' % rng.randint(2, 9),
             '<filter id="shadow" x="-20%" y="-20%" width="150%" height="150%"><feDropShadow dx="6" dy="6" '
             'stdDeviation="4" flood-color="#000" flood-opacity="0.5"/></filter>',
             '<mask id="hole"><rect width="%d" height="%d" fill="#fff"/><circle cx="%d" cy="%d" r="%d" fill="#000"/>'
             '</mask>' % (w, h, w // 2, h // 2, min(w, h) // 4),
             '<marker id="head" markerWidth="10" markerHeight="8" refX="9" refY="4" orient="auto">'
             '<path d="M0,0 L10,4 L0,8 z" fill="#333"/></marker>',
             '</defs>',
             '<rect x="0" y="0" width="%d" height="%d" rx="%d" fill="url(#lg)"/>' % (w, h, rng.randint(0, 40))]
    boxes = rng.randint(3, 9)
    for i in range(boxes):
        bw, bh = rng.randint(w // 8, w // 3), rng.randint(h // 8, h // 3)
        x, y = rng.randint(0, w - bw), rng.randint(0, h - bh)
        extra = rng.choice(('', ' filter="url(#shadow)"', ' filter="url(#blur)"', ''))
        parts.append('<g%s><rect x="%d" y="%d" width="%d" height="%d" rx="%d" fill="%s" stroke="#333" '
                     'stroke-width="%d"%s/>' % (opacity(), x, y, bw, bh, rng.randint(0, 24),
                                                rng.choice(("url(#rg)", hue(rng))), rng.randint(1, 4), extra))
        parts.append('<text x="%d" y="%d" font-family="DejaVu Sans" font-size="%d" fill="#111">node %d</text></g>'
                     % (x + 10, y + bh // 2, rng.randint(14, 30), i))
        if i:
            parts.append('<path d="M%d,%d C%d,%d %d,%d %d,%d" fill="none" stroke="#333" stroke-width="3" '
                         'marker-end="url(#head)"%s/>' % (rng.randint(0, w), rng.randint(0, h), rng.randint(0, w),
                                                          rng.randint(0, h), rng.randint(0, w), rng.randint(0, h),
                                                          x, y, opacity()))
    parts.append('<g mask="url(#hole)"%s>' % opacity())
    for _ in range(rng.randint(2, 6)):
        parts.append('<circle cx="%d" cy="%d" r="%d" fill="%s"/>' % (rng.randint(0, w), rng.randint(0, h),
                                                                      rng.randint(20, min(w, h) // 3), hue(rng)))
    parts.append('</g></svg>\n')
    return w, h, "\n".join(parts)


def icon_svg(rng):
    parts = ['<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64" viewBox="0 0 64 64">',
             '<rect x="2" y="2" width="60" height="60" rx="14" fill="%s"/>' % hue(rng),
             '<path d="M16,40 L28,22 L36,34 L42,26 L50,40 z" fill="%s" stroke="#fff" stroke-width="2"/>' % hue(rng),
             '<circle cx="22" cy="18" r="5" fill="#fff" opacity="%.2f"/>' % rng.uniform(0.5, 1), '</svg>\n']
    return "\n".join(parts)


PROSE = ("Every frame of a talk is drawn from the nodes its script builds: shapes and paths, text laid out "
         "line by line, images decoded once and placed wherever the slide asks for them, and groups that turn, "
         "clip and fade what they hold.").split()
CODE = [
    "def layout(nodes, width, height, gap={i}):",
    "    \"\"\"Places the nodes in rows no wider than `width`.\"\"\"",
    "    rows, row, used = [], [], 0",
    "    for node in nodes:  # row {i}",
    "        if used + node.width > width and row:",
    "            rows.append(row); row, used = [], 0",
    "        row.append(node); used += node.width + gap",
    "    return rows + [row] if row else rows",
]


def slide(q, out, seed):
    rng = random.Random(seed)
    frames = rng.randint(120, 240)
    counts = {kind: max(1, round(BASE[kind] * rng.choice(PROPORTIONS))) for kind in KINDS}
    photo = os.path.join(out, "photo.png")
    svgs = []
    for i in range(counts["svg"]):
        translucent = rng.random() < 0.6
        w, h, text = svg_diagram(rng, translucent)
        name = os.path.join(out, "seed%d_diagram%d.svg" % (seed, i))
        write_if_changed(name, text.encode())
        svgs.append((name, w, h, translucent))
    icon = os.path.join(out, "seed%d_icon.svg" % seed)
    write_if_changed(icon, icon_svg(rng).encode())

    def place():
        return rng.uniform(-200, WIDTH - 200), rng.uniform(-150, HEIGHT - 150)

    def photo_node(scale):
        w = 2400.0 * scale
        x, y = place()
        return q.image(photo, x=ramp(x, x + rng.uniform(-300, 300), frames), y=ramp(y, y + rng.uniform(-120, 120),
                                                                                     frames),
                       width=w, height=w * 1400.0 / 2400.0)

    def svg_node(i, x=None, y=None):
        name, w, h, translucent = svgs[i % len(svgs)]
        scale = rng.uniform(0.4, 1.3)
        x0, y0 = place() if x is None else (x, y)
        alpha = round(rng.uniform(0.4, 0.9), 3) if translucent and rng.random() < 0.5 else 1
        return q.image(name, x=ramp(x0, x0 + rng.uniform(-120, 120), frames), y=y0, width=w * scale,
                       height=h * scale, alpha=alpha)

    with q.Scene("seed%d" % seed, width=WIDTH, height=HEIGHT, color=hue(rng, 10, 60), frames=frames):
        # Drawn in an order of their own, so that no kind is always beneath the others.
        makers = []
        for _ in range(counts["photo"]):
            def photo_kind():
                x, y = place()
                w = rng.uniform(900, 2600)
                turn = rng.uniform(-15, 15)
                if rng.random() < 0.4:
                    photo_node(rng.uniform(0.6, 1.2))
                else:
                    q.group(q.image(photo, x=0.0, y=0.0, width=w, height=w * 1400.0 / 2400.0), x=ramp(x, x + rng.uniform(-300, 300), frames), y=y, width=w,
                            height=w * 1400.0 / 2400.0, rotation=ramp(turn, turn + rng.uniform(-10, 10), frames),
                            scale_x=ramp(1.0, rng.uniform(0.8, 1.3), frames),
                            scale_y=ramp(1.0, rng.uniform(0.8, 1.3), frames))
            makers.append(photo_kind)
        for i in range(counts["svg"] * 2):
            def svg_kind(i=i):
                if rng.random() < 0.3:
                    # An SVG in a turned group.
                    _, w, h, _ = svgs[i % len(svgs)]
                    x, y = place()
                    # Odd multiples of 45 degrees among the turns: librsvg once
                    # aborted on translucent elements turned so.
                    turn = rng.choice((rng.uniform(-30, 30), 45.0, 90.0, 135.0, rng.uniform(30, 60),
                                       rng.uniform(120, 150)))
                    q.group(svg_node(i, 0.0, 0.0), x=x, y=y, width=w, height=h,
                            rotation=ramp(turn, turn + rng.uniform(-5, 5), frames))
                else:
                    svg_node(i)
            makers.append(svg_kind)
        for _ in range(counts["curves"]):
            def curve_kind():
                x = rng.uniform(0, WIDTH)
                commands = [q.move(x, rng.uniform(-100, 100))]
                y = 0.0
                for _ in range(rng.randint(6, 24)):
                    y += rng.uniform(40, 160)
                    x = min(WIDTH, max(0.0, x + rng.uniform(-200, 200)))
                    commands.append(q.cubic(x, y, rng.uniform(-150, 150), rng.uniform(-80, 80),
                                            rng.uniform(-150, 150), rng.uniform(-80, 80)))
                begin = rng.randint(0, frames // 2)
                q.path(*commands, stroke_color=hue(rng), stroke_width=float(rng.choice((2, 3, 5, 8, 12))),
                       alpha=round(rng.uniform(0.5, 1.0), 3),
                       crop_end={"values": [{"frame": 0, "value": 0.0, "tr": "L"},
                                            {"frame": begin, "value": 0.0, "tr": "L"},
                                            {"frame": frames - 1, "value": 1.0, "tr": "L"}]})
            makers.append(curve_kind)
        for _ in range(counts["prose"]):
            def prose_kind():
                start = rng.randrange(len(PROSE))
                words = (PROSE * 3)[start:start + rng.randint(8, 30)]
                x, y = place()
                q.stext(" ".join(words), x=ramp(x, x + rng.uniform(-60, 60), frames), y=y,
                        font_size=rng.choice((18, 22, 28, 36, 48)), fill_color=hue(rng, 150),
                        alpha=1 if rng.random() < 0.7 else round(rng.uniform(0.4, 0.9), 3))
            makers.append(prose_kind)
        for _ in range(counts["code"]):
            def code_kind():
                lines = rng.randint(12, 90)
                code = "\n".join(CODE[n % len(CODE)].format(i=n // len(CODE)) for n in range(lines)) + "\n"
                x, y = place()
                q.text(q.t_span(code), x=x, y=ramp(y, y - rng.uniform(0, lines * 12), frames),
                       sh_language="Python", sh_theme=rng.choice(("Monokai", "InspiredGitHub")),
                       font="DejaVu Sans Mono", font_size=rng.choice((16, 20, 24)))
            makers.append(code_kind)
        for _ in range(counts["clipped"]):
            def clipped_kind():
                w, h = rng.uniform(400, 900), rng.uniform(300, 600)
                x, y = place()
                turn = rng.uniform(-20, 20)
                children = [q.rect(w, h, x=0.0, y=0.0, fill_color=hue(rng, 150)),
                            q.ellipse(h * 0.7, h * 0.7, x=ramp(-h * 0.3, w - h * 0.4, frames), y=h * 0.1,
                                      fill_color=hue(rng), alpha=round(rng.uniform(0.5, 1), 3)),
                            q.stext("clipped and turned", x=30.0, y=h - 60.0, font_size=36, fill_color="#101010")]
                if rng.random() < 0.5:
                    children.insert(1, q.image(photo, x=ramp(-1200.0, -400.0, frames), y=-300.0, width=2400.0,
                                               height=1400.0))
                q.group(*children, x=x, y=y, width=w, height=h, rotation=ramp(turn, -turn, frames),
                        clip_x=rng.uniform(0, 0.1), clip_y=rng.uniform(0, 0.1), clip_w=rng.uniform(0.7, 0.9),
                        clip_h=rng.uniform(0.7, 0.9))
            makers.append(clipped_kind)
        for _ in range(counts["nested"]):
            def nested_kind():
                depth = rng.randint(2, 4)
                w, h = rng.uniform(300, 800), rng.uniform(200, 500)
                node = None
                for level in range(depth):
                    kids = [q.rect(w * (1 - 0.15 * level), h * (1 - 0.15 * level), x=0.0, y=0.0,
                                   fill_color=hue(rng)),
                            q.ellipse(h * 0.4, h * 0.4, x=ramp(0.0, w * 0.5, frames), y=h * 0.2,
                                      fill_color=hue(rng), alpha=round(rng.uniform(0.4, 0.9), 3))]
                    if node is not None:
                        kids.append(node)
                    node = q.group(*kids, x=w * 0.08, y=h * 0.08, width=w * (1 - 0.15 * level),
                                   height=h * (1 - 0.15 * level), alpha=round(rng.uniform(0.5, 0.9), 3))
                x, y = place()
                q.group(node, x=ramp(x, x + rng.uniform(-200, 200), frames), y=y, width=w, height=h,
                        alpha=ramp(round(rng.uniform(0.4, 0.9), 3), round(rng.uniform(0.4, 0.9), 3), frames))
            makers.append(nested_kind)
        for i in range(counts["shapes"]):
            def shape_kind(i=i):
                w, h = rng.uniform(30, 260), rng.uniform(30, 200)
                x, y = place()
                builder = q.ellipse if i % 2 else q.rect
                builder(w, h, x=ramp(x, x + rng.uniform(-300, 300), frames, rng),
                        y=ramp(y, y + rng.uniform(-200, 200), frames), fill_color=hue(rng),
                        stroke_color=hue(rng) if rng.random() < 0.6 else None,
                        stroke_width=float(rng.choice((0, 2, 3, 6))),
                        alpha=ramp(round(rng.uniform(0.1, 0.6), 3), round(rng.uniform(0.5, 1.0), 3), frames)
                        if rng.random() < 0.7 else 1)
            makers.append(shape_kind)
        icon_size = rng.choice((24.0, 32.0, 48.0, 64.0))
        for _ in range(counts["icons"]):
            def icon_kind():
                x, y = rng.uniform(0, WIDTH - icon_size), rng.uniform(0, HEIGHT - icon_size)
                moving = rng.random() < 0.3
                q.image(icon, x=ramp(x, x + rng.uniform(-100, 100), frames) if moving else x, y=y, width=icon_size,
                        height=icon_size)
            makers.append(icon_kind)
        rng.shuffle(makers)
        for make in makers:
            make()
    return counts


def main():
    def seeds(parser):
        parser.add_argument("seeds", nargs="+", type=int, metavar="SEED")

    out, quillspar, session, args = heavy_slide.prepare(__doc__.splitlines()[0], seeds)
    for seed in args.seeds:
        session.reset(FPS)
        slide(quillspar, out, seed)
        document = session.current_session().documents[0]
        data = json.dumps(document, ensure_ascii=False, separators=(",", ":"), allow_nan=False) + "\n"
        write_if_changed(os.path.join(out, "seed%d.json" % seed), data.encode())


if __name__ == "__main__":
    main()

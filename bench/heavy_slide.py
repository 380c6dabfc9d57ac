#!/usr/bin/env python3
"""Writes the benchmarks' heavier slide: a frame like a real talk's.

    heavy_slide.py --module DIR [--out DIR]

DIR (default: the current folder) receives photo.png, diagram.svg and
slide.json: 1920 x 1080, 60 fps, 240 frames on a dark background; a
photo-like 2400 x 1400 PNG panning across the frame, an SVG diagram (boxes,
arrows, labels), 40 stroked cubic curves moving, twelve lines of highlighted
Python, a group turned 8 degrees and clipped to part of its box, and 120
translucent rectangles and ellipses moving across it all. The document is
written with the quillspar module found in --module (build/python).

The numbers come from one seeded generator drawn in a fixed order, and the
PNG from a fixed formula, so every run writes the same bytes.
"""

import argparse
import json
import math
import os
import random
import struct
import sys
import zlib

WIDTH, HEIGHT = 1920, 1080
FPS = 60
FRAMES = 240
SEED = 20261217
PHOTO_W, PHOTO_H = 2400, 1400
CODE = """\
def render_frames(scene, frames, threads=8):
    \"\"\"Draws each frame and writes it as a PNG.\"\"\"
    pool = Pool(threads)
    for index in frames:
        image = scene.draw(index, scale=1.0)
        pool.submit(write_png, image, f"frame{index}.png")
    pool.wait()
    return len(frames)

class Pool:
    def __init__(self, threads):
        self.threads = [Worker() for _ in range(threads)]
"""


def photo_png():
    """A smooth, photo-like picture with fine noise: no run of equal pixels."""
    rng = random.Random(SEED)
    # Each channel is base + amp * sin(kx * x + ky * y + phase), written as
    # sin(a + b) = sin a cos b + cos a sin b to keep the loop small.
    channels = ((110, 90, 5.1, 2.3, 0.0), (100, 70, 3.7, -4.1, 1.0), (120, 80, 2.2, 6.3, math.pi / 2))
    columns = [([math.sin(kx * x / PHOTO_W + ph) for x in range(PHOTO_W)],
                [math.cos(kx * x / PHOTO_W + ph) for x in range(PHOTO_W)]) for _, _, kx, _, ph in channels]
    clamp = bytes(max(0, min(255, v - 64)) for v in range(64 + 256 + 64))
    rows = []
    for y in range(PHOTO_H):
        noise = rng.randbytes(PHOTO_W)
        planes = []
        for (base, amp, _, ky, _), (sa, ca) in zip(channels, columns):
            sb, cb = math.sin(ky * y / PHOTO_H), math.cos(ky * y / PHOTO_H)
            planes.append([int(64 + base + amp * (s * cb + c * sb)) + n % 13 - 6
                           for s, c, n in zip(sa, ca, noise)])
        row = bytearray(3 * PHOTO_W)
        for i, plane in enumerate(planes):
            row[i::3] = bytes(clamp[v] for v in plane)
        rows.append(b"\x00" + bytes(row))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", PHOTO_W, PHOTO_H, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(b"".join(rows), 6)) + chunk(b"IEND", b""))


def diagram_svg():
    """Six labelled boxes joined by arrows."""
    parts = ['<svg xmlns="http://www.w3.org/2000/svg" width="900" height="420" viewBox="0 0 900 420">',
             '<defs><marker id="head" markerWidth="10" markerHeight="8" refX="9" refY="4" orient="auto">'
             '<path d="M0,0 L10,4 L0,8 z" fill="#333"/></marker></defs>',
             '<rect x="0" y="0" width="900" height="420" rx="18" fill="#f4f1ea"/>']
    names = ["script", "document", "scene", "bands", "pixels", "PNG"]
    for i, name in enumerate(names):
        x, y = 40 + (i % 3) * 290, 50 + (i // 3) * 200
        parts.append('<rect x="%d" y="%d" width="220" height="110" rx="14" fill="#%02x%02xd0" stroke="#333" '
                     'stroke-width="3"/>' % (x, y, 120 + 20 * i, 170 - 10 * i))
        parts.append('<text x="%d" y="%d" font-family="DejaVu Sans" font-size="30" text-anchor="middle" '
                     'fill="#111">%s</text>' % (x + 110, y + 66, name))
        if i % 3 != 2:
            parts.append('<path d="M%d,%d C%d,%d %d,%d %d,%d" fill="none" stroke="#333" stroke-width="4" '
                         'marker-end="url(#head)"/>' % (x + 220, y + 55, x + 250, y + 20, x + 260, y + 90,
                                                        x + 288, y + 55))
    parts.append('<path d="M700,160 C700,230 150,170 150,248" fill="none" stroke="#333" stroke-width="4" '
                 'stroke-dasharray="12 8" marker-end="url(#head)"/>')
    parts.append('</svg>\n')
    return "\n".join(parts)


def linear(first, last, frames=FRAMES):
    return {"values": [{"frame": 0, "value": first, "tr": "L"}, {"frame": frames - 1, "value": last, "tr": "L"}]}


def colour(rgb):
    return "#" + "".join("%02x" % c for c in rgb)


def slide(q, out):
    rng = random.Random(SEED)
    with q.Scene("heavy-slide", width=WIDTH, height=HEIGHT, color="#1d2330", frames=FRAMES):
        q.image(os.path.join(out, "photo.png"), x=linear(-300.0, 0.0), y=linear(-200.0, -120.0),
                width=float(PHOTO_W), height=float(PHOTO_H))
        q.image(os.path.join(out, "diagram.svg"), x=linear(980.0, 940.0), y=80.0, width=900.0, height=420.0)
        for i in range(40):
            x0, y0 = rng.uniform(0, WIDTH), rng.uniform(0, HEIGHT)
            x1, y1 = rng.uniform(0, WIDTH), rng.uniform(0, HEIGHT)
            shift = rng.uniform(-200, 200)
            q.path(q.move(x0, y0),
                   q.cubic(linear(x1, x1 + shift), y1, rng.uniform(-400, 400), rng.uniform(-400, 400),
                           rng.uniform(-400, 400), rng.uniform(-400, 400)),
                   stroke_color=colour(tuple(rng.randint(60, 255) for _ in range(3))),
                   stroke_width=float(rng.choice((2, 3, 5, 8))), alpha=round(rng.uniform(0.6, 1.0), 3))
        q.text(q.t_span(CODE), x=80.0, y=560.0, sh_language="Python", sh_theme="Monokai", font="DejaVu Sans Mono",
               font_size=24)
        q.group(q.rect(620.0, 380.0, x=0.0, y=0.0, fill_color="#fafafa"),
                q.ellipse(300.0, 300.0, x=linear(-100.0, 420.0), y=40.0, fill_color="#e0503a", alpha=0.8),
                q.stext("clipped and turned", x=40.0, y=300.0, font_size=40, fill_color="#202020"),
                x=1180.0, y=560.0, width=620.0, height=380.0, rotation=linear(6.0, 10.0), clip_x=0.05, clip_y=0.1,
                clip_w=0.9, clip_h=0.8)
        for i in range(120):
            w, h = rng.randint(30, 160), rng.randint(30, 140)
            x = rng.randint(-w // 2, WIDTH - w // 2)
            builder = q.ellipse if i % 2 else q.rect
            builder(float(w), float(h), x=linear(float(x), float(x + rng.randint(-300, 300))),
                    y=float(rng.randint(0, HEIGHT - h)),
                    fill_color=colour(tuple(rng.randint(0, 255) for _ in range(3))),
                    alpha=round(rng.uniform(0.2, 0.6), 3))


def write_if_changed(path, data):
    """Leaves an unchanged file alone, so that builds see nothing new."""
    try:
        with open(path, "rb") as f:
            if f.read() == data:
                return
    except OSError:
        pass
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def prepare(description, more_arguments=None):
    """Reads --module and --out (and the arguments `more_arguments` adds to
    the parser), imports the quillspar module from the one and writes the
    photo and the diagram into the other; gives the output folder, the
    module, its session and the arguments."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--module", required=True, help="folder holding the quillspar module")
    parser.add_argument("--out", default=".", help="folder to write into")
    if more_arguments:
        more_arguments(parser)
    args = parser.parse_args()
    out = os.path.abspath(args.out)
    os.makedirs(out, exist_ok=True)
    sys.path.insert(0, args.module)
    import quillspar
    from quillspar import _session
    write_if_changed(os.path.join(out, "photo.png"), photo_png())
    write_if_changed(os.path.join(out, "diagram.svg"), diagram_svg().encode())
    return out, quillspar, _session, args


def main():
    out, quillspar, _session, _ = prepare(__doc__.splitlines()[0])
    _session.reset(FPS)
    slide(quillspar, out)
    document = _session.current_session().documents[0]
    text = json.dumps(document, ensure_ascii=False, separators=(",", ":"), allow_nan=False) + "\n"
    write_if_changed(os.path.join(out, "slide.json"), text.encode())


if __name__ == "__main__":
    main()

"""Helpers for the tests that run the quillspar module and the built program."""

import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

SERVER = os.environ.get("QS_SERVER", "")
FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures")


def python3():
    # The interpreter running the tests is the python3 that CTest found on PATH
    # (resolved, so a version-manager shim is not started for every run).
    return sys.executable


class ProjectTestCase(unittest.TestCase):
    """Each test gets a fresh temporary directory, removed afterwards."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="quillspar-pytest-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def write(self, relative, text):
        full = self.path(relative)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as f:
            f.write(text)
        return full

    def run_module(self, script, fps=24, prologue=None, output="out.json", cwd=None, script_text=None, env=None):
        """Runs python3 -m quillspar as the server does (`env`: variables set
        for it); returns (process, output path)."""
        if script_text is not None:
            self.write(script, script_text)
        out = self.path(output)
        args = [python3(), "-m", "quillspar"]
        if prologue is not None:
            args += ["--prologue", prologue]
        args += [script, out, str(fps)]
        process = subprocess.run(args, cwd=cwd or self.dir, capture_output=True, text=True, timeout=60,
                                 env=None if env is None else {**os.environ, **env})
        return process, out

    def document(self, script_text, fps=24):
        process, out = self.run_module("scene.qspy", fps=fps, script_text=script_text)
        self.assertEqual(process.returncode, 0, process.stderr)
        with open(out, encoding="utf-8") as f:
            return json.load(f)

    def server(self, *args, cwd=None):
        if not SERVER:
            self.skipTest("QS_SERVER (the built server program) is not set; run through ctest")
        return subprocess.run([SERVER, *args], cwd=cwd or self.dir, capture_output=True, text=True, timeout=120)


def read_png_rgba(path):
    """Width, height and rows of RGBA bytes of an 8-bit RGBA, non-interlaced PNG."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat, width, height = 8, b"", 0, 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert (depth, colour, interlace) == (8, 6, 0), "expected 8-bit RGBA without interlace"
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = width * 4
    rows, previous = [], bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride):
            left = line[i - 4] if i >= 4 else 0
            up = previous[i]
            corner = previous[i - 4] if i >= 4 else 0
            if kind == 1:
                line[i] = (line[i] + left) & 255
            elif kind == 2:
                line[i] = (line[i] + up) & 255
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 255
        rows.append(bytes(line))
        previous = line
    return width, height, rows


def darkest_channel(rows):
    """The smallest red, green or blue value of any pixel."""
    return min(min(row[i], row[i + 1], row[i + 2]) for row in rows for i in range(0, len(row), 4))

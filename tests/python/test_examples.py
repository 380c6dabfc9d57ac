"""The bundled examples render, and what they animate is what one sees."""

import glob
import json
import os
import unittest

from qs_testing import ProjectTestCase, darkest_channel, read_png_rgba

EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples")
TEXT_STYLE = ("fill_color", "stroke_color", "stroke_width", "alpha", "font", "font_size", "font_weight", "italic")


def is_keyframed(value):
    return isinstance(value, dict) and "values" in value


class ExamplesTest(ProjectTestCase):
    def render(self, example, frames):
        out = self.path("frames")
        render = self.server("render-png", example, out, "--frames", ",".join(map(str, frames)))
        self.assertEqual(render.returncode, 0, render.stderr)
        return {n: read_png_rgba(os.path.join(out, f"frame{n}.png")) for n in frames}

    def test_text_children_do_not_hide_their_texts_animation(self):
        # The engine hands nothing down: a child that sets a member itself
        # keeps it, and the text's keyframes on that member never reach the
        # glyphs. Such a child must take the text's value as an inherited one.
        files = sorted(glob.glob(os.path.join(EXAMPLES, "*.json")))
        self.assertTrue(files)
        for path in files:
            with open(path, encoding="utf-8") as f:
                document = json.load(f)
            for scene in document if isinstance(document, list) else [document]:
                nodes = {node["id"]: node for node in scene["nodes"]}

                def check(parent, animated):
                    for child_id in parent.get("children", []):
                        child = nodes[child_id]
                        for name in animated:
                            with self.subTest(example=os.path.basename(path), node=child_id, member=name):
                                self.assertFalse(isinstance(child.get(name), (int, float, str, type(None))),
                                                 "a plain value stops the parent's animation")
                        check(child, animated)

                for node in scene["nodes"]:
                    if node["kind"] == "text":
                        check(node, [name for name in TEXT_STYLE if is_keyframed(node.get(name))])

    def test_demo_title_fades_in_over_its_first_twelve_frames(self):
        frames = self.render(os.path.join(EXAMPLES, "demo.json"), [0, 6, 12, 47])
        # The title's two lines start at (80, 70); nothing else is drawn
        # there in these frames.
        darkness = {}
        for n, (width, height, rows) in frames.items():
            self.assertEqual((width, height), (640, 360))
            darkness[n] = darkest_channel([row[80 * 4:440 * 4] for row in rows[70:130]])
        self.assertEqual(darkness[0], 0xE3, "frame 0 shows only the panel (#fdf6e3) where the title goes")
        self.assertLess(darkness[6], darkness[0], "half faded in")
        self.assertLess(darkness[12], darkness[6])
        self.assertEqual(darkness[12], 0x07, "opaque from frame 12 on: the title's colour #073642")
        self.assertEqual(darkness[47], darkness[12])


if __name__ == "__main__":
    unittest.main()

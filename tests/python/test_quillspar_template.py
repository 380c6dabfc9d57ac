"""The project that `init` writes runs through the module and renders."""

import json
import os
import unittest

from qs_testing import ProjectTestCase, darkest_channel, read_png_rgba


class TemplateProjectTest(ProjectTestCase):
    def setUp(self):
        super().setUp()
        init = self.server("init", "proj")
        self.assertEqual(init.returncode, 0, init.stderr)
        self.project = self.path("proj")

    def run_template(self):
        # The launcher's command line: the prologue made absolute, run in the project directory.
        process, out = self.run_module("scenes/scene1.qspy", fps=24, cwd=self.project,
                                       prologue=os.path.join(self.project, "prologue.py"))
        self.assertEqual(process.returncode, 0, process.stderr)
        self.assertEqual(process.stderr, "")
        return out

    def test_template_scene_is_one_fading_text(self):
        with open(self.run_template(), encoding="utf-8") as f:
            document = json.load(f)
        self.assertIsInstance(document, dict, "one scene is written in the single form")
        scene = document["scene"]
        self.assertEqual((scene["width"], scene["height"], scene["fill_color"]), (300, 200, "white"))
        self.assertEqual(scene["frames"], 24)
        self.assertEqual(scene["cues"], [0])
        nodes = {node["id"]: node for node in document["nodes"]}
        [root] = scene["children"]
        self.assertEqual(nodes[root]["kind"], "text")
        [span] = nodes[root]["children"]
        self.assertEqual(nodes[span]["text"], "Hello world!")
        fade = {"values": [{"frame": 0, "value": 1, "tr": "L"}, {"frame": 23, "value": 0, "tr": "L"}]}
        self.assertEqual(nodes[root]["alpha"], fade)
        self.assertEqual(nodes[span]["alpha"], {"expr": fade}, "the span takes the text's fading alpha over")

    def test_template_scene_renders_and_fades(self):
        frames = self.path("frames")
        render = self.server("render-png", self.run_template(), frames, "--frames", "0,12,23")
        self.assertEqual(render.returncode, 0, render.stderr)
        darkness = []
        for n in (0, 12, 23):
            width, height, rows = read_png_rgba(os.path.join(frames, f"frame{n}.png"))
            self.assertEqual((width, height), (300, 200))
            darkness.append(darkest_channel(rows))
        first, middle, last = darkness
        self.assertLess(first, 64, "the text is drawn dark at frame 0")
        self.assertLess(first, middle)
        self.assertLess(middle, 255)
        self.assertEqual(last, 255, "the text has faded out at the last frame")


if __name__ == "__main__":
    unittest.main()

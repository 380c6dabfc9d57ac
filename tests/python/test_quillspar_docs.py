"""What `python3 -m pydoc quillspar` tells an author: clean signatures, no
helpers, the documented forms, examples that do what they say, and the
names that the highlighter and the document readers have."""

import json
import os
import re
import subprocess
import unittest

import quillspar

from qs_testing import ProjectTestCase, python3


def pydoc_text():
    process = subprocess.run([python3(), "-m", "pydoc", "quillspar"], capture_output=True, text=True, timeout=60,
                             env={**os.environ, "PAGER": "cat", "MANPAGER": "cat"})
    assert process.returncode == 0, process.stderr
    return process.stdout


def example(title):
    """The indented code block that follows `title` in the module's documentation."""
    doc = quillspar.__doc__
    block = doc[doc.index(title) + len(title):].lstrip("\n")
    lines = []
    for text in block.split("\n"):
        if text and not text.startswith("    "):
            break
        lines.append(text[4:])
    return "\n".join(lines).strip("\n") + "\n"


class PydocTest(unittest.TestCase):
    def test_signatures_show_real_defaults_and_no_helpers(self):
        text = pydoc_text()
        self.assertNotIn("object at 0x", text)
        self.assertIn("rect(width, height, *, x=None, y=None, fill_color='black', stroke_color=None", text)
        self.assertIn("Scene(name=None, *, width=None, height=None, color=None, cue_at_start=None, frames=None", text)
        self.assertIn("text(*children, x=None, y=None, z_level=0, sh_language=None, sh_theme=None, "
                      "fill_color='black'", text)
        functions = text[text.index("\nFUNCTIONS\n"):text.index("\nDATA\n")]
        documented = re.findall(r"^    (\w+)\(", functions, re.M)
        self.assertEqual(sorted(documented), sorted(n for n in quillspar.__all__ if n[0].islower()))
        classes = text[text.index("\nCLASSES\n"):text.index("\nFUNCTIONS\n")]
        self.assertEqual(re.findall(r"^     \|  (_\w*[a-z])\b", classes, re.M), [], "no private member shows")

    def test_the_documentation_gives_the_forms_an_author_needs(self):
        text = pydoc_text()
        for form in ['{"frame": F, "value": V, "tr": "L" or "S"}', '"L"  linear', '"S"  step',
                     '{"frame": F, "op": "hold"}', '{"kind": "center"}', '{"kind": "row", "gap": G, "align": A}',
                     '{"kind": "column", "gap": G, "align": A}', '"gap" and "align" are both required',
                     "Frame count.", "A fade in over frames 0 to 12:", "A move from x = 0 to x = 200",
                     "Code highlighting.", "InspiredGitHub"]:
            with self.subTest(form=form):
                self.assertIn(form, text)


    def test_the_documentation_says_what_image_paths_are_relative_to_and_what_is_warned_of(self):
        text = " ".join(pydoc_text().split())
        for phrase in ["Image paths are relative to the working directory, which is the project directory when the "
                       "server runs the script", "relative to the working directory: the project directory when the "
                       "server runs the script", "did you mean 'fill_color'?", "268435456 (2^28) pixels",
                       "a constant alpha outside 0 to 1", "a keyframe or a cue at frame N or later",
                       "a node whose end is not after its start", "a font that names no loaded family"]:
            with self.subTest(phrase=phrase):
                self.assertIn(phrase, text)


class GeneratedNamesTest(unittest.TestCase):
    """The module's generated files are what the programs that write them print now."""

    def assert_generated(self, variable, program, module_file):
        tool = os.environ.get(variable, "")
        if not tool:
            self.skipTest(f"{variable} (build/bin/{program}) is not set; run through ctest")
        process = subprocess.run([tool], capture_output=True, text=True, timeout=60)
        self.assertEqual(process.returncode, 0, process.stderr)
        listed = os.path.join(os.path.dirname(quillspar.__file__), module_file)
        with open(listed, encoding="utf-8") as f:
            self.assertEqual(f.read(), process.stdout,
                             f"regenerate: build/bin/{program} > python/quillspar/{module_file}")

    def test_the_module_lists_what_the_highlighter_has(self):
        self.assert_generated("QS_HIGHLIGHT_NAMES", "quillspar_highlight_names", "_highlight_names.py")

    def test_the_module_checks_against_the_document_readers_tables(self):
        self.assert_generated("QS_DOCUMENT_NAMES", "quillspar_document_names", "_document_names.py")


class ExampleTest(ProjectTestCase):
    def trees(self, script_text, frames):
        self.document(script_text)
        render = self.server("render-png", self.path("out.json"), self.path("frames"), "--frames",
                             ",".join(map(str, frames)), "--write-tree")
        self.assertEqual(render.returncode, 0, render.stderr)
        trees = {}
        for frame in frames:
            with open(self.path("frames", f"frame{frame}.json"), encoding="utf-8") as f:
                trees[frame] = json.load(f)
        return trees

    def test_the_fade_in_example_fades_in(self):
        trees = self.trees(example("A fade in over frames 0 to 12:"), [0, 6, 12, 20])
        alphas = [trees[frame]["children"][0]["alpha"] for frame in (0, 6, 12, 20)]
        self.assertEqual(alphas, [0, 0.5, 1, 1])

    def test_the_move_example_moves_and_jumps_back(self):
        trees = self.trees(example("then a jump back at 36:"), [0, 12, 24, 35, 36])
        xs = [trees[frame]["children"][0]["x"] for frame in (0, 12, 24, 35, 36)]
        self.assertEqual(xs, [0, 100, 200, 200, 0])


if __name__ == "__main__":
    unittest.main()

"""python3 -m quillspar: its command line, the documents it writes and its failures."""

import ast
import json
import os
import re
import shutil
import textwrap
import unittest

import quillspar

from qs_testing import FIXTURES, ProjectTestCase


def script(text):
    return textwrap.dedent(text).lstrip("\n")


class DocumentFormTest(ProjectTestCase):
    def test_one_scene_single_form_several_array_form(self):
        one = self.document("with Scene(name='a'):\n    rect(10, 10)\n")
        self.assertEqual(one["scene"]["name"], "a")
        several = self.document(script("""
            with Scene(name='a'):
                rect(10, 10)
            with Scene(name='b', frames=5):
                rect(10, 10)
        """))
        self.assertEqual([s["scene"]["name"] for s in several], ["a", "b"])
        self.assertEqual([s["scene"]["frames"] for s in several], [24, 5])

    def test_prologue_and_script_share_one_namespace_with_the_module_imported(self):
        prologue = self.write("prologue.py", "set_default_scene(width=64, height=48, color='#102030')\nsize = 7\n")
        process, out = self.run_module("scene.qspy", prologue=prologue,
                                       script_text="with Scene():\n    rect(size, size)\n")
        self.assertEqual(process.returncode, 0, process.stderr)
        with open(out, encoding="utf-8") as f:
            document = json.load(f)
        self.assertEqual((document["scene"]["width"], document["scene"]["height"]), (64, 48))
        self.assertEqual(document["scene"]["fill_color"], "#102030")
        self.assertEqual(document["nodes"][0]["width"], 7)

    def test_defaults_apply_to_later_scenes_and_scene_arguments_win(self):
        scenes = self.document(script("""
            with Scene():
                pass
            set_default_scene(width=10, cue_at_start=True)
            with Scene(height=20, cues=[5, 3]):
                pass
            with Scene(cue_at_start=False, color="red"):
                pass
        """))
        headers = [s["scene"] for s in scenes]
        self.assertEqual([(h["width"], h["height"]) for h in headers], [(1920, 1080), (10, 20), (10, 1080)])
        self.assertEqual([h["cues"] for h in headers], [[], [0, 5, 3], []])
        self.assertEqual([h["fill_color"] for h in headers], ["white", "white", "red"])

    def test_frame_count_follows_content_and_fps(self):
        cases = [
            ("pass", 24, 24),
            ("pass", 0, 1),
            ("pass", 30, 30),
            ("rect(1, 1, end=100)", 24, 100),
            ("rect(1, 1, start=30)", 24, 31),
            ("rect(1, 1, x={'values': [{'frame': 47, 'value': 3, 'tr': 'L'}]})", 24, 48),
            ("rect(1, 1, x={'fn': '+', 'a': {'values': [[60, 1, 'S']]}, 'b': 2})", 24, 61),
            ("rect(1, 1, end=10).fade_out()", 24, 24),
        ]
        for body, fps, frames in cases:
            with self.subTest(body=body, fps=fps):
                document = self.document(f"with Scene():\n    {body}\n", fps=fps)
                self.assertEqual(document["scene"]["frames"], frames)
        self.assertEqual(self.document("with Scene(cues=[50]):\n    pass\n")["scene"]["frames"], 51)
        fixed = "with Scene(frames=5):\n    rect(1, 1, end=100)\n"
        self.assertEqual(self.document(fixed)["scene"]["frames"], 5)

    def test_fade_out_runs_over_the_visible_frames(self):
        cases = [("", (0, 23)), ("start=4", (4, 23)), ("end=10", (0, 9)), ("start=4, end=8", (4, 7))]
        for arguments, (first, last) in cases:
            with self.subTest(arguments=arguments):
                document = self.document(f"with Scene():\n    rect(1, 1, {arguments}).fade_out()\n")
                keyframes = document["nodes"][0]["alpha"]["values"]
                self.assertEqual([(k["frame"], k["value"]) for k in keyframes], [(first, 1), (last, 0)])


class BuilderTest(ProjectTestCase):
    def test_roots_are_the_unclaimed_scene_tree_nodes_in_order(self):
        document = self.document(script("""
            with Scene():
                a = rect(1, 1)
                inner = ellipse(2, 2)
                g = group(inner, layout={"kind": "row", "gap": 4, "align": 0.5})
                p = path(move(0, 0), line(5, 5), close())
        """))
        nodes = {n["id"]: n for n in document["nodes"]}
        roots = [nodes[i]["kind"] for i in document["scene"]["children"]]
        self.assertEqual(roots, ["rect", "group", "path"])
        group_node = next(n for n in nodes.values() if n["kind"] == "group")
        self.assertEqual([nodes[i]["kind"] for i in group_node["children"]], ["ellipse"])
        self.assertEqual(group_node["layout"], {"kind": "row", "gap": 4, "align": 0.5})
        self.assertEqual(group_node["width"], {"fn": "default_width", "node": group_node["id"]})

    def test_nodes_stand_for_their_ids_in_values(self):
        document = self.document(script("""
            with Scene():
                a = rect(10, 10)
                rect(10, 10, x={"fn": "default_width", "node": a}, y=["path_x", a, 0.5])
        """))
        second = document["nodes"][1]
        self.assertEqual(second["x"], {"fn": "default_width", "node": 0})
        self.assertEqual(second["y"], ["path_x", 0, 0.5])

    def test_text_children_take_over_unset_style_members(self):
        document = self.document(script("""
            with Scene():
                text(t_group(t_span("a", font_size=10), italic=True), t_span("b"), fill_color="red")
        """))
        nodes = {n["kind"] + n.get("text", ""): n for n in document["nodes"]}
        self.assertEqual(nodes["t_spana"]["font_size"], 10)
        self.assertEqual(nodes["t_spana"]["italic"], {"expr": True})
        self.assertEqual(nodes["t_spana"]["fill_color"], {"expr": "red"})
        self.assertEqual(nodes["t_group"]["italic"], True)
        self.assertEqual(nodes["t_spanb"]["italic"], {"expr": False})

    def test_every_node_kind_renders(self):
        svg = os.path.join(FIXTURES, "images", "layers.svg")
        scene = script(f"""
            with Scene(width=120, height=80, color="#ffffff", frames=2):
                group(
                    rect(10, 10, fill_color="red"),
                    ellipse(10, 10, stroke_color="blue", stroke_width=2),
                    layout={{"kind": "column", "gap": 2, "align": 0}}, x=4, y=4)
                path(move(0, 0), line(20, 0), cubic(20, 20, 5, 0, 0, -5), close(), stroke_color="green")
                text(t_group(t_span("ab"), t_span("c", italic=True)), font_size=12, x=40, y=4)
                image({svg!r}, layer("left", x=3), layer("right", end=1), x=60, y=40)
        """)
        process, out = self.run_module("scene.qspy", script_text=scene)
        self.assertEqual(process.returncode, 0, process.stderr)
        with open(out, encoding="utf-8") as f:
            kinds = {n["kind"] for n in json.load(f)["nodes"]}
        self.assertEqual(kinds, {"group", "rect", "ellipse", "path", "move", "line", "cubic", "close", "text",
                                 "t_group", "t_span", "image", "layer"})
        render = self.server("render-png", out, self.path("frames"))
        self.assertEqual(render.returncode, 0, render.stderr)
        self.assertTrue(os.path.exists(self.path("frames", "frame1.png")))

    def test_raw_output_writes_exactly_the_text(self):
        for value, expected in (("'not json'", b"not json"), ("b'\\xff\\xfe'", b"\xff\xfe"),
                                ("'caf\\u00e9'", "café".encode())):
            with self.subTest(value=value):
                process, out = self.run_module("scene.qspy", script_text=f"raw_output({value})\n")
                self.assertEqual(process.returncode, 0, process.stderr)
                with open(out, "rb") as f:
                    self.assertEqual(f.read(), expected)


class WarningTest(ProjectTestCase):
    """What the module warns of at the author's line and lets the run finish."""

    def warnings_of(self, body, cwd=None, script="scene.qspy", env=None):
        process, out = self.run_module(script, script_text=body, cwd=cwd, env=env)
        self.assertEqual(process.returncode, 0, process.stderr)
        self.assertTrue(os.path.exists(out))
        return process.stderr, re.findall(r"^(\S+):(\d+): UserWarning: (.*)$", process.stderr, re.M)

    def test_a_missing_image_is_warned_of_at_its_line_naming_the_path_and_the_directory(self):
        shutil.copy(os.path.join(FIXTURES, "images", "blue_20x10.png"), self.write("pics/here.png", ""))
        body = script("""
            with Scene():
                image("pics/here.png")
                image("pics/missing.png")
                image({"values": [[0, "pics/here.png", "S"], [5, "pics/gone.svg", "S"]]}, x=0, y=0)
                image(os.path.join(os.getcwd(), "pics", "here.png"))
                image("pics")
        """)
        stderr, warnings = self.warnings_of("import os\n" + body)
        directory = os.path.realpath(self.dir)
        self.assertEqual([(name, int(line)) for name, line, _ in warnings],
                         [("scene.qspy", 4), ("scene.qspy", 5), ("scene.qspy", 7)], stderr)
        self.assertEqual(warnings[0][2], f"image(): path: there is no file 'pics/missing.png' in the working "
                                         f"directory {directory} (paths are relative to the project directory when "
                                         "the server runs the script); the image draws nothing")
        # In a project (where the server runs scripts) the directory is the project's, named as such.
        self.write("quillspar.toml", "fps = 24\n")
        stderr, warnings = self.warnings_of("import os\n" + body)
        self.assertEqual(warnings[0][2], "image(): path: there is no file 'pics/missing.png' in the project directory "
                                         "(image paths are relative to it); the image draws nothing")
        self.assertNotIn(directory, stderr)
        self.assertIn("'pics/gone.svg'", warnings[1][2])
        self.assertIn("'pics'", warnings[2][2])
        self.assertIn('the image draws nothing\n  image("pics/missing.png")\n', stderr, "the author's line is shown")
        self.assertNotIn("quillspar" + os.sep, stderr, "no frame of the module")

    def test_image_paths_are_relative_to_the_working_directory(self):
        # The server runs scripts in the project directory, so a path that is
        # right there is wrong from anywhere else.
        project = self.path("project")
        shutil.copy(os.path.join(FIXTURES, "images", "blue_20x10.png"), self.write("project/pics/a.png", ""))
        self.write("project/scenes/scene1.qspy", 'with Scene():\n    image("pics/a.png")\n')
        process, _ = self.run_module("scenes/scene1.qspy", cwd=project)
        self.assertEqual((process.returncode, process.stderr), (0, ""))
        process, _ = self.run_module(os.path.join(project, "scenes", "scene1.qspy"), cwd=self.path("project", "scenes"))
        self.assertEqual(process.returncode, 0, process.stderr)
        self.assertIn(f"there is no file 'pics/a.png' in the working directory {os.path.realpath(project)}"
                      f"{os.sep}scenes", process.stderr)

    def test_content_past_a_fixed_frame_count_is_warned_of(self):
        body = script("""
            with Scene(frames=24, cues=[5, 24]):
                rect(1, 1, start=23, end=100)
                rect(1, 1, start=24)
                rect(1, 1, x={"values": [[0, 0, "L"], [23, 5, "L"]]})
                rect(1, 1, x={"fn": "+", "a": {"values": [[30, 1, "S"]]}, "b": 2}, fill_color=[[[0, "red", "L"], [40, "blue", "L"]]])
                text(t_span("a", font_size={"values": [[24, 10, "L"]]}))
            with Scene(frames=0):
                path(move(0, 0), line(1, 1))
            with Scene(width={"values": [[0, 10, "L"], [9, 20, "L"]]}, frames=9):
                pass
        """)
        stderr, warnings = self.warnings_of(body)
        self.assertEqual([(int(line), text) for _, line, text in warnings], [
            (1, "Scene(): cues: cue 24 is past the end of the scene (frames 0 to 23) and is never reached"),
            (3, "rect(): start: frame 24 is past the end of the scene (frames 0 to 23), so the node never shows"),
            (5, "rect(): x: a keyframe at frame 30 is past the end of the scene (frames 0 to 23) and is never reached"),
            (5, "rect(): fill_color: a keyframe at frame 40 is past the end of the scene (frames 0 to 23) and is "
                "never reached"),
            (6, "t_span(): font_size: a keyframe at frame 24 is past the end of the scene (frames 0 to 23) and is "
                "never reached"),
            (8, "path(): start: frame 0 is past the end of the scene (no frames), so the node never shows"),
            (9, "Scene(): width: a keyframe at frame 9 is past the end of the scene (frames 0 to 8) and is never "
                "reached"),
        ], stderr)
        # Without a fixed count the scene grows to hold its content instead.
        self.assertEqual(self.warnings_of("with Scene(cues=[50]):\n    rect(1, 1, start=60)\n")[1], [])


    def test_fonts_no_loaded_font_has_and_nodes_never_shown_are_warned_of(self):
        # The server hands python3 the families of the fonts it has loaded.
        loaded = {"QUILLSPAR_FONT_FAMILIES": "Quill Fixture\nDejaVu Sans Mono\n"}
        fallback = "so the text is drawn in a fallback font"
        cases = [
            ('stext("a", font="No Such Font Sans")', "stext(): font: no loaded font has the family 'No Such Font "
             f"Sans', {fallback}; font_directories in quillspar.toml loads the fonts of a folder"),
            ('stext("a", font="Quill Fixtur")', f"stext(): font: no loaded font has the family 'Quill Fixtur', "
             f"{fallback}; did you mean 'Quill Fixture'?"),
            ('text(t_span("a", font="Nope, \'Also Nope\'"))', "t_span(): font: no loaded font has any of the "
             f"families 'Nope', 'Also Nope', {fallback}; font_directories in quillspar.toml"),
            ('text(t_group(t_span("a"), font={"values": [[0, "Quill Fixture", "S"], [4, "Gone", "S"]]}))',
             f"t_group(): font: no loaded font has the family 'Gone', {fallback}"),
            ('stext("a", font="quill  FIXTURE")', None),  # blanks and case aside, as fontconfig compares
            ('stext("a", font="\'Quill Fixture\', serif")', None),
            ('stext("a", font="Nope, monospace")', None),  # a generic name is always some font
            ('stext("a", font="ui-sans-serif")', None),
            ("rect(1, 1, start=8, end=4)", "rect(): end: frame 4 is not after start frame 8, so the node never shows"),
            ("rect(1, 1, start=5, end=5)", "rect(): end: frame 5 is not after start frame 5, so the node never shows"),
            ('image("pics", layer("a", start=3, end=1))',
             "layer(): end: frame 1 is not after start frame 3, so the node never shows"),
            ("rect(1, 1, start=5, end=6)", None),
            ("path(move(0, 0), line(1, 1), start=2, end=2)", "path(): end: frame 2 is not after start frame 2"),
        ]
        for line, expected in cases:
            with self.subTest(line):
                body = f"with Scene(frames=10):\n    {line}\n"
                stderr, found = self.warnings_of(body, env=loaded)
                found = [(int(n), text) for _, n, text in found if "image(): path" not in text]
                if expected is None:
                    self.assertEqual(found, [], stderr)
                else:
                    self.assertEqual(len(found), 1, stderr)
                    self.assertEqual(found[0][0], 2)
                    self.assertTrue(found[0][1].startswith(expected), found[0][1])
        # Without the server's list (a script run by hand) the fonts are not known, so nothing is said.
        self.assertEqual(self.warnings_of('with Scene():\n    stext("a", font="No Such Font Sans")\n')[1], [])

    def test_a_prologue_that_is_not_there_is_named_as_the_prologue_of_quillspar_toml(self):
        self.write("scenes/talk.qspy", "with Scene():\n    pass\n")
        prologue = self.path("prolog.py")
        process, _ = self.run_module("scenes/talk.qspy", prologue=prologue)
        self.assertEqual((process.returncode, process.stderr),
                         (1, "quillspar: cannot read prolog.py: No such file or directory\n"))
        self.write("quillspar.toml", 'prologue = "prolog.py"\n')
        process, _ = self.run_module("scenes/talk.qspy", prologue=prologue)
        self.assertEqual((process.returncode, process.stderr), (1, "quillspar: cannot read prolog.py (the prologue that "
                                                                   "quillspar.toml names): No such file or directory\n"))

    def test_a_traceback_through_the_prologue_names_it_relative_to_the_project(self):
        prologue = self.write("prologue.py", "def helper():\n    raise ValueError('boom')\n")
        self.write("scenes/talk.qspy", "with Scene():\n    helper()\n")
        process, _ = self.run_module("scenes/talk.qspy", prologue=prologue)
        self.assertEqual(process.returncode, 1)
        self.assertIn('File "prologue.py", line 2, in helper\n', process.stderr)
        self.assertIn('File "scenes/talk.qspy", line 2, in <module>\n', process.stderr)
        for directory in {self.dir, os.path.realpath(self.dir)}:
            self.assertNotIn(directory, process.stderr)

    def test_a_warning_in_a_prologue_helper_names_the_scene_line_and_the_helper_line(self):
        # The server gives the prologue as an absolute path and runs in the project directory.
        prologue = self.write("prologue.py", script("""
            def caption(words, start=0):
                return stext(words, start=start, x=10, y=20)

            def backdrop(path):
                image(path)
        """))
        body = script("""
            with Scene(frames=30):
                caption("fine")
                caption("late", start=40)
                backdrop("pics/none.png")
        """)
        cases = [
            ("scene given relative", "scenes/talk.qspy", self.dir),
            ("scene given absolute", self.path("scenes", "talk.qspy"), self.dir),
        ]
        for name, scene, cwd in cases:
            with self.subTest(name):
                self.write("scenes/talk.qspy", body)
                process, out = self.run_module(scene, prologue=prologue, cwd=cwd)
                self.assertEqual(process.returncode, 0, process.stderr)
                found = re.findall(r"^(\S+):(\d+): UserWarning: (.*)$", process.stderr, re.M)
                self.assertEqual([(f, int(line)) for f, line, _ in found],
                                 [("scenes/talk.qspy", 3), ("scenes/talk.qspy", 4)], process.stderr)
                self.assertTrue(found[0][2].startswith("stext(): start: frame 40 is past the end of the scene"), found[0][2])
                self.assertTrue(found[0][2].endswith(" (in caption() at prologue.py:2)"), found[0][2])
                self.assertTrue(found[1][2].endswith(" (in backdrop() at prologue.py:5)"), found[1][2])
                # The source line shown under each is the scene's call.
                self.assertIn('  caption("late", start=40)\n', process.stderr)
                for directory in {self.dir, os.path.realpath(self.dir)}:
                    self.assertNotIn(os.path.join(directory, "prologue.py"), process.stderr)
                    self.assertNotIn(os.path.join(directory, "scenes"), process.stderr)

    def test_a_warning_of_the_prologue_itself_names_its_line_relative_to_the_project(self):
        prologue = self.write("prologue.py", 'missing = "pics/none.png"\n')
        self.write("scenes/talk.qspy", "with Scene():\n    image(missing)\n")
        process, _ = self.run_module("scenes/talk.qspy", prologue=prologue)
        self.assertEqual(process.returncode, 0, process.stderr)
        self.assertRegex(process.stderr, r"(?m)^scenes/talk\.qspy:2: UserWarning: image\(\): path: there is no file "
                                         r"'pics/none\.png'.*the image draws nothing$")
        self.write("prologue.py", 'with Scene(frames=5):\n    rect(1, 1, start=9)\n')
        self.write("scenes/empty.qspy", "")
        process, _ = self.run_module("scenes/empty.qspy", prologue=prologue)
        self.assertEqual(process.returncode, 0, process.stderr)
        self.assertRegex(process.stderr, r"(?m)^prologue\.py:2: UserWarning: rect\(\): start: frame 9 is past the end")


class ImportTest(unittest.TestCase):
    def test_the_module_files_import_each_other_in_one_direction(self):
        package = os.path.dirname(quillspar.__file__)
        imports = {}
        for name in os.listdir(package):
            if not name.endswith(".py"):
                continue
            with open(os.path.join(package, name), encoding="utf-8") as f:
                tree = ast.parse(f.read())
            found = set()
            for node in ast.walk(tree):  # imports inside functions too
                if isinstance(node, ast.ImportFrom) and node.level == 1:
                    found.update([node.module] if node.module else [alias.name for alias in node.names])
            imports[name[:-3]] = found
        order, visiting = [], set()

        def visit(module, path):
            self.assertNotIn(module, visiting, f"import cycle: {' -> '.join(path + [module])}")
            if module in order:
                return
            visiting.add(module)
            for imported in sorted(imports.get(module, ())):
                visit(imported, path + [module])
            visiting.discard(module)
            order.append(module)

        for module in sorted(imports):
            visit(module, [])
        self.assertIn("_node_type", order)


class FailureTest(ProjectTestCase):
    def assert_fails(self, script_text, *messages, status=1, script_name="scene.qspy"):
        process, out = self.run_module(script_name, script_text=script_text)
        self.assertEqual(process.returncode, status, process.stderr)
        for message in messages:
            self.assertIn(message, process.stderr)
        self.assertFalse(os.path.exists(out), "no OUTPUT after a failure")
        return process

    def test_exception_gives_traceback_status_1_and_no_output(self):
        process = self.assert_fails("with Scene():\n    rect(1, 1)\n1 / 0\n", "Traceback (most recent call last):",
                                    'File "scene.qspy", line 3', "ZeroDivisionError")
        self.assertNotIn("__main__.py", process.stderr, "the runner's own frames are left out")

    def test_misuse_of_the_module_is_reported_at_the_authors_line(self):
        cases = [
            ("rect(1, 1)\n", "nodes can only be made inside a `with Scene():` block", 1),
            ("with Scene():\n    with Scene():\n        pass\n", "cannot be opened inside another Scene", 2),
            ("with Scene():\n    move(1, 2).fade_out()\n", "a move node has no alpha to fade", 2),
            ("with Scene():\n    a = rect(1, 1)\nwith Scene():\n    group(a)\n", "belongs to another scene", 4),
            # A node of another scene is the same fault wherever it stands.
            ("with Scene():\n    a = rect(1, 1)\nwith Scene():\n    rect(1, 1, x={'fn': 'default_width', 'node': a})\n",
             'rect(): x: "node": <quillspar rect node 0> belongs to another scene', 4),
            ("with Scene():\n    a = path(move(0, 0))\nwith Scene():\n    rect(1, 1, y=['path_y', a, 0.5])\n",
             "belongs to another scene", 4),
            ("with Scene():\n    a = rect(1, 1)\nwith Scene():\n    b = rect(1, 1)\n"
             "    rect(1, 1, x={'fn': 'node_transform_x', 'source': b, 'target': a, 'x': 0, 'y': 0})\n",
             '"target": <quillspar rect node 0> belongs to another scene', 5),
            ("with Scene():\n    a = rect(1, 1)\nwith Scene(info={'hero': a}):\n    pass\n", "belongs to another scene",
             3),
        ]
        for body, message, line in cases:
            with self.subTest(message=message):
                process = self.assert_fails(body, message, "quillspar.QuillsparError", 'File "scene.qspy"')
                self.assertNotIn("_nodes.py", process.stderr)
                self.assertNotIn("_check.py", process.stderr)
                last_frame = re.findall(r'File "scene.qspy", line (\d+)', process.stderr)[-1]
                self.assertEqual(int(last_frame), line, process.stderr)

    def test_run_failures_are_one_line(self):
        cases = [
            ("x = 1\n", "quillspar: the script made no scene"),
            ("with Scene(:\n", "SyntaxError"),
        ]
        for body, message in cases:
            with self.subTest(message=message):
                self.assert_fails(body, message)
        process, out = self.run_module("missing.qspy")
        self.assertEqual(process.returncode, 1)
        self.assertIn("quillspar: cannot read missing.qspy:", process.stderr)
        self.assertFalse(os.path.exists(out))

    def test_command_line_errors_show_the_usage(self):
        for fps in ("-1", "2.5", "x", ""):
            with self.subTest(fps=fps):
                process, out = self.run_module("scene.qspy", fps=fps, script_text="with Scene():\n    pass\n")
                self.assertEqual(process.returncode, 2)
                self.assertIn("usage: python3 -m quillspar [-h] [--prologue PROLOGUE] SCRIPT OUTPUT FPS",
                              process.stderr)
                self.assertFalse(os.path.exists(out))


if __name__ == "__main__":
    unittest.main()

"""The builders' argument checks: a wrong value stops the script with a message
at the author's line, and whatever the builders accept is a document that
the program reads."""

import concurrent.futures
import contextlib
import io
import json
import os
import random
import unittest
import warnings

import quillspar
from quillspar import __main__ as runner
from quillspar import _session
from quillspar.__main__ import _document_bytes
from quillspar._check import FUNCTIONS
from quillspar._colour import COLOUR_SPACES
from quillspar._highlight_names import LANGUAGES, THEMES

from qs_testing import FIXTURES, ProjectTestCase

# (lines of the scene block, the wrong one last; the exception; a part of its message)
WRONG_VALUES = [
    ('rect(10, 10, fill_color="notacolor")', "ValueError", "rect(): fill_color: 'notacolor' is not a colour"),
    ('rect(10, 10, stroke_color="#12345")', "ValueError", "'#12345' is not a colour"),
    ('rect(10, 10, fill_color="hwb(0, 0%, 0%)")', "ValueError", "'hwb(0, 0%, 0%)' is not a colour"),
    ('rect(10, 10, fill_color="rgb(1, 2 3)")', "ValueError", "'rgb(1, 2 3)' is not a colour"),
    ('rect(10, 10, fill_color="rgb(1deg 2 3)")', "ValueError", "'rgb(1deg 2 3)' is not a colour"),
    ('ellipse(10, 10, fill_color=0xff0000)', "TypeError", "ellipse(): fill_color must be a colour"),
    ('rect("wide", 10)', "TypeError", "rect(): width must be a number or a float expression"),
    ('rect(10, True)', "TypeError", "rect(): height must be a number or a float expression (a call"),
    ("rect(1, float('nan'))", "ValueError", "rect(): height: nan cannot be written in an animation document"),
    ("rect(10 ** 400, 1)", "ValueError", "is beyond the range of a double"),
    ("rect(1, 1, start=-1)", "ValueError", "rect(): start must be a frame number"),
    ("rect(1, 1, end=2.5)", "TypeError", "rect(): end must be a frame number"),
    ('a = rect(1, 1)\nrect(a, 1)', "TypeError", "a node stands only where a node id is expected"),
    ('rect(10, 10, x={"values": [{"frame": 0, "value": 1}]})', "ValueError",
     'rect(): x: "values": keyframe 0: a keyframe needs a "tr"'),
    ('rect(10, 10, x={"values": [{"frame": 0, "value": 1, "tr": "linear"}]})', "ValueError",
     "keyframe 0 tr: 'linear' is no transition"),
    ('rect(10, 10, x={"values": [{"frame": 0, "tr": "L"}]})', "ValueError", 'a keyframe needs a "value"'),
    ('rect(10, 10, fill_color={"values": [[0, None, "L"]]})', "ValueError",
     'a keyframe of no colour is {"expr": None}'),
    ('rect(10, 10, x={"values": [{"frame": 2.0, "value": 1, "tr": "L"}]})', "TypeError",
     "keyframe 0 frame must be a frame number"),
    ('rect(10, 10, x={"values": []})', "ValueError", "a keyframe list needs at least one keyframe"),
    ('rect(10, 10, x={"values": [{"frame": 0, "op": "hold"}, [5, 1, "L"]]})', "ValueError",
     "the earliest keyframe (frame 0) is a hold"),
    ('rect(10, 10, x={"values": [[0, 1, "L", "Hold"]]})', "ValueError", 'the only "op" is "hold"'),
    ('rect(10, 10, x={"values": [[0, "1", "L"]]})', "TypeError", "keyframe 0 value must be a number"),
    ('rect(10, 10, x={"values": [[0, 1, "L"]], "frame": 3})', "ValueError",
     'a keyframe object has no member "frame"'),
    ('rect(10, 10, x={"value": 3})', "ValueError", "an expression object needs \"fn\""),
    ('rect(10, 10, x={"fn": "plus", "a": 1, "b": 2})', "ValueError", "'plus' is no float function"),
    ('rect(10, 10, x={"fn": "+", "a": 1})', "ValueError", 'a "+" call needs "a" and "b"; "b" is missing'),
    ('rect(10, 10, x={"fn": "default_width", "node": 1.5})', "TypeError",
     'x: "node" must be a node or a node id'),
    ('rect(10, 10, x=["+", 1])', "ValueError", 'a "+" call in the array form is ["+", a, b]'),
    ('rect(10, 10, fill_color={"fn": "+", "a": 1, "b": 2})', "ValueError",
     'an expression object needs "values" (keyframes) or "expr"'),
    ('group(rect(1, 1), layout={"kind": "row", "align": "center"})', "ValueError",
     'group(): layout: a "row" layout needs "gap" and "align" (numbers); "gap" is missing'),
    ('group(layout={"kind": "row", "gap": 4, "align": "center"})', "TypeError",
     'group(): layout: "align" must be a number'),
    ('group(layout={"kind": "grid"})', "ValueError", "'grid' is no layout kind"),
    ('group(layout={"kind": "center", "gap": 2})', "ValueError", 'a "center" layout has no member "gap"'),
    ('group(layout="row")', "TypeError", "group(): layout must be a layout"),
    ('group(layout=["column", 4])', "ValueError", 'a column layout in the array form is ["column", gap, align]'),
    ("group(move(0, 0))", "ValueError", "group(): child 0: <quillspar move node 0> cannot be a child here"),
    ("path(move(0, 0), rect(1, 1))", "ValueError", "path(): child 1: <quillspar rect node 1> cannot be a child"),
    ("text(t_span('a'), 'b')", "TypeError", "text(): child 1: a child must be a node or a node id"),
    ('text(t_span("a"), font_size="big")', "TypeError", "text(): font_size must be a number"),
    ("text(t_span('a'), italic=1)", "TypeError", "text(): italic must be True or False"),
    ("text(t_span('a'), font=None)", "TypeError", "text(): font must be a string"),
    ("text(colour='red')", "TypeError", "text() got an unexpected keyword argument 'colour'; did you mean "
                                        "'fill_color'?"),
    ("t_span('a', colour='red')", "TypeError", "t_span(): unknown text style member 'colour'; did you mean "
                                               "'fill_color'?"),
    ("t_group(t_span('a'), sizes=3)", "TypeError", "unknown text style member 'sizes'; the members are fill_color"),
    ("t_group(t_span('a'), stroke_width='2')", "TypeError", "t_group(): stroke_width must be a number"),
    ("t_span(5)", "TypeError", "t_span(): text must be a string"),
    ("t_span('\\ud800')", "ValueError", "holds a lone surrogate"),
    ("stext(5)", "TypeError", "stext(): text_value must be a string"),
    ("stext('a', colour='red')", "TypeError", "stext() got an unexpected keyword argument 'colour'"),
    ("stext('a', font_sise=20)", "TypeError", "stext() got an unexpected keyword argument 'font_sise'; did you mean "
                                              "'font_size'?"),
    ('rect(10, 10, fill_colour="red")', "TypeError",
     "rect() got an unexpected keyword argument 'fill_colour'; did you mean 'fill_color'?"),
    ("image('a.svg', keepaspect=False)", "TypeError", "did you mean 'keep_aspect'?"),
    ("layer('left', zlevel=1)", "TypeError", "layer() got an unexpected keyword argument 'zlevel'; did you mean "
                                             "'z_level'?"),
    ("path(move(0, 0), stroke=2)", "TypeError", "did you mean 'stroke_width' or 'stroke_color'?"),
    ("ellipse(1, 1, q=2)", "TypeError", "ellipse() got an unexpected keyword argument 'q'; it takes width, height, "
                                        "x, y, fill_color"),
    ("rect(10)", "TypeError", "rect() missing 1 required positional argument: 'height'"),
    ("move(1, 2, 3)", "TypeError", "move() takes 2 positional arguments but 3 were given"),
    ('rect(10, 10, x=[[0, 0, "L"], [24, 200, "L"]])', "ValueError",
     'rect(): x: keyframes are written {"values": [KEYFRAME, ...]}, each KEYFRAME {"frame": F, "value": V, "tr": '
     '"L"} or [F, V, "L"], as in {"values": [[0, 0, "L"], [24, 200, "L"]]}, got [[0, 0, \'L\'], [24, 200, \'L\']]'),
    ('rect(10, 10, x={"values": [[]]})', "ValueError", "a keyframe given as a list is [F, V, TR]"),
    ('group(layout={"kind": "centre"})', "ValueError", "'centre' is no layout kind; did you mean \"center\"?"),
    ('group(layout=["rows", 4, 0])', "ValueError", "'rows' is no layout kind; did you mean \"row\"?"),
    ('rect(10, 10, x={"fn": "path_lenght", "node": 0})', "ValueError",
     "'path_lenght' is no float function; did you mean \"path_length\"?"),
    ('rect(10, 10, x=["defualt_width", 0])', "ValueError", "did you mean \"default_width\"?"),
    ("rect(10, 10, alpha=1.5)", "ValueError", "rect(): alpha: 1.5 is outside 0 to 1"),
    ("group(alpha=-0.25)", "ValueError", "group(): alpha: -0.25 is outside 0 to 1"),
    ("t_span('a', alpha=2)", "ValueError", "t_span(): alpha: 2 is outside 0 to 1"),
    ("stext('a', alpha=1.01)", "ValueError", "stext(): alpha: 1.01 is outside 0 to 1"),
    ("image('a.svg', layer('left', alpha=7))", "ValueError", "layer(): alpha: 7 is outside 0 to 1"),
    ("stext('a', sh_language='pyhton')", "ValueError",
     "stext(): sh_language: 'pyhton' is no highlighting language; did you mean 'Python'?"),
    ("stext('a', sh_language='py', sh_theme='monokai')", "ValueError",
     "'monokai' is no highlighting theme; did you mean 'Monokai'?"),
    ("text(t_span('a'), sh_language='c', sh_theme='SOLARIZED')", "ValueError",
     "did you mean 'Solarized Dark' or 'Solarized Light'?"),
    ("stext('a', sh_language=3)", "TypeError", "stext(): sh_language must be a string or None"),
    ("image(3)", "TypeError", "image(): path must be a string"),
    ("image('a.svg', keep_aspect='yes')", "TypeError", "image(): keep_aspect must be True or False"),
    ("image('a.svg', rect(1, 1))", "ValueError", "image(): child 0: <quillspar rect node 0> cannot be a child"),
    ("layer(5)", "TypeError", "layer(): layer_name must be a string"),
    ("cubic(1, 2, 3, 4, 5, None)", "TypeError", "cubic(): c2_y must be a number"),
    ("move(None, 1)", "TypeError", "move(): x must be a number"),
    ("x = 1\nfor _ in range(101):\n    x = [x]\nrect(x, 1)", "ValueError", "more than 100 levels deep"),
    ("x = {'values': []}\nx['values'].append(x)\nrect(x, 1)", "ValueError", "contains itself"),
]

# Wrong values of the scene itself: the whole script, the wrong line last.
WRONG_SCENE_VALUES = [
    ("with Scene(color='nope'):\n    pass", "ValueError", "Scene(): color: 'nope' is not a colour"),
    ("with Scene(name=5):\n    pass", "TypeError", "Scene(): name must be a string or None"),
    ("with Scene(frames=-1):\n    pass", "ValueError", "Scene(): frames must be a frame count"),
    ("with Scene(cues=[1.5]):\n    pass", "TypeError", "Scene(): cue 0 must be a frame number"),
    ("with Scene(cues=3):\n    pass", "TypeError", "Scene(): cues must be a list of frame numbers"),
    ("with Scene(cue_at_start='yes'):\n    pass", "TypeError", "Scene(): cue_at_start must be True or False"),
    ("with Scene(info={1, 2}):\n    pass", "TypeError", "Scene(): info: a set cannot be written"),
    ("with Scene(width=-100):\n    pass", "ValueError", "Scene(): width: -100 cannot be rendered; a scene's width "
                                                         "must be above 0"),
    ("with Scene(height=0):\n    pass", "ValueError", "Scene(): height: 0 cannot be rendered"),
    ("with Scene(width=100000, height=100000):\n    pass", "ValueError",
     "Scene(): width and height: 100000 x 100000 is 10000000000 pixels, more than the 268435456 (2^28) pixels"),
    # 16384 x 16384 is exactly the cap; rounding to whole pixels carries it over.
    ("with Scene(width=16384, height=16384.5):\n    pass", "ValueError", "is 268451840 pixels"),
    ("with Scene(fps=30):\n    pass", "TypeError", "Scene() got an unexpected keyword argument 'fps'; it takes name"),
    ("with Scene(frame=30):\n    pass", "TypeError", "did you mean 'frames'?"),
    ("set_default_scene(colour='red')", "TypeError", "did you mean 'color'?"),
    ("set_default_scene(width=-1)", "ValueError", "set_default_scene(): width: -1 cannot be rendered"),
    ("set_default_scene(width=300000)", "ValueError", "set_default_scene(): width and height: 300000 x 1080 is"),
    ("raw_output(txt='x')", "TypeError", "raw_output() got an unexpected keyword argument 'txt'; did you mean "
                                         "'text'?"),
    ("set_default_scene(width='1')", "TypeError", "set_default_scene(): width must be a number"),
    ("raw_output(5)", "TypeError", "raw_output(): text must be a str or bytes, got int"),
]


class WrongValueTest(ProjectTestCase):
    def assert_stops_at(self, script_text, line, exception, message):
        # The runner's own main(), in this process: one interpreter for the whole table.
        script = self.write("scene.qspy", script_text)
        out = self.path("out.json")
        stderr = io.StringIO()
        with contextlib.redirect_stderr(stderr):
            status = runner.main([script, out, "24"])
        _session.reset(24)
        stderr = stderr.getvalue()
        self.assertEqual(status, 1, stderr)
        self.assertFalse(os.path.exists(out))
        lines = stderr.splitlines()
        self.assertEqual(lines[0], "Traceback (most recent call last):", stderr)
        self.assertIn(f"{exception}: ", lines[-1])
        self.assertIn(message, lines[-1])
        frames = [text.strip() for text in lines if text.lstrip().startswith("File ")]
        self.assertEqual(frames[-1], f'File "{script}", line {line}, in <module>', stderr)
        self.assertNotIn(os.path.join("python", "quillspar"), stderr, "no frame of the module")

    def test_a_wrong_builder_argument_stops_at_its_line(self):
        for body, exception, message in WRONG_VALUES:
            with self.subTest(body=body):
                lines = body.split("\n")
                script_text = "with Scene():\n" + "".join(f"    {text}\n" for text in lines)
                self.assert_stops_at(script_text, 1 + len(lines), exception, message)

    def test_a_wrong_scene_value_stops_at_its_line(self):
        for body, exception, message in WRONG_SCENE_VALUES:
            with self.subTest(body=body):
                self.assert_stops_at(body + "\n", 1, exception, message)

    def test_a_call_over_several_lines_stops_at_the_wrong_builder(self):
        script_text = "with Scene():\n    group(\n        rect(1, 1),\n        rect(1, 1, fill_color='nope'),\n    )\n"
        self.assert_stops_at(script_text, 4, "ValueError", "rect(): fill_color: 'nope' is not a colour")

    def test_three_wrong_values_are_found_one_after_the_other_each_at_its_line(self):
        # The author mends each line as its message names it.
        wrong = ['rect(10, 10, fill_color="notacolor")',
                 'rect(10, 10, x={"values": [[0, 0, "L"], [12, 100, "linear"]]})',
                 'group(layout={"kind": "row", "gap": 4, "algin": 0.5})']
        right = ['rect(10, 10, fill_color="red")',
                 'rect(10, 10, x={"values": [[0, 0, "L"], [12, 100, "L"]]})',
                 'group(layout={"kind": "row", "gap": 4, "align": 0.5})']
        messages = ["'notacolor' is not a colour", "keyframe 1 tr: 'linear' is no transition",
                    'a "row" layout has no member "algin"']
        for fixed in range(3):
            lines = right[:fixed] + wrong[fixed:]
            with self.subTest(line=fixed + 2):
                script_text = "with Scene():\n" + "".join(f"    {text}\n" for text in lines)
                self.assert_stops_at(script_text, fixed + 2, "ValueError", messages[fixed])
        document = self.document("with Scene():\n" + "".join(f"    {text}\n" for text in right))
        self.assertEqual(len(document["nodes"]), 3)


class _RandomScene:
    """Random valid arguments for every builder, drawn from `rng`."""

    NAMED = ["red", "RebeccaPurple", "transparent", "  white ", "DarkSlateGrey"]

    def __init__(self, rng):
        self.rng = rng
        self.nodes = []  # scene-tree nodes and paths made so far, for float functions
        self.paths = []

    def chance(self, p):
        return self.rng.random() < p

    def number(self, low=-200, high=200):
        rng = self.rng
        return rng.choice([rng.randint(low, high), rng.uniform(low, high), 0, 0.5, 1e-3, round(rng.uniform(0, 1), 2),
                           10 ** 20, -2 ** 70])

    def frame(self):
        return self.rng.randint(0, 60)

    def wrap(self, kind, depth, constant):
        """`constant()` or, now and then, one of the expression forms of `kind`."""
        if depth >= 3 or self.chance(0.6):
            return constant()
        forms = ["keyframes", "inherited"] + (["call"] if kind == "float" else [])
        form = self.rng.choice(forms)
        if form == "inherited":
            return {"expr": self.wrap(kind, depth + 1, constant)}
        if form == "keyframes":
            return self.keyframes(kind, depth, constant)
        return self.call(depth)

    def transition(self):
        return self.rng.choice(["L", "S", 0, 1, {"L": None}, {"S": None}])

    def keyframes(self, kind, depth, constant):
        first = self.frame()
        entries = [(first, False)] + [(first + self.rng.randint(1, 30), self.chance(0.2))
                                      for _ in range(self.rng.randint(0, 3))]
        self.rng.shuffle(entries)
        keyframes = []
        for frame, hold in entries:
            if hold:
                keyframes.append({"frame": frame, "op": "hold"} if self.chance(0.5) else [frame, None, None, "hold"])
                continue
            value = self.wrap(kind, depth + 1, constant)
            if kind == "colour" and value is None:
                value = {"expr": None}
            tr = self.transition()
            keyframes.append({"frame": frame, "value": value, "tr": tr} if self.chance(0.5) else [frame, value, tr])
        return {"values": keyframes} if self.chance(0.7) else [keyframes]

    def call(self, depth):
        choices = ["+", "-", "*", "/", "norm"]
        if self.nodes:
            choices += ["default_width", "default_height", "default_x", "default_y", "node_transform_x",
                        "node_transform_y"]
        if self.paths:
            choices += ["path_length", "path_x", "path_y"]
        name = self.rng.choice(choices)
        arguments = []
        for parameter, kind in FUNCTIONS[name]:
            if kind == "id":
                pool = self.paths if name.startswith("path_") else self.nodes
                arguments.append((parameter, self.rng.choice(pool)))
            else:
                arguments.append((parameter, self.float(depth + 1)))
        fn = name if self.chance(0.8) else list(FUNCTIONS).index(name)
        if self.chance(0.5):
            return {"fn": fn, **dict(arguments)}
        return [fn] + [value for _, value in arguments]

    def float(self, depth=0):
        return self.wrap("float", depth, self.number)

    def alpha(self, depth=0):
        # A constant alpha is an opacity, 0 to 1; expressions may go anywhere.
        return self.wrap("float", depth, lambda: self.rng.choice([0, 1, 0.5, round(self.rng.uniform(0, 1), 3)]))

    def colour_string(self):
        rng = self.rng
        n = lambda: rng.choice([str(rng.randint(0, 255)), f"{rng.uniform(0, 1):.2f}", "none", "+.5", "1e1"])
        pct = lambda: rng.choice([f"{rng.randint(0, 100)}%", f"{rng.uniform(0, 100):.1f}%"])
        hue = lambda: rng.choice([str(rng.randint(0, 360)), f"{rng.randint(0, 360)}deg", "0.5turn", "1rad", "100grad"])
        alpha = lambda: rng.choice(["", f" / {rng.uniform(0, 1):.2f}", f" / {rng.randint(0, 100)}%"])
        hex_digits = "".join(rng.choice("0123456789abcdefABCDEF") for _ in range(rng.choice([3, 4, 6, 8])))
        forms = [
            rng.choice(self.NAMED),
            "#" + hex_digits,
            f"rgb({n()} {pct()} {n()}{alpha()})",
            f"RGBA({rng.randint(0, 255)}, {rng.randint(0, 255)}, {rng.randint(0, 255)}, {rng.uniform(0, 1):.2f})",
            f"hsl({hue()}, {pct()}, {pct()})",
            f"hsla({hue()} {pct()} {rng.randint(0, 100)}{alpha()})",
            f"hwb({hue()} {pct()} {pct()}{alpha()})",
            f"lab({pct()} {rng.randint(-125, 125)} {rng.randint(-125, 125)}{alpha()})",
            f"lch({rng.randint(0, 100)} {rng.randint(0, 150)} {hue()}{alpha()})",
            f"oklab({rng.uniform(0, 1):.2f} {rng.uniform(-0.4, 0.4):.2f} {pct()}{alpha()})",
            f"oklch({pct()} {rng.uniform(0, 0.4):.2f} {hue()}{alpha()})",
            f"color({rng.choice(COLOUR_SPACES)} {n()} {pct()} {rng.uniform(0, 1):.2f}{alpha()})",
        ]
        return rng.choice(forms)

    def colour(self, depth=0):
        return self.wrap("colour", depth, lambda: None if self.chance(0.15) else self.colour_string())

    def text(self, depth=0):
        words = ["a", "Hello", "wörld", "\"quoted\"", "tab\there", "line\nbreak", "\\", "emoji \U0001F600", ""]
        return self.wrap("text", depth, lambda: self.rng.choice(words))

    def bool(self, depth=0):
        return self.wrap("bool", depth, lambda: self.chance(0.5))

    def place(self):
        return None if self.chance(0.5) else self.float()

    def span(self):
        start = self.rng.randint(0, 30)
        return {"start": start, "end": None if self.chance(0.6) else start + self.rng.randint(0, 30)}

    def style(self, everything):
        members = {"fill_color": self.colour, "stroke_color": self.colour, "stroke_width": self.float,
                   "alpha": self.alpha, "font": lambda: self.rng.choice(["sans-serif", "DejaVu Sans", "no such"]),
                   "font_size": lambda: self.rng.choice([8, 12.5, {"expr": 20}]), "font_weight": self.float,
                   "italic": self.bool}
        return {name: make() for name, make in members.items() if everything or self.chance(0.3)}

    def layout(self):
        rng = self.rng
        kind = rng.choice(["center", "row", "column", None])
        if kind is None:
            return None
        tag = kind if self.chance(0.8) else ["center", "column", "row"].index(kind)
        if kind == "center":
            return {"kind": tag} if self.chance(0.7) else [tag]
        return {"kind": tag, "gap": self.float(), "align": self.float()} if self.chance(0.7) else \
            [tag, self.float(), self.float()]

    def text_children(self, depth=0):
        children = []
        for _ in range(self.rng.randint(1, 3)):
            if depth < 2 and self.chance(0.3):
                children.append(quillspar.t_group(*self.text_children(depth + 1), **self.style(False)))
            else:
                children.append(quillspar.t_span(self.text(), **self.style(False)))
        return children

    def highlighting(self):
        if not self.chance(0.1):
            return {}
        name, extensions = self.rng.choice(LANGUAGES)
        language = self.rng.choice([name, name.upper(), *extensions])
        return {"sh_language": language, "sh_theme": self.rng.choice([None, *THEMES])}

    def scene_tree_node(self, depth=0):
        rng = self.rng
        kind = rng.choice(["rect", "ellipse", "path", "text", "stext", "image", "group"] if depth < 2 else
                          ["rect", "ellipse", "path", "stext"])
        if kind in ("rect", "ellipse"):
            node = getattr(quillspar, kind)(self.float(), self.float(), x=self.place(), y=self.place(),
                                            fill_color=self.colour(), stroke_color=self.colour(),
                                            stroke_width=self.float(), alpha=self.alpha(), z_level=self.float(),
                                            **self.span())
        elif kind == "path":
            commands = [quillspar.move(self.float(), self.float())]
            for _ in range(rng.randint(0, 4)):
                command = rng.choice(["line", "cubic", "close", "move"])
                if command == "cubic":
                    commands.append(quillspar.cubic(*(self.float() for _ in range(6))))
                elif command == "close":
                    commands.append(quillspar.close())
                else:
                    commands.append(getattr(quillspar, command)(self.float(), self.float()))
            node = quillspar.path(*commands, fill_color=self.colour(), stroke_color=self.colour(),
                                  stroke_width=self.float(), alpha=self.alpha(), z_level=self.float(),
                                  crop_start=self.float(), crop_end=self.float(), **self.span())
            self.paths.append(node)
        elif kind == "text":
            node = quillspar.text(*self.text_children(), x=self.place(), y=self.place(), z_level=self.float(),
                                  **self.highlighting(), **self.style(self.chance(0.5)), **self.span())
        elif kind == "stext":
            node = quillspar.stext(self.text(), **self.style(False), **self.highlighting())
        elif kind == "image":
            path = rng.choice([os.path.join(FIXTURES, "images", "layers.svg"),
                               os.path.join(FIXTURES, "images", "blue_20x10.png"),
                               os.path.join(FIXTURES, "images", "layers.ora"), "missing.png"])
            layers = [quillspar.layer(rng.choice(["left", "right", "nothing"]), x=self.float(), y=self.float(),
                                      width=self.place(), height=self.place(), alpha=self.alpha(),
                                      z_level=self.float(), **self.span()) for _ in range(rng.randint(0, 2))]
            node = quillspar.image(self.wrap("text", 0, lambda: path), *layers, x=self.place(), y=self.place(),
                                   width=self.place(), height=self.place(), alpha=self.alpha(),
                                   keep_aspect=self.bool(), z_level=self.float(), **self.span())
        else:
            children = [self.scene_tree_node(depth + 1) for _ in range(rng.randint(0, 3))]
            node = quillspar.group(*children, x=self.place(), y=self.place(), width=self.place(),
                                   height=self.place(), alpha=self.alpha(), rotation=self.float(),
                                   pivot_x=self.float(), pivot_y=self.float(), scale_x=self.float(),
                                   scale_y=self.float(), z_level=self.float(), clip_x=self.float(),
                                   clip_y=self.float(), clip_w=self.float(), clip_h=self.float(),
                                   layout=self.layout(), **self.span())
        if self.chance(0.1):
            node.fade_out()
        self.nodes.append(node)
        return node

    def scene(self):
        rng = self.rng
        # The scene's size in the forms of a float, kept small: the frame is rendered.
        small = lambda: rng.randint(8, 48)
        size = lambda: rng.choice([small(), {"expr": small()}, [[[0, small(), "L"], [self.frame(), small(), 0]]],
                                   {"values": [{"frame": self.frame(), "value": small(), "tr": "S"}]}])
        options = dict(width=size(), height=size(), color=self.colour(), cue_at_start=self.chance(0.5),
                       frames=rng.choice([None, rng.randint(1, 40)]),
                       cues=[self.frame() for _ in range(rng.randint(0, 2))],
                       info=rng.choice([None, {"title": self.text(2), "n": [1, 2.5, None, True]}]))
        with quillspar.Scene(rng.choice([None, "a scene", "ß"]), **options):
            for _ in range(rng.randint(1, 5)):
                self.scene_tree_node()


# Colour strings at the edges of what the program's colour parser reads.
EDGE_COLOURS = [
    "red", "RED", " \tred\n", "transparent", "rebeccapurple", "currentcolor", "red blue", "",
    "#abc", "#abcd", "#aabbcc", "#aabbccdd", "#ABCDEF", "#abcde", "#ggg", "# abc", "#abc ",
    "rgb(1 2 3)", "rgb(1, 2, 3)", "rgba(1, 2, 3, 0.5)", "rgb(1 2 3 / 50%)", "rgb(1,2,3,4,5)", "rgb(1, 2, 3,)",
    "rgb(1 2, 3)", "rgb(1 2 3 /)", "rgb(1 2 3 / 4 / 5)", "rgb(/ 1 2 3)", "rgb(none none none)", "rgb(1e1 2E-1 +.5)",
    "rgb(1. 2 3)", "rgb(. 2 3)", "rgb(1e 2 3)", "rgb(1e999 2 3)", "rgb(1e-999 2 3)", "rgb (1 2 3)", "rgb(1deg 2 3)",
    "RGB(1 2 3)", "rgb((1) 2 3)", "hsl(120deg 50% 50%)", "hsl(1turn, 50%, 50%)", "hsl(120 50 50)", "hsl(50% 1 1)",
    "hsla(0.5rad 1% 2% / 0.1)", "hwb(10 20% 30%)", "hwb(10, 20%, 30%)", "lab(50% 20 -30)", "lab(50, 20, 30)",
    "lch(50 30 120grad)", "lch(50 30deg 1)", "oklab(0.5 0.1 -0.1 / 1)", "oklch(60% 0.1 30)", "color(srgb 1 0 0)",
    "color(display-p3 1 0 0 / 0.5)", "color( xyz 0.1 0.2 0.3)", "color(srgb 1, 0, 0)", "color(lab 1 0 0)",
    "color(srgb 1 0)", "COLOR(SRGB 1 0 0)", "rgb(1 2 3))", "rgb(1 2 3", "rgb(1 2 3%x)", "rgb(1 2 3 4)",
]


class ColourParserTest(ProjectTestCase):
    def test_the_module_reads_colour_strings_as_the_program_does(self):
        from quillspar._colour import is_colour

        def program_reads(index, colour):
            document = {"scene": {"frames": 1, "fill_color": colour, "width": 4, "height": 4}, "nodes": []}
            path = self.write(f"colour{index}.json", json.dumps(document))
            process = self.server("render-png", path, self.path(f"out{index}"), "--frames", "0", "-t", "1")
            self.assertIn(process.returncode, (0, 1), process.stderr)
            return process.returncode == 0

        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            read = list(pool.map(program_reads, range(len(EDGE_COLOURS)), EDGE_COLOURS))
        for colour, program in zip(EDGE_COLOURS, read):
            with self.subTest(colour=colour):
                self.assertEqual(is_colour(colour), program)


class ValidDocumentTest(ProjectTestCase):
    DOCUMENTS = 300

    def test_random_valid_arguments_of_every_builder_give_documents_the_program_reads(self):
        rng = random.Random(20261216)
        paths, kinds = [], set()
        # Missing images and content past a fixed frame count are warned of; the documents stand.
        self.enterContext(warnings.catch_warnings())
        warnings.simplefilter("ignore")
        for index in range(self.DOCUMENTS):
            _session.reset(rng.choice([1, 24, 30]))
            if rng.random() < 0.3:
                scene = _RandomScene(rng)
                quillspar.set_default_scene(width=rng.randint(8, 48), color=scene.colour(),
                                            cue_at_start=rng.choice([None, True, False]))
            for _ in range(1 if rng.random() < 0.8 else 2):
                _RandomScene(rng).scene()
            for document in _session.current_session().documents:
                kinds.update(node["kind"] for node in document["nodes"])
            # The bytes the runner writes.
            path = self.path(f"doc{index}.json")
            with open(path, "wb") as f:
                f.write(_document_bytes(_session.current_session()))
            paths.append(path)
        _session.reset(24)
        self.assertEqual(kinds, {"group", "rect", "ellipse", "path", "move", "line", "cubic", "close", "text",
                                 "t_group", "t_span", "image", "layer"})

        def render(path):
            out = path[:-len(".json")]
            process = self.server("render-png", path, out, "--frames", "0", "--write-tree", "-t", "1")
            return path, process, os.path.exists(os.path.join(out, "frame0.json"))

        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            results = list(pool.map(render, paths))
        for path, process, wrote_tree in results:
            with self.subTest(document=os.path.basename(path)):
                with open(path, encoding="utf-8") as f:
                    text = f.read()
                self.assertEqual(process.returncode, 0, f"{process.stderr}\n{text[:4000]}")
                self.assertTrue(wrote_tree)


if __name__ == "__main__":
    unittest.main()

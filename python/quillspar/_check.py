"""Checks of builder arguments against what the animation document accepts.

Every check raises TypeError (a value of the wrong kind) or ValueError (the
right kind, a value the document refuses) with a message that names the
builder, the argument and the bad value. The runner ends the traceback of
such an error at the author's line."""

import difflib
import functools
import inspect
import math
import os
import sys
import warnings

from ._colour import ascii_lower, is_colour
from ._document_names import FUNCTIONS, KEYFRAME_MEMBERS, LAYOUT_KINDS, MAX_FRAME_PIXELS, TRANSITIONS
from ._highlight_names import LANGUAGES, THEMES
from ._node_type import Node
from ._session import QuillsparError

FLOAT, COLOUR, TEXT, BOOL = "float", "colour", "text", "bool"

U32_MAX = 0xFFFFFFFF
_FLOAT_MAX = 1.7976931348623157e308

# What each value type accepts, as the messages say it.
_ACCEPTS = {
    FLOAT: "a number or a float expression (a call {\"fn\": ...}, keyframes {\"values\": [...]} or {\"expr\": ...})",
    COLOUR: "a colour (a CSS colour string such as \"red\", \"#ff8800\" or \"rgb(255 136 0 / 50%)\", None for no "
            "colour, keyframes {\"values\": [...]} or {\"expr\": ...})",
    TEXT: "a string, keyframes {\"values\": [...]} or {\"expr\": ...}",
    BOOL: "True or False, keyframes {\"values\": [...]} or {\"expr\": ...}",
}

_FUNCTION_NAMES = tuple(FUNCTIONS)  # in index order: the document takes the index too

# How keyframes are written, as the messages show it.
_KEYFRAMES_FORM = ('{"values": [KEYFRAME, ...]}, each KEYFRAME {"frame": F, "value": V, "tr": "L"} or [F, V, "L"], '
                   'as in {"values": [[0, 0, "L"], [24, 200, "L"]]}')


def fail(error_type, where, message):
    error = error_type(f"{where} {message}" if message.startswith(("must ", "got ")) else f"{where}: {message}")
    error._quillspar_author_error = True  # the runner shows the author's frames only
    return error


def suggestion(name, names, fallback="", show=repr, fold=False):
    """"; did you mean ...?" naming the few of `names` closest to `name` (in any
    letter case with `fold`), else `fallback`."""
    if not isinstance(name, str):
        return fallback
    folded = {}
    for candidate in names:
        folded.setdefault(ascii_lower(candidate) if fold else candidate, candidate)
    wanted = ascii_lower(name) if fold else name
    close = difflib.get_close_matches(wanted, folded, 3)
    if not close:
        return fallback
    # Names much farther than the closest one are noise beside it.
    best = difflib.SequenceMatcher(None, wanted, close[0]).ratio()
    shown = [show(folded[match]) for match in close
             if difflib.SequenceMatcher(None, wanted, match).ratio() >= best - 0.1]
    return "; did you mean " + (shown[0] if len(shown) == 1 else ", ".join(shown[:-1]) + " or " + shown[-1]) + "?"


def _quoted(name):
    return f'"{name}"'


def checks_keywords(where):
    """Makes a builder answer an unknown keyword argument with the closest names
    it takes, and a call that does not fit its signature at the author's line."""

    def decorate(function):
        parameters = inspect.signature(function).parameters.values()
        names = tuple(p.name for p in parameters if p.name != "self" and p.kind in (
            inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.KEYWORD_ONLY))
        known = frozenset(names)

        @functools.wraps(function)
        def checked(*args, **kwargs):
            for name in kwargs:
                if name not in known:
                    raise fail(TypeError, where, f"got an unexpected keyword argument {name!r}"
                                                 + suggestion(name, names, f"; it takes {', '.join(names)}"))
            try:
                return function(*args, **kwargs)
            except TypeError as error:
                # Raised by the call itself (no frame of the function): the arguments do not fit.
                if error.__traceback__.tb_next is None:
                    error._quillspar_author_error = True
                raise

        return checked

    return decorate


_PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__)) + os.sep

# In the working directory when the server runs a script: the project's settings.
PROJECT_FILE = "quillspar.toml"


def shown_path(filename):
    """A script's path as the author knows it: relative to the project (the
    working directory, where the server runs the scripts) when inside it."""
    try:
        relative = os.path.relpath(os.path.abspath(filename))
    except ValueError:  # another drive
        return filename
    return filename if relative == os.pardir or relative.startswith(os.pardir + os.sep) else relative


def warn(where, message):
    """A warning at the author's line (the innermost frame outside this module);
    the run goes on. Raised in a helper (of the prologue, say), it stands at
    the line of the scene script that called the helper, and names the
    helper's line too."""
    text = f"{where}: {message}"
    frame = sys._getframe(1)
    while frame is not None and os.path.abspath(frame.f_code.co_filename).startswith(_PACKAGE_DIR):
        frame = frame.f_back
    if frame is None:
        warnings.warn(text, stacklevel=2)
        return
    # The outermost frame of the author's is the script's own code.
    outer = frame
    while outer.f_back is not None and not os.path.abspath(outer.f_back.f_code.co_filename).startswith(_PACKAGE_DIR):
        outer = outer.f_back
    if outer is not frame:
        text += f" (in {frame.f_code.co_name}() at {shown_path(frame.f_code.co_filename)}:{frame.f_lineno})"
    warnings.warn_explicit(text, UserWarning, shown_path(outer.f_code.co_filename), outer.f_lineno,
                           module=outer.f_globals.get("__name__", "<string>"),
                           registry=outer.f_globals.setdefault("__warningregistry__", {}),
                           module_globals=outer.f_globals)


def _show(value):
    text = repr(value)
    return text if len(text) <= 80 else text[:77] + "..."


def _is_int(value):
    return isinstance(value, int) and not isinstance(value, bool)


def _is_number(value):
    return _is_int(value) or isinstance(value, float)


def check_text_string(value, where):
    """A str that UTF-8 can carry (no lone surrogates)."""
    try:
        value.encode("utf-8")
    except UnicodeEncodeError:
        raise fail(ValueError, where, f"{_show(value)} holds a lone surrogate, which UTF-8 cannot carry") from None


def check_u32(value, where, what="a frame number"):
    if not _is_int(value):
        raise fail(TypeError, where, f"must be {what} (an integer from 0 to {U32_MAX}), got {_show(value)}")
    if not 0 <= value <= U32_MAX:
        raise fail(ValueError, where, f"must be {what} (an integer from 0 to {U32_MAX}), got {_show(value)}")


def check_node_id(value, where, scene):
    """A node of `scene` or a node id."""
    if isinstance(value, Node):
        if value._scene is not scene:
            raise QuillsparError(f"{where}: {value!r} belongs to another scene")
        return
    if not _is_int(value):
        raise fail(TypeError, where, f"must be a node or a node id, got {_show(value)}")
    check_u32(value, where, "a node or a node id")


def check_expr(kind, value, where, scene):
    """Checks `value` as an expression of value type `kind`; `scene` owns the nodes it may name."""
    if kind == FLOAT:
        if _is_int(value):
            if abs(value) > _FLOAT_MAX:
                raise fail(ValueError, where, f"{_show(value)} is beyond the range of a double")
            return
        if isinstance(value, float):
            if not math.isfinite(value):
                raise fail(ValueError, where,
                           f"{value!r} cannot be written in an animation document (numbers must be finite)")
            return
    elif kind == COLOUR:
        if value is None:
            return
        if isinstance(value, str):
            if not is_colour(value):
                raise fail(ValueError, where, f"{_show(value)} is not a colour; expected {_ACCEPTS[COLOUR]}")
            return
    elif kind == TEXT:
        if isinstance(value, str):
            check_text_string(value, where)
            return
    elif isinstance(value, bool):
        return
    if isinstance(value, dict):
        _check_object(kind, value, where, scene)
        return
    if isinstance(value, (list, tuple)):
        _check_array(kind, value, where, scene)
        return
    if isinstance(value, Node):
        raise fail(TypeError, where, f"must be {_ACCEPTS[kind]}, got the node {value!r} "
                                     "(a node stands only where a node id is expected)")
    raise fail(TypeError, where, f"must be {_ACCEPTS[kind]}, got {_show(value)}")


def _check_members(value, allowed, where, what):
    for key in value:
        if not isinstance(key, str):
            raise fail(TypeError, where, f"{what} has a member name that is not a string: {_show(key)}")
    unknown = [key for key in value if key not in allowed]
    if unknown:
        names = ", ".join(f'"{name}"' for name in allowed)
        raise fail(ValueError, where, f"{what} has no member \"{unknown[0]}\" (its members: {names}), "
                                      f"got {_show(value)}")


def _check_object(kind, value, where, scene):
    if kind == FLOAT and "fn" in value:
        _check_call_object(value, where, scene)
    elif "values" in value:
        _check_members(value, ("values",), where, "a keyframe object")
        check_keyframes(kind, value["values"], f"{where}: \"values\"", scene)
    elif "expr" in value:
        _check_members(value, ("expr",), where, "an inherited value")
        check_expr(kind, value["expr"], f"{where}: \"expr\"", scene)
    else:
        forms = '"fn" (a float function), "values" (keyframes) or "expr" (an inherited value)' if kind == FLOAT \
            else '"values" (keyframes) or "expr" (an inherited value)'
        raise fail(ValueError, where, f"an expression object needs {forms}, got {_show(value)}")


def _choice(value, names, what, where, listing):
    """One of `names`, given by name or by its index (the document reads either)."""
    if _is_int(value) and 0 <= value < len(names):
        return names[value]
    if isinstance(value, str) and value in names:
        return value
    error_type = ValueError if isinstance(value, (str, int)) and not isinstance(value, bool) else TypeError
    raise fail(error_type, where, f"{_show(value)} is no {what}{suggestion(value, names, show=_quoted)} ({listing})")


def _function_name(fn, where):
    names = ", ".join(f'"{name}"' for name in _FUNCTION_NAMES)
    return _choice(fn, _FUNCTION_NAMES, "float function", where,
                   f"the functions: {names}, or their index 0 to {len(_FUNCTION_NAMES) - 1}")


def _check_parameter(kind, value, where, scene):
    if kind == "id":
        check_node_id(value, where, scene)
    else:
        check_expr(kind, value, where, scene)


def _check_call_object(value, where, scene):
    name = _function_name(value["fn"], f"{where}: \"fn\"")
    parameters = FUNCTIONS[name]
    _check_members(value, ("fn",) + tuple(p for p, _ in parameters), where, f'a "{name}" call')
    for parameter, kind in parameters:
        if parameter not in value:
            needed = " and ".join(f'"{p}"' for p, _ in parameters)
            raise fail(ValueError, where, f'a "{name}" call needs {needed}; "{parameter}" is missing in '
                                          f"{_show(value)}")
        _check_parameter(kind, value[parameter], f'{where}: "{parameter}"', scene)


def _check_array(kind, value, where, scene):
    if not value:
        raise fail(ValueError, where, f"must be {_ACCEPTS[kind]}, got an empty list")
    first = value[0]
    if isinstance(first, (list, tuple)):
        if len(value) != 1:
            raise fail(ValueError, where, f"keyframes are written {_KEYFRAMES_FORM}, got {_show(value)}")
        check_keyframes(kind, first, where, scene)
        return
    if kind == FLOAT and (isinstance(first, str) or _is_int(first)):
        name = _function_name(first, f"{where}: function")
        parameters = FUNCTIONS[name]
        if len(value) != len(parameters) + 1:
            names = ", ".join(p for p, _ in parameters)
            raise fail(ValueError, where, f'a "{name}" call in the array form is ["{name}", {names}], '
                                          f"got {_show(value)}")
        for (parameter, parameter_kind), item in zip(parameters, value[1:]):
            _check_parameter(parameter_kind, item, f'{where}: "{parameter}"', scene)
        return
    raise fail(TypeError, where, f"must be {_ACCEPTS[kind]}, got {_show(value)}")


def _transition(tr, where):
    """The transition "S" or "L" of a keyframe's "tr", or None when it has none."""
    if tr is None:
        return None
    if isinstance(tr, str) and tr in TRANSITIONS:
        return tr
    if _is_int(tr) and tr in (0, 1):
        return TRANSITIONS[tr]
    if isinstance(tr, dict) and len(tr) == 1:
        [(name, inner)] = tr.items()
        if name in TRANSITIONS and inner is None:
            return name
    raise fail(ValueError if isinstance(tr, str) else TypeError, where,
               f'{_show(tr)} is no transition; "tr" is "L" (linear: the value moves evenly from the previous '
               'keyframe\'s to this one) or "S" (step: the previous value holds until this frame)')


def check_keyframes(kind, keyframes, where, scene):
    """A list of keyframes, each {"frame": F, "value": V, "tr": "L" | "S"} (or [F, V, TR]), or
    {"frame": F, "op": "hold"}."""
    if not isinstance(keyframes, (list, tuple)):
        raise fail(TypeError, where, f"keyframes must be a list, got {_show(keyframes)}")
    if not keyframes:
        raise fail(ValueError, where, "a keyframe list needs at least one keyframe, got an empty list")
    entries = []
    for index, keyframe in enumerate(keyframes):
        at = f"{where}: keyframe {index}"
        if isinstance(keyframe, dict):
            _check_members(keyframe, KEYFRAME_MEMBERS, at, "a keyframe")
            if "frame" not in keyframe:
                raise fail(ValueError, at, f'a keyframe needs "frame", got {_show(keyframe)}')
            members = [keyframe.get(name) for name in KEYFRAME_MEMBERS]
        elif isinstance(keyframe, (list, tuple)):
            if not 1 <= len(keyframe) <= 4:
                raise fail(ValueError, at, f"a keyframe given as a list is [F, V, TR] (or [F, None, None, \"hold\"]), "
                                           f"got {_show(keyframe)}")
            members = list(keyframe) + [None] * (4 - len(keyframe))
        else:
            raise fail(TypeError, at, 'a keyframe must be {"frame": F, "value": V, "tr": "L" or "S"} or '
                                      f"[F, V, TR], got {_show(keyframe)}")
        frame, value, tr, op = members
        check_u32(frame, f"{at} frame")
        if value is not None:
            check_expr(kind, value, f"{at} value", scene)
        tr = _transition(tr, f"{at} tr")
        if op is not None and op != "hold":
            raise fail(ValueError, f"{at} op", f'the only "op" is "hold" (keep the previous value up to this '
                                               f"frame), got {_show(op)}")
        hold = op == "hold"
        if not hold and value is None:
            hint = ' (a keyframe of no colour is {"expr": None})' if kind == COLOUR else ""
            raise fail(ValueError, at, f'a keyframe needs a "value"{hint}, got {_show(keyframe)}')
        if not hold and tr is None:
            raise fail(ValueError, at, 'a keyframe needs a "tr": "L" (linear: the value moves evenly from the '
                                       'previous keyframe\'s to this one) or "S" (step: the previous value holds '
                                       f"until this frame), got {_show(keyframe)}")
        entries.append((frame, hold))
    # The document keeps the last of equal frames; the earliest frame must give a value.
    first_frame = min(frame for frame, _ in entries)
    if [hold for frame, hold in entries if frame == first_frame][-1]:
        raise fail(ValueError, where, f"the earliest keyframe (frame {first_frame}) is a hold, which has no "
                                      "earlier value to keep")


def keyframe_frames(value):
    """Every frame named by a keyframe list anywhere in an expression (checked before)."""
    if isinstance(value, dict):
        if isinstance(value.get("values"), (list, tuple)):
            yield from _frames_of(value["values"])
        for item in value.values():
            if item is not value.get("values"):
                yield from keyframe_frames(item)
    elif isinstance(value, (list, tuple)):
        if len(value) == 1 and isinstance(value[0], (list, tuple)):
            yield from _frames_of(value[0])
        else:
            for item in value:
                yield from keyframe_frames(item)


def _frames_of(keyframes):
    for keyframe in keyframes:
        if isinstance(keyframe, dict):
            yield keyframe["frame"]
            yield from keyframe_frames(keyframe.get("value"))
        else:
            yield keyframe[0]
            if len(keyframe) > 1:
                yield from keyframe_frames(keyframe[1])


def check_layout(value, where, scene):
    """None (centre), {"kind": "center"}, {"kind": "column" | "row", "gap": G, "align": A} or the
    array forms ["center"], ["column" | "row", G, A]."""
    if value is None:
        return
    kinds = ", ".join(f'"{k}"' for k in LAYOUT_KINDS)
    if isinstance(value, dict):
        if "kind" not in value:
            raise fail(ValueError, where, f'a layout needs "kind" ({kinds}), got {_show(value)}')
        kind = _layout_kind(value["kind"], f'{where}: "kind"')
        members = ("kind",) if kind == "center" else ("kind", "gap", "align")
        _check_members(value, members, where, f'a "{kind}" layout')
        for member in members[1:]:
            if member not in value:
                raise fail(ValueError, where, f'a "{kind}" layout needs "gap" and "align" (numbers); "{member}" '
                                              f"is missing in {_show(value)}")
            check_expr(FLOAT, value[member], f'{where}: "{member}"', scene)
        return
    if isinstance(value, (list, tuple)):
        if not value:
            raise fail(ValueError, where, f'a layout needs its kind ({kinds}), got an empty list')
        kind = _layout_kind(value[0], f"{where}: kind")
        size = 1 if kind == "center" else 3
        if len(value) != size:
            form = '["center"]' if kind == "center" else f'["{kind}", gap, align]'
            raise fail(ValueError, where, f"a {kind} layout in the array form is {form}, got {_show(value)}")
        for member, item in zip(("gap", "align"), value[1:]):
            check_expr(FLOAT, item, f'{where}: "{member}"', scene)
        return
    raise fail(TypeError, where, f'must be a layout ({{"kind": "center"}}, {{"kind": "row", "gap": G, "align": '
                                 f'A}} or {{"kind": "column", ...}}), got {_show(value)}')


def _layout_kind(kind, where):
    kinds = ", ".join(f'"{k}"' for k in LAYOUT_KINDS)
    return _choice(kind, LAYOUT_KINDS, "layout kind", where, f"the kinds: {kinds}")


def check_json(value, where, scene):
    """Free data (a scene's info): anything JSON can write; nodes stand for their ids."""
    if value is None or isinstance(value, (bool, int)):
        if _is_int(value) and abs(value) > _FLOAT_MAX:
            raise fail(ValueError, where, f"{_show(value)} is beyond the range of a double")
        return
    if isinstance(value, float):
        check_expr(FLOAT, value, where, scene)
    elif isinstance(value, str):
        check_text_string(value, where)
    elif isinstance(value, Node):
        check_node_id(value, where, scene)
    elif isinstance(value, (list, tuple)):
        for item in value:
            check_json(item, where, scene)
    elif isinstance(value, dict):
        for key, item in value.items():
            if not isinstance(key, str):
                raise fail(TypeError, where, f"object keys must be strings, got {_show(key)}")
            check_text_string(key, where)
            check_json(item, where, scene)
    else:
        raise fail(TypeError, where, f"a {type(value).__name__} cannot be written in an animation document")


def is_language(name):
    """Whether the highlighter has a syntax with this file extension or name, in any ASCII letter case."""
    wanted = ascii_lower(name)
    return any(ascii_lower(syntax) == wanted or any(ascii_lower(e) == wanted for e in extensions)
               for syntax, extensions in LANGUAGES)


def is_theme(name):
    """Whether the highlighter has a theme of exactly this name."""
    return name in THEMES


def check_highlighting(member, value, where):
    """sh_language (a language name or file extension, in any letter case) or sh_theme
    (a theme name as written), or None."""
    if value is None:
        return
    if not isinstance(value, str):
        raise fail(TypeError, where, f"must be a string or None, got {_show(value)}")
    if member == "sh_language":
        if is_language(value):
            return
        what, names = "language", [name for syntax, extensions in LANGUAGES for name in (syntax, *extensions)]
    else:
        if is_theme(value):
            return
        what, names = "theme", THEMES
    raise fail(ValueError, where, f"{_show(value)} is no highlighting {what}{suggestion(value, names, fold=True)} "
                                  "(help(quillspar) lists them)")


def check_alpha(value, where):
    """A constant alpha is an opacity from 0 to 1."""
    if _is_number(value) and not 0 <= value <= 1:
        raise fail(ValueError, where, f"{_show(value)} is outside 0 to 1 (0 transparent, 1 opaque)")


def check_scene_size(width, height, where):
    """Constant sides of a frame the renderer can make: above 0, and together
    within its pixel cap (each side rounded, at least 1 pixel)."""
    pixels = 1
    for name, value in (("width", width), ("height", height)):
        if _is_number(value):
            if not value > 0:
                raise fail(ValueError, f"{where}: {name}", f"{_show(value)} cannot be rendered; a scene's {name} "
                                                           "must be above 0")
            pixels *= max(math.floor(value + 0.5), 1)
    if _is_number(width) and _is_number(height) and pixels > MAX_FRAME_PIXELS:
        raise fail(ValueError, f"{where}: width and height",
                   f"{_show(width)} x {_show(height)} is {pixels} pixels, more than the {MAX_FRAME_PIXELS} (2^28) "
                   "pixels a frame can have")


def frames_text(frames):
    return "no frames" if frames == 0 else f"frames 0 to {frames - 1}"


def warn_past_frames(value, frames, where):
    """Warns when a keyframe anywhere in `value` lies past a fixed frame count."""
    last = max(keyframe_frames(value), default=None)
    if last is not None and last >= frames:
        warn(where, f"a keyframe at frame {last} is past the end of the scene ({frames_text(frames)}) and is "
                    "never reached")


# The document reader takes at most 127 nested lists and objects; a scene
# document puts attribute values at the fourth level (fifth in the array
# form), so values keep well inside it.
MAX_NESTING = 100


def check_nesting(value, where):
    depths, open_now = {}, set()

    def depth(v):
        if not isinstance(v, (dict, list, tuple)):
            return 0
        key = id(v)
        if key in depths:
            return depths[key]
        if key in open_now:
            raise fail(ValueError, where, "holds a list or object that contains itself")
        if len(open_now) >= MAX_NESTING:
            raise fail(ValueError, where, f"nests lists and objects more than {MAX_NESTING} levels deep, "
                                          "more than an animation document takes")
        open_now.add(key)
        depths[key] = 1 + max((depth(item) for item in (v.values() if isinstance(v, dict) else v)), default=0)
        open_now.discard(key)
        return depths[key]

    depth(value)

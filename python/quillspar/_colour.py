"""Which strings the program reads as colours: the CSS colour values it
accepts (named colours, hexadecimal and functional notations), with the
same rules as its colour parser, so that a colour the module lets through is
never refused when the document is read."""

_NAMED = frozenset("""
aliceblue antiquewhite aqua aquamarine azure beige bisque black blanchedalmond blue blueviolet brown
burlywood cadetblue chartreuse chocolate coral cornflowerblue cornsilk crimson cyan darkblue darkcyan
darkgoldenrod darkgray darkgreen darkgrey darkkhaki darkmagenta darkolivegreen darkorange darkorchid darkred
darksalmon darkseagreen darkslateblue darkslategray darkslategrey darkturquoise darkviolet deeppink
deepskyblue dimgray dimgrey dodgerblue firebrick floralwhite forestgreen fuchsia gainsboro ghostwhite gold
goldenrod gray green greenyellow grey honeydew hotpink indianred indigo ivory khaki lavender lavenderblush
lawngreen lemonchiffon lightblue lightcoral lightcyan lightgoldenrodyellow lightgray lightgreen lightgrey
lightpink lightsalmon lightseagreen lightskyblue lightslategray lightslategrey lightsteelblue lightyellow lime
limegreen linen magenta maroon mediumaquamarine mediumblue mediumorchid mediumpurple mediumseagreen
mediumslateblue mediumspringgreen mediumturquoise mediumvioletred midnightblue mintcream mistyrose moccasin
navajowhite navy oldlace olive olivedrab orange orangered orchid palegoldenrod palegreen paleturquoise
palevioletred papayawhip peachpuff peru pink plum powderblue purple rebeccapurple red rosybrown royalblue
saddlebrown salmon sandybrown seagreen seashell sienna silver skyblue slateblue slategray slategrey snow
springgreen steelblue tan teal thistle tomato turquoise violet wheat white whitesmoke yellow yellowgreen
transparent
""".split())

# Colour spaces of color(SPACE c1 c2 c3 [/ alpha]).
COLOUR_SPACES = ("srgb", "srgb-linear", "display-p3", "a98-rgb", "prophoto-rgb", "rec2020", "xyz", "xyz-d50",
                 "xyz-d65")

_SPACE = " \t\n\r\f"
_DIGITS = "0123456789"
_HEX = frozenset("0123456789abcdefABCDEF")
_UNITS = {"": "number", "%": "percent", "deg": "angle", "rad": "angle", "grad": "angle", "turn": "angle"}


def ascii_lower(text):
    return "".join(chr(ord(c) + 32) if "A" <= c <= "Z" else c for c in text)


def _component(token):
    """The kind of one function argument ("number", "percent", "angle", "none") or None."""
    if ascii_lower(token) == "none":
        return "none"
    i, n = 0, len(token)
    if i < n and token[i] in "+-":
        i += 1
    start, digits = i, 0
    while i < n and token[i] in _DIGITS:
        i, digits = i + 1, digits + 1
    if i < n and token[i] == ".":
        i += 1
        while i < n and token[i] in _DIGITS:
            i, digits = i + 1, digits + 1
    if digits == 0:
        return None
    if i < n and token[i] in "eE":
        j = i + 1
        if j < n and token[j] in "+-":
            j += 1
        if j < n and token[j] in _DIGITS:
            i = j
            while i < n and token[i] in _DIGITS:
                i += 1
    mantissa = token[start:i].split("e")[0].split("E")[0]
    try:
        value = float("0" + token[start:i])
    except ValueError:
        return None
    # Out of a double's range either way (the parser refuses both).
    if value == float("inf") or (value == 0 and any(c in "123456789" for c in mantissa)):
        return None
    unit = token[i:]
    return _UNITS.get(unit if unit == "%" else ascii_lower(unit))


def _arguments(body):
    """(components, alpha or None, legacy) of a function's argument list, or None."""
    has_comma = "," in body
    items, alpha, after_slash, expect_item = [], None, False, True
    i, n = 0, len(body)
    while True:
        while i < n and body[i] in _SPACE:
            i += 1
        if i >= n:
            break
        c = body[i]
        if c == ",":
            if not has_comma or expect_item:
                return None
            expect_item, i = True, i + 1
            continue
        if c == "/":
            if has_comma or after_slash or not items:
                return None
            after_slash, i = True, i + 1
            continue
        start = i
        while i < n and body[i] not in _SPACE and body[i] not in ",/":
            i += 1
        component = _component(body[start:i])
        if component is None or (has_comma and not expect_item):
            return None
        expect_item = False
        if after_slash:
            if alpha is not None:
                return None
            alpha = component
        else:
            items.append(component)
    if (has_comma and expect_item) or (after_slash and alpha is None):
        return None
    if has_comma and len(items) == 4:
        alpha = items.pop()
    if len(items) != 3:
        return None
    return items, alpha, has_comma


_NUMBER_OR_PERCENT = frozenset({"number", "percent", "none"})
_HUE = frozenset({"number", "angle", "none"})


def _function(text):
    open_at = text.find("(")
    if open_at < 0:
        return False
    name, body = ascii_lower(text[:open_at]), text[open_at + 1:-1]
    if "(" in body or ")" in body:
        return False
    if name == "color":
        body = body.lstrip(_SPACE)
        end = 0
        while end < len(body) and body[end] not in _SPACE:
            end += 1
        parsed = _arguments(body[end:])
        if parsed is None or parsed[2] or ascii_lower(body[:end]) not in COLOUR_SPACES:
            return False
        items, alpha, _ = parsed
        return all(c in _NUMBER_OR_PERCENT for c in items) and (alpha is None or alpha in _NUMBER_OR_PERCENT)
    parsed = _arguments(body)
    if parsed is None:
        return False
    items, alpha, legacy = parsed
    if alpha is not None and alpha not in _NUMBER_OR_PERCENT:
        return False
    if name in ("rgb", "rgba"):
        return all(c in _NUMBER_OR_PERCENT for c in items)
    if name in ("hsl", "hsla") or (name == "hwb" and not legacy):
        return items[0] in _HUE and items[1] in _NUMBER_OR_PERCENT and items[2] in _NUMBER_OR_PERCENT
    if legacy:
        return False
    if name in ("lab", "oklab"):
        return all(c in _NUMBER_OR_PERCENT for c in items)
    if name in ("lch", "oklch"):
        return items[0] in _NUMBER_OR_PERCENT and items[1] in _NUMBER_OR_PERCENT and items[2] in _HUE
    return False


def is_colour(text):
    """Whether the program reads `text` as a colour."""
    text = text.strip(_SPACE)
    if not text:
        return False
    if text[0] == "#":
        return len(text) - 1 in (3, 4, 6, 8) and all(c in _HEX for c in text[1:])
    if text[-1] == ")":
        return _function(text)
    return ascii_lower(text) in _NAMED

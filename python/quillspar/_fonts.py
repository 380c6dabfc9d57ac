"""The font families a text may name, as the server that runs the script has
them loaded: a family no loaded font has is drawn in a fallback font, which
the author rarely means."""

import os

from . import _check

# Set by the server for the scripts it runs: the family names of every font
# it has loaded (the system's and quillspar.toml's font_directories), one a
# line. Without it (a script run by hand) the fonts are not known here.
FAMILIES_VARIABLE = "QUILLSPAR_FONT_FAMILIES"

# CSS generic names (the server maps the ui- ones to these) and the aliases
# that fontconfig itself defines: always some font.
_GENERIC = frozenset(("serif", "sans-serif", "monospace", "cursive", "fantasy", "system-ui", "emoji", "math",
                      "fangsong", "ui-serif", "ui-sans-serif", "ui-monospace", "ui-rounded", "sans", "mono"))

_loaded = None  # (names as given, their folded forms), read once


def _folded(name):
    # As fontconfig compares family names: blanks and letter case aside.
    return name.replace(" ", "").casefold()


def _loaded_families():
    global _loaded
    if _loaded is None:
        text = os.environ.get(FAMILIES_VARIABLE)
        names = tuple(line for line in text.split("\n") if line) if text else ()
        _loaded = (names, frozenset(_folded(name) for name in names)) if text is not None else ((), None)
    return _loaded


def family_list(css):
    """The families of a CSS font-family list, as the server reads it: quoted
    names as written, unquoted ones with their blanks collapsed."""
    families, i = [], 0
    while i < len(css):
        while i < len(css) and css[i].isspace():
            i += 1
        if i >= len(css):
            break
        if css[i] in "\"'":
            quote, i, name = css[i], i + 1, ""
            while i < len(css) and css[i] != quote:
                if css[i] == "\\" and i + 1 < len(css):
                    i += 1
                name += css[i]
                i += 1
            end = css.find(",", i)
            i = len(css) if end < 0 else end
        else:
            end = css.find(",", i)
            end = len(css) if end < 0 else end
            name = " ".join(css[i:end].split())
            i = end
        if name:
            families.append(name)
        i += 1  # the comma
    return families


def check_families(css, where):
    """Warns at the author's line when no family of `css` is a loaded font."""
    names, folded = _loaded_families()
    if folded is None or not isinstance(css, str):
        return
    families = family_list(css)
    if not families or any(f.lower() in _GENERIC or _folded(f) in folded for f in families):
        return
    shown = ", ".join(repr(f) for f in families)
    which = f"the family {shown}" if len(families) == 1 else f"any of the families {shown}"
    hint = _check.suggestion(families[0], names, fallback="; font_directories in quillspar.toml loads the fonts "
                                                           "of a folder", fold=True)
    _check.warn(where, f"no loaded font has {which}, so the text is drawn in a fallback font{hint}")

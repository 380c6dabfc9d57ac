"""python3 -m quillspar [--prologue PROLOGUE] SCRIPT OUTPUT FPS"""

import argparse
import builtins
import json
import os
import sys
import traceback

from . import _session
from ._check import PROJECT_FILE, shown_path


def _fps(text):
    if not (text.isascii() and text.isdigit()):
        raise argparse.ArgumentTypeError(f"FPS must be a non-negative whole number, got {text!r}")
    return int(text)


def _parse_arguments(argv):
    parser = argparse.ArgumentParser(
        prog="python3 -m quillspar",
        description="Runs a scene script (after the prologue, in one namespace that already holds "
                    "`from quillspar import *`) and writes its animation document to OUTPUT.")
    parser.add_argument("--prologue", metavar="PROLOGUE", help="a script run before SCRIPT")
    parser.add_argument("script", metavar="SCRIPT", help="the scene script")
    parser.add_argument("output", metavar="OUTPUT", help="where the animation document (JSON) is written")
    parser.add_argument("fps", metavar="FPS", type=_fps, help="frames per second of the project")
    return parser.parse_args(argv)


class _RunError(Exception):
    """A failure of the run itself, reported as one line without a traceback."""


def _run_file(path, namespace, what=""):
    # Tracebacks and warnings name the file as the author knows it: the
    # server gives the prologue as an absolute path inside the project.
    shown = shown_path(path)
    try:
        with open(path, "rb") as source_file:
            source = source_file.read()
    except OSError as error:
        named = f" ({what} that {PROJECT_FILE} names)" if what and os.path.isfile(PROJECT_FILE) else ""
        raise _RunError(f"cannot read {shown}{named}: {error.strerror or error}") from None
    namespace["__file__"] = path
    exec(compile(source, shown, "exec"), namespace)


def _document_bytes(session):
    if session.raw_text is not None:
        raw = session.raw_text
        return raw if isinstance(raw, bytes) else raw.encode("utf-8", "surrogateescape")
    if not session.documents:
        raise _RunError("the script made no scene: put its nodes inside a `with Scene():` block")
    document = session.documents[0] if len(session.documents) == 1 else session.documents
    return json.dumps(document, ensure_ascii=False, separators=(",", ":"), allow_nan=False).encode("utf-8")


_PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__)) + os.sep


def _print_traceback(error):
    # The runner's own frames tell the author nothing: start at their code.
    tb = error.__traceback__
    while tb is not None and tb.tb_frame.f_code.co_filename == __file__:
        tb = tb.tb_next
    if not isinstance(error, _session.QuillsparError) and not getattr(error, "_quillspar_author_error", False):
        traceback.print_exception(type(error), error, tb)
        return
    # A misuse of the module or a wrong argument of a builder: the author's
    # frames end where the module was called.
    frames = [frame for frame in traceback.extract_tb(tb)
              if not os.path.abspath(frame.filename).startswith(_PACKAGE_DIR)]
    lines = ["Traceback (most recent call last):\n"] if frames else []
    lines += traceback.format_list(frames) + traceback.format_exception_only(type(error), error)
    sys.stderr.write("".join(lines))


def _write_output(path, data):
    try:
        with open(path, "wb") as output:
            output.write(data)
    except OSError as error:
        try:
            os.remove(path)
        except OSError:
            pass
        raise _RunError(f"cannot write {path}: {error.strerror or error}") from None


def main(argv=None):
    arguments = _parse_arguments(sys.argv[1:] if argv is None else argv)
    _session.reset(arguments.fps)
    namespace = {"__name__": "__main__", "__builtins__": builtins}
    try:
        exec("from quillspar import *", namespace)
        if arguments.prologue is not None:
            _run_file(arguments.prologue, namespace, "the prologue")
        _run_file(arguments.script, namespace)
        data = _document_bytes(_session.current_session())
        _write_output(arguments.output, data)
    except _RunError as error:
        print(f"quillspar: {error}", file=sys.stderr)
        return 1
    except (Exception, KeyboardInterrupt) as error:
        _print_traceback(error)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

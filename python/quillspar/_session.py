"""The state of one run: the scene defaults, the finished scenes, the open scene."""


class QuillsparError(Exception):
    """A misuse of the module by a scene script."""

    __module__ = "quillspar"


class Session:
    def __init__(self, fps=24):
        self.fps = fps
        self.defaults = {"width": 1920, "height": 1080, "color": "white", "cue_at_start": False}
        self.documents = []  # finished scene documents, in the order their blocks ended
        self.open_scene = None
        self.raw_text = None  # set by raw_output(): written to OUTPUT in place of the documents


session = Session()


def reset(fps):
    """Starts a new run (the runner calls it once; tests call it between cases)."""
    global session
    session = Session(fps)


def current_session():
    return session


def current_scene():
    scene = session.open_scene
    if scene is None:
        raise QuillsparError("nodes can only be made inside a `with Scene():` block")
    return scene

#!/bin/sh
# One scenario of the player window, run inside xvfb-run by window_test.cpp:
#   play_smoke.sh SCENARIO SERVER PACKAGE TMPDIR [POINT]  (POINT: the pixel sampled, X+Y)
# Prints "name=value" lines that the test checks.
set -u
SCENARIO=$1 SERVER=$2 PACKAGE=$3 POINT=${5:-960+540}
TMPDIR=$4
export TMPDIR

# The colour of the sampled pixel, as #RRGGBB.
centre() { import -window root -crop "1x1+${POINT:-960+540}" -depth 8 txt:- | sed -n 's/.*\(#[0-9A-F]\{6\}\).*/\1/p' | head -1; }
# Keys go to the window with focus set on it (no window manager runs here).
press() { xdotool windowfocus --sync "$WID" key "$1"; }
# Asks the window to close, as a window manager does for the close button.
close_window() {
    python3 - "$WID" <<'PY'
import ctypes, sys
x = ctypes.CDLL("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
d = x.XOpenDisplay(None)
class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]
class Event(ctypes.Union):
    _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]
e = Event()
e.xclient.type = 33  # ClientMessage
e.xclient.window = int(sys.argv[1])
e.xclient.message_type = x.XInternAtom(d, b"WM_PROTOCOLS", 0)
e.xclient.format = 32
e.xclient.data[0] = x.XInternAtom(d, b"WM_DELETE_WINDOW", 0)
x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
x.XSendEvent(d, int(sys.argv[1]), 0, 0, ctypes.addressof(e))
x.XFlush.argtypes = [ctypes.c_void_p]
x.XFlush(d)
PY
}
# Waits for the player to end, at most 20 s: a key lost under load must fail
# the test, not hang it with a player and an X server left behind.
finish() {
    n=0
    while kill -0 "$PID" 2>/dev/null && [ "$n" -lt 200 ]; do
        sleep 0.1
        n=$((n + 1))
    done
    if kill -0 "$PID" 2>/dev/null; then
        kill -KILL "$PID"
        wait "$PID"
        echo "status=still running after 20 s"
    else
        wait "$PID"
        echo "status=$?"
    fi
    echo "left=$(ls "$TMPDIR" | grep -c quillspar-player-)"
}

# Started as from a console: a background job of a script would ignore SIGINT.
python3 -c 'import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_DFL); os.execv(sys.argv[1], sys.argv[1:])' \
    "$SERVER" play "$PACKAGE" > "$TMPDIR/stdout.txt" 2> "$TMPDIR/stderr.txt" &
PID=$!
WID=$(timeout 20 xdotool search --sync --name "^QuillSpar Player$" | head -1)
sleep 0.5
echo "geometry=$(xdotool getwindowgeometry "$WID" | sed -n 's/.*Geometry: //p')"
echo "unpacked=$(ls "$TMPDIR" | grep -c quillspar-player-)"
echo "first=$(centre)"

case "$SCENARIO" in
cue)
    press Right
    sleep 2
    echo "at_cue=$(centre)"
    sleep 0.5
    echo "still_at_cue=$(centre)"
    press Left
    sleep 2
    echo "back=$(centre)"
    press Escape
    ;;
fullscreen)
    press F5
    sleep 0.3
    press F5
    sleep 0.3
    press Escape
    sleep 0.5
    echo "after_first_escape=$(kill -0 "$PID" 2>/dev/null && echo running || echo ended)"
    press Escape
    ;;
close)
    close_window
    ;;
interrupt)
    kill -INT "$PID"
    ;;
esac
finish

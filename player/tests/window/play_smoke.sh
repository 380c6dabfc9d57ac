#!/bin/sh
# One scenario of the player window, run inside xvfb-run by window_test.cpp:
#   play_smoke.sh SCENARIO SERVER PACKAGE TMPDIR POINT FIRST [CUE]
# POINT is the pixel sampled, X+Y inside the window; FIRST is its colour at
# frame 0 and CUE at the first cue stop ("fullscreen": after one step), as
# #RRGGBB. A sample that a step should change is polled until it shows the
# awaited colour or a deadline passes, so a busy machine only slows it down.
# Prints "name=value" lines that the test checks.
set -u
SCENARIO=$1 SERVER=$2 PACKAGE=$3 POINT=$5 FIRST=$6 CUE=${7:-}
TMPDIR=$4
export TMPDIR
DEADLINE=30  # seconds for each awaited change

# The colour of the sampled pixel, as #RRGGBB.
# A grab can stall while the window changes state: each try is bounded, and
# the polling below tries again.
sample() {
    timeout 5 import -window "$WID" -crop "1x1+$POINT" -depth 8 txt:- 2>/dev/null |
        sed -n 's/.*\(#[0-9A-F]\{6\}\).*/\1/p' | head -1
}
# Polls until "$@" succeeds or the deadline passes; fails in the second case.
await() {
    end=$(($(date +%s) + DEADLINE))
    until "$@"; do
        [ "$(date +%s)" -ge "$end" ] && return 1
        sleep 0.1
    done
}
shows() { last=$(sample); [ "$last" = "$1" ]; }
# Waits for the pixel to show $1 and prints what it showed last.
await_colour() {
    await shows "$1"
    echo "$last"
}
geometry() { xdotool getwindowgeometry "$WID" | sed -n 's/.*Geometry: //p'; }
# Keys go to the window with focus set on it (no window manager runs here).
press() { timeout 10 xdotool windowfocus --sync "$WID" key "$1"; }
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
# Claims to be a window manager (EWMH's _NET_SUPPORTING_WM_CHECK on the root
# and on a window of its own) and then grants nothing, until killed.
idle_window_manager() {
    python3 - <<'PY' &
import ctypes, signal, time
x = ctypes.CDLL("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XDefaultRootWindow.restype = ctypes.c_ulong
x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x.XCreateSimpleWindow.restype = ctypes.c_ulong
x.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_int] * 2 + [ctypes.c_uint] * 3 + [ctypes.c_ulong] * 2
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                              ctypes.c_void_p, ctypes.c_int]
x.XFlush.argtypes = [ctypes.c_void_p]
d = x.XOpenDisplay(None)
root = x.XDefaultRootWindow(d)
check = x.XCreateSimpleWindow(d, root, 0, 0, 1, 1, 0, 0, 0)
atom = x.XInternAtom(d, b"_NET_SUPPORTING_WM_CHECK", 0)
value = ctypes.c_ulong(check)
for w in (root, check):
    x.XChangeProperty(d, w, atom, 33, 32, 0, ctypes.byref(value), 1)  # XA_WINDOW, PropModeReplace
x.XFlush(d)
signal.signal(signal.SIGTERM, lambda *_: exit(0))
while True:
    time.sleep(1)
PY
    WM_PID=$!
    await sh -c "xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'"
}
running() { kill -0 "$PID" 2>/dev/null; }
ended() { ! running; }
# Waits for the player to end: a key lost under load must fail the test, not
# hang it with a player and an X server left behind.
finish() {
    if await ended; then
        wait "$PID"
        echo "status=$?"
    else
        kill -KILL "$PID"
        wait "$PID"
        echo "status=still running after $DEADLINE s"
    fi
    echo "left=$(ls "$TMPDIR" | grep -c quillspar-player-)"
}

[ "$SCENARIO" = refused ] && idle_window_manager
# The trace scenario reads the player's trace of its steps.
if [ "$SCENARIO" = trace ]; then
    QUILLSPAR_LOG=player=trace NO_COLOR=1
    export QUILLSPAR_LOG NO_COLOR
fi
# Started as from a console: a background job of a script would ignore SIGINT.
python3 -c 'import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_DFL); os.execv(sys.argv[1], sys.argv[1:])' \
    "$SERVER" play "$PACKAGE" > "$TMPDIR/stdout.txt" 2> "$TMPDIR/stderr.txt" &
PID=$!
WID=$(timeout "$DEADLINE" xdotool search --sync --name "^QuillSpar Player$" | head -1)
if [ -z "$WID" ]; then
    echo "window=none within $DEADLINE s"
    finish
    exit
fi
echo "unpacked=$(ls "$TMPDIR" | grep -c quillspar-player-)"
echo "first=$(await_colour "$FIRST")"
echo "geometry=$(geometry)"

case "$SCENARIO" in
cue)
    press Right
    echo "at_cue=$(await_colour "$CUE")"
    # Paused there: nothing may change while it waits.
    sleep 0.5
    echo "still_at_cue=$(sample)"
    press Left
    echo "back=$(await_colour "$FIRST")"
    press Escape
    ;;
trace)
    # Paused a while first: the steps after the key are timed from the key.
    sleep 1.5
    press Right
    echo "at_cue=$(await_colour "$CUE")"
    press Escape
    ;;
fullscreen)
    # A step after the keys shows when they have been handled, in order.
    press F5
    press F5
    press Escape
    press Right
    echo "stepped=$(await_colour "$CUE")"
    echo "after_first_escape=$(running && echo running || echo ended)"
    press Escape
    ;;
cover)
    # No window manager here: the window covers the screen by itself, and
    # the frame is drawn at the size the window has. FIRST is the colour of
    # the frame's top-left quarter, CUE of its bottom-right one.
    echo "window_manager=$(xprop -root _NET_SUPPORTING_WM_CHECK 2>&1 | grep -q 'not found' && echo none || echo some)"
    press F5
    await sh -c "xdotool getwindowgeometry $WID | grep -q 'Geometry: 1920x1080'"
    echo "full_geometry=$(geometry)"
    POINT=1440+810
    echo "full_corner=$(await_colour "$CUE")"
    POINT=480+270
    echo "full_top_left=$(sample)"
    press Escape
    await sh -c "xdotool getwindowgeometry $WID | grep -q 'Geometry: 960x540'"
    echo "windowed_geometry=$(geometry)"
    POINT=720+405
    echo "windowed_corner=$(await_colour "$CUE")"
    echo "after_first_escape=$(running && echo running || echo ended)"
    press Escape
    ;;
refused)
    # A window manager that grants no full screen: the window keeps its
    # size, the frame is drawn at that size, and the first Escape still
    # leaves full screen.
    echo "window_manager=$(xprop -root _NET_SUPPORTING_WM_CHECK 2>&1 | grep -q 'window id' && echo some || echo none)"
    press F5
    sleep 0.5
    echo "full_geometry=$(geometry)"
    POINT=720+405
    echo "full_corner=$(await_colour "$CUE")"
    press Escape
    sleep 0.5
    echo "windowed_geometry=$(geometry)"
    echo "windowed_corner=$(await_colour "$CUE")"
    echo "after_first_escape=$(running && echo running || echo ended)"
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
[ -n "${WM_PID:-}" ] && kill "$WM_PID" && wait "$WM_PID"

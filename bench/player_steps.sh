#!/bin/sh
# Timed playback in the player window under Xvfb: 600 timed steps of the
# reference scene at 1920 x 1080 and 60 fps and at 3840 x 2160 and 30 fps,
# and of the heavier slide (bench/heavy_slide.py) at 1920 x 1080 and 60 fps.
# The window opens at half the screen (and without a window manager it
# cannot go full screen), so the screen is made twice the window's size. For each build it prints the steps that came late (more than
# 2 ms after their time), the median and 99th percentile of a step's drawing
# and showing, the frame rate kept over the 600 steps, the processor time in
# 3 s paused (in hundredths of a second: before playing and once paused at
# the last frame), and the resident memory paused, playing and paused again.
#   bench/player_steps.sh BUILD_DIR [BEFORE_BUILD_DIR]
# Needs xvfb-run and xdotool. Reads the player's "step shown" trace events.
set -eu
OUT="$(mktemp -d /tmp/quillspar-steps-XXXXXX)"
trap '[ -n "${KEEP:-}" ] || rm -rf "$OUT"' EXIT INT TERM
STEPS=600

HERE="$(cd "$(dirname "$0")" && pwd)"
python3 "$HERE/reference_scene.py" --out "$OUT"
python3 "$HERE/heavy_slide.py" --module "$HERE/../python" --out "$OUT/heavy"
# Copies of a scene without cues, played through: six of the 120-frame
# reference scene (720 frames), three of the 240-frame slide with its images.
# SCENE FPS COPIES PACKAGE [IMAGE ...]
pack() {
    python3 - "$@" <<'PY'
import json, os, sys, zipfile
scene, fps, copies, out, images = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5:]
text = open(scene, encoding="utf-8").read()
names = ["scenes/s%d.json" % i for i in range(copies)]
image_map = {path: "images/" + os.path.basename(path) for path in images}
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
    for n in names:
        z.writestr(n, text)
    for path, entry in image_map.items():
        z.write(path, entry)
    z.writestr("qspackage.json", json.dumps({"scenes": names, "fps": fps, "image_map": image_map},
                                            separators=(",", ":")))
PY
}
pack "$OUT/scene.json" 60 6 "$OUT/reference60.qspkg"
pack "$OUT/scene.json" 30 6 "$OUT/reference30.qspkg"
pack "$OUT/heavy/slide.json" 60 3 "$OUT/heavy60.qspkg" "$OUT/heavy/photo.png" "$OUT/heavy/diagram.svg"

# One playback: SERVER PACKAGE WIDTH HEIGHT FPS; prints one line of figures.
play() {
    SERVER=$1 PACKAGE=$2
    shift 2
    xvfb-run -a -s "-screen 0 $(($1 * 2))x$(($2 * 2))x24" sh -c '
        set -u
        SERVER=$1 PKG=$2 LOG=$3 STEPS=$4
        NO_COLOR=1 QUILLSPAR_LOG=player=trace,warn "$SERVER" play "$PKG" > "$LOG" 2>&1 &
        PID=$!
        WID=$(timeout 30 xdotool search --sync --name "QuillSpar Player" | head -1)
        cpu() { awk "{print \$14 + \$15}" /proc/$PID/stat; }
        rss() { awk "/VmRSS/ {print \$2}" /proc/$PID/status; }
        xdotool getwindowgeometry "$WID" | sed -n "s/.*Geometry: /window=/p" > "$LOG.stats"
        sleep 2
        a=$(cpu); sleep 3; b=$(cpu)
        echo "paused_cpu_cs=$((b - a)) paused_rss_kib=$(rss)" >> "$LOG.stats"
        timeout 10 xdotool windowfocus --sync "$WID" key Right
        peak=0
        end=$(($(date +%s) + 120))
        while [ "$(grep -c "step shown" "$LOG")" -lt "$((STEPS + 1))" ] && [ "$(date +%s)" -lt "$end" ]; do
            r=$(rss); [ "$r" -gt "$peak" ] && peak=$r
            sleep 0.2
        done
        echo "playing_rss_kib=$peak" >> "$LOG.stats"
        # Played through to the last frame, where playback pauses.
        while ! grep -q "frame=719 " "$LOG" && [ "$(date +%s)" -lt "$end" ]; do sleep 0.2; done
        sleep 1
        a=$(cpu); sleep 3; b=$(cpu)
        echo "ended_cpu_cs=$((b - a)) ended_rss_kib=$(rss)" >> "$LOG.stats"
        kill $PID; wait $PID 2>/dev/null || true
    ' play "$SERVER" "$PACKAGE" "$OUT/log" "$STEPS" > /dev/null 2>&1
    python3 - "$OUT/log" "$3" "$STEPS" "$(cat "$OUT/log.stats")" <<'PY'
import re, statistics, sys
log, fps, steps, stats = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
rows = [(int(m.group(1)), int(m.group(2))) for m in re.finditer(r"step shown .*?late_us=(-?\d+) draw_us=(\d+)", open(log).read())]
# The first timed step after the key counts from the last step before the
# pause, so it is left out.
rows = rows[1:steps + 1]
if len(rows) < steps:
    print("only %d timed steps" % len(rows)); sys.exit()
late = sum(1 for l, _ in rows if l > 2000)
draws = sorted(d for _, d in rows)
span = sum(1e6 / fps + l for l, _ in rows) / 1e6
print("late=%d/%d draw_p50=%.2fms draw_p99=%.2fms kept=%.1ffps %s" % (
    late, steps, statistics.median(draws) / 1000, draws[int(0.99 * (len(draws) - 1))] / 1000, steps / span,
    stats.replace("\n", " ")))
PY
}

for row in "reference 1920 1080 60" "reference 3840 2160 30" "heavy 1920 1080 60"; do
    set -- $row "$@"
    name=$1 width=$2 height=$3 fps=$4
    shift 4
    for build in ${2:+"$2"} "$1"; do
        printf '%-40s %-9s %s: ' "$build" "$name" "$width $height $fps"
        play "$build/bin/server" "$OUT/$name$fps.qspkg" "$width" "$height" "$fps"
    done
done

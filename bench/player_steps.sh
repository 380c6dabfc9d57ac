#!/bin/sh
# Timed playback in the player window under Xvfb: 600 timed steps of each
# slide at 1920 x 1080 and 60 fps and at 3840 x 2160 and 30 fps. The slides
# are the reference scene, the heavier slide (bench/heavy_slide.py) and the
# four of bench/player_slides.py (translucent shapes, opaque shapes, images,
# text), each packed three to six times over into 720 frames without cues.
# The window opens at half the screen (and without a window manager it
# cannot go full screen), so the screen is made twice the window's size.
# For each build and row it prints:
#   late     steps that came late (more than 2 ms after their time)
#   drawn    frames drawn (by the ring and at their showing) per frame shown
#   cpu      the player's processor time per frame shown, in ms
#   fps      the frame rate by the shown frames' own timestamps
#   draw_p50, draw_p99  a step's drawing and showing, in ms
#   kept     the frame rate by the steps' lateness
#   and the processor time in 3 s paused (in hundredths of a second: before
#   playing and once paused at the last frame), and the resident memory
#   paused, playing and paused again.
# A build whose trace lacks a figure's fields prints "-" for it.
# SEEDS="1 2 5-9" adds a row for each slide bench/generated_slides.py writes
# for those seeds (seedN, packed into at least 721 frames), and once a
# build has played every seed at a size, the family's worst row (the most
# late steps, then the most processor time per frame shown).
#   bench/player_steps.sh BUILD_DIR [BEFORE_BUILD_DIR ...]
# ROWS=REGEX plays only the rows whose "NAME WIDTH HEIGHT FPS" matches (for
# example ROWS='^text ', ROWS=' 60$' or ROWS='^seed'); STEPS=N times N
# steps (600).
# Needs xvfb-run and xdotool. Reads the player's "step shown" trace events.
set -eu
OUT="$(mktemp -d /tmp/quillspar-steps-XXXXXX)"
trap '[ -n "${KEEP:-}" ] || rm -rf "$OUT"' EXIT INT TERM
STEPS=${STEPS:-600}
ROWS=${ROWS:-.}
seeds=""
for s in ${SEEDS:-}; do
    case $s in
        *-*) seeds="$seeds $(seq "${s%-*}" "${s#*-}" | tr '\n' ' ')" ;;
        *) seeds="$seeds $s" ;;
    esac
done

HERE="$(cd "$(dirname "$0")" && pwd)"
python3 "$HERE/reference_scene.py" --out "$OUT"
python3 "$HERE/heavy_slide.py" --module "$HERE/../python" --out "$OUT/heavy"
python3 "$HERE/player_slides.py" --module "$HERE/../python" --out "$OUT/slides"
[ -z "$seeds" ] || python3 "$HERE/generated_slides.py" --module "$HERE/../python" --out "$OUT/gen" $seeds
# Copies of a scene without cues, played through: six of the 120-frame
# reference scene (720 frames), three of each 240-frame slide with its images.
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
for fps in 60 30; do
    pack "$OUT/scene.json" $fps 6 "$OUT/reference$fps.qspkg"
    pack "$OUT/heavy/slide.json" $fps 3 "$OUT/heavy$fps.qspkg" "$OUT/heavy/photo.png" "$OUT/heavy/diagram.svg"
    for slide in shapes_alpha shapes_opaque text; do
        pack "$OUT/slides/$slide.json" $fps 3 "$OUT/$slide$fps.qspkg"
    done
    pack "$OUT/slides/images.json" $fps 3 "$OUT/images$fps.qspkg" "$OUT/slides/photo.png" "$OUT/slides/diagram.svg"
    for seed in $seeds; do
        frames=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["scene"]["frames"])' \
                 "$OUT/gen/seed$seed.json")
        copies=$(((720 + frames) / frames))
        echo $((copies * frames - 1)) > "$OUT/seed$seed.last"
        pack "$OUT/gen/seed$seed.json" $fps $copies "$OUT/seed$seed$fps.qspkg" "$OUT/gen/photo.png" \
             "$OUT/gen/seed${seed}"_*.svg
    done
done

# One playback: SERVER PACKAGE LAST_FRAME WIDTH HEIGHT FPS; prints one line of figures.
play() {
    SERVER=$1 PACKAGE=$2 LAST=$3
    shift 3
    xvfb-run -a -s "-screen 0 $(($1 * 2))x$(($2 * 2))x24" sh -c '
        set -u
        SERVER=$1 PKG=$2 LOG=$3 STEPS=$4 LAST=$5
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
        while ! grep -q "frame=$LAST " "$LOG" && [ "$(date +%s)" -lt "$end" ]; do sleep 0.2; done
        sleep 1
        a=$(cpu); sleep 3; b=$(cpu)
        echo "ended_cpu_cs=$((b - a)) ended_rss_kib=$(rss)" >> "$LOG.stats"
        kill $PID; wait $PID 2>/dev/null || true
    ' play "$SERVER" "$PACKAGE" "$OUT/log" "$STEPS" "$LAST" > /dev/null 2>&1
    python3 - "$OUT/log" "$3" "$STEPS" "$(cat "$OUT/log.stats")" <<'PY'
import re, statistics, sys
log, fps, steps, stats = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
rows = []
for line in open(log, errors="replace"):
    if "step shown" not in line:
        continue
    rows.append({k: int(v) for k, v in re.findall(r"(\w+)=(-?\d+)", line.split("step shown", 1)[1])})
# Older builds time the first step after the key from the last step before
# the pause, so it is left out; the steps counted run from the one after it.
if len(rows) < steps + 1:
    print("only %d timed steps" % len(rows)); sys.exit()
first, timed = rows[0], rows[1:steps + 1]
last = timed[-1]
late = sum(1 for r in timed if r["late_us"] > 2000)
draws = sorted(r["draw_us"] for r in timed)
if "shown_us" in last:
    # From the first step's tick to the last's: each was shown draw_us after it.
    span = ((last["shown_us"] - last["draw_us"]) - (first["shown_us"] - first["draw_us"])) / 1e6
else:
    # Each step was timed from the one before it.
    span = sum(1e6 / fps + r["late_us"] for r in timed) / 1e6

def delta(name):
    return last[name] - first[name] if name in first and name in last else None

shown, cpu, when = delta("shown"), delta("cpu_us"), delta("shown_us")
drawn = delta("ring_drawn"), delta("step_drawn")
drawn = None if None in drawn else sum(drawn)
per_shown = "-" if not shown or drawn is None else "%.2f" % (drawn / shown)
cpu_shown = "-" if not shown or cpu is None else "%.1fms" % (cpu / shown / 1000)
shown_fps = "-" if not when else "%.2ffps" % (steps * 1e6 / when)
print("late=%d/%d drawn=%s cpu=%s fps=%s draw_p50=%.2fms draw_p99=%.2fms kept=%.1ffps %s" % (
    late, steps, per_shown, cpu_shown, shown_fps, statistics.median(draws) / 1000,
    draws[int(0.99 * (len(draws) - 1))] / 1000, steps / span, stats.replace("\n", " ")))
PY
}

rows="reference heavy shapes_alpha shapes_opaque images text"
for seed in $seeds; do rows="$rows seed$seed"; done
# The worst row of the generated family: SIZE_TAG BUILD_INDEX LINE; prints
# the worst of the lines kept so far under that tag and build.
worst() {
    python3 - "$OUT/family.$1.$2" <<'PY'
import re, sys
rows = [line.rstrip("\n").split(" ", 1) for line in open(sys.argv[1])]
def key(row):
    late = re.search(r"late=(\d+)", row[1])
    cpu = re.search(r"cpu=([\d.]+)ms", row[1])
    return (int(late.group(1)) if late else 1 << 30, float(cpu.group(1)) if cpu else 0.0)
name, figures = max(rows, key=key)
print("worst of %d seeds: %s %s" % (len(rows), name, figures))
PY
}
for size in "1920 1080 60" "3840 2160 30"; do
    set -- $size "$@"
    width=$1 height=$2 fps=$3
    shift 3
    for name in $rows; do
        echo "$name $width $height $fps" | grep -Eq -- "$ROWS" || continue
        case $name in seed*) last=$(cat "$OUT/$name.last") ;; *) last=719 ;; esac
        # The builds to compare first, this one last.
        this=$1
        shift
        n=0
        for build in "$@" "$this"; do
            n=$((n + 1))
            printf '%-40s %-13s %s: ' "$build" "$name" "$width $height $fps"
            line=$(play "$build/bin/server" "$OUT/$name$fps.qspkg" "$last" "$width" "$height" "$fps")
            echo "$line"
            case $name in seed*) echo "$name $line" >> "$OUT/family.$fps.$n" ;; esac
        done
        set -- "$this" "$@"
    done
    if [ -n "$seeds" ] && ls "$OUT"/family.$fps.* > /dev/null 2>&1; then
        this=$1
        shift
        n=0
        for build in "$@" "$this"; do
            n=$((n + 1))
            [ -f "$OUT/family.$fps.$n" ] || continue
            printf '%-40s %-13s %s: ' "$build" "family" "$width $height $fps"
            worst "$fps" "$n"
        done
        set -- "$this" "$@"
    fi
done

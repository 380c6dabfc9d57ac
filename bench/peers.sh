#!/bin/sh
# Whole-command timings of render-png on the reference scene
# (bench/reference_scene.py) and, where the peer renderers' forms of the same
# scene are at hand, against the pycairo and Synfig renderers side by side in
# one run.
#   bench/peers.sh BUILD_DIR [OUT_DIR]
# PEERS=DIR names the folder of the peers' forms (its make_scene.py writes
# scene_cairo.py and scene.sif); without it only our own figures are printed.
# BEFORE=OTHER_BUILD_DIR adds that build's render-png to the same run (before
# and after a change); SKIP_SYNFIG=1 leaves Synfig out. The ratios against
# pycairo come from rounds that take each command in turn, so that a machine
# whose speed drifts (other work, a busy virtual machine host) weighs on every
# command alike. OUT_DIR defaults to tmpfs, where writing the frames costs no
# disk writeback.
# Needs hyperfine; the peers need Debian's python3-cairo, python3-gi-cairo,
# gir1.2-pango-1.0 and synfig.
set -eu
BUILD="$(cd "${1:-build}" && pwd)"
if [ -d /dev/shm ] && [ -w /dev/shm ]; then OUT="${2:-/dev/shm/quillspar-peers}"; else OUT="${2:-/tmp/quillspar-peers}"; fi
PEERS="${PEERS:-}"
PY=/usr/bin/python3
SERVER="$BUILD/bin/server"
CPUS="$(nproc)"
mkdir -p "$OUT"
"$PY" "$(dirname "$0")/reference_scene.py" --out "$OUT"
if [ -n "$PEERS" ]; then
    mkdir -p "$OUT/peers"
    "$PY" "$PEERS/make_scene.py" --out "$OUT/peers" > /dev/null
    cmp -s "$OUT/scene.json" "$OUT/peers/scene.json" || echo "note: the peers' scene differs from bench/reference_scene.py's"
fi
export QUILLSPAR_LOG=warn

run() { hyperfine --style basic --warmup 1 --runs "${RUNS:-3}" --export-json "$OUT/$1.json" -n "$1" "$2" > /dev/null; }
median() { "$PY" -c "import json,sys; r=json.load(open('$OUT/$1.json'))['results'][0]; print('%.3f' % r['median'])"; }
fps() { "$PY" -c "print('%.1f' % (120/$(median "$1")))"; }
# Cores kept busy: (user + system) / wall, means over the runs.
load() { "$PY" -c "import json; r=json.load(open('$OUT/$1.json'))['results'][0]; print('%.2f' % ((r['user']+r['system'])/r['mean']))"; }
# Milliseconds per frame of evaluation, drawing and encoding (frame_split_bench),
# the least of several repetitions: other work on the machine only adds time.
split() {
    [ -x "$1/bench/frame_split_bench" ] || { echo "no frame_split_bench"; return; }
    QS_REFERENCE_SCENE="$2" "$1/bench/frame_split_bench" --benchmark_min_time=0.2 --benchmark_repetitions=7 \
        --benchmark_format=json 2>/dev/null |
        "$PY" -c "
import json,sys
b={}
for x in json.load(sys.stdin)['benchmarks']:
    if x.get('run_type') == 'iteration':
        b[x['name']] = min(b.get(x['name'], 1e300), x['cpu_time'])
print('evaluation %.2f ms, drawing %.2f ms, encoding %.2f ms' % (b['BM_Evaluate'], b['BM_Draw'], b['BM_Encode']))"
}
BUILDS="ours"
[ -n "${BEFORE:-}" ] && BUILDS="before ours"
server_of() { if [ "$1" = before ]; then echo "$(cd "$BEFORE" && pwd)/bin/server"; else echo "$SERVER"; fi; }

for t in 1 2 4 "$CPUS"; do
    for b in $BUILDS; do
        run "$b-t$t" "$(server_of "$b") render-png $OUT/scene.json $OUT/$b -t $t"
        run "$b-notext-t$t" "$(server_of "$b") render-png $OUT/scene_notext.json $OUT/$b-notext -t $t"
    done
done
# Frames per second of each build at each thread count.
our_rates() {
    echo "frames/s (120 frames, median wall time; $CPUS logical CPUs; cpu/wall in brackets)"
    for b in $BUILDS; do
        for t in 1 2 4 "$CPUS"; do
            echo "  quillspar ($b) -t $t: $(fps "$b-t$t") [$(load "$b-t$t")] (no text: $(fps "$b-notext-t$t") [$(load "$b-notext-t$t")])"
        done
    done
}
# Milliseconds per frame of evaluation, drawing and encoding, per build.
per_frame() {
    echo "per frame, one thread (frame 60):"
    for b in $BUILDS; do
        dir="$BUILD"; [ "$b" = before ] && dir="$BEFORE"
        echo "  $b: $(split "$dir" "$OUT/scene.json"); no text: $(split "$dir" "$OUT/scene_notext.json")"
    done
}
if [ -z "$PEERS" ]; then
    our_rates
    per_frame
    echo "(PEERS=DIR adds the pycairo and Synfig renderers of the same scene)"
    exit 0
fi
P="$OUT/peers"
run pycairo-1 "$PY $P/scene_cairo.py $OUT/cairo -j 1"
run "pycairo-$CPUS" "$PY $P/scene_cairo.py $OUT/cairo -j $CPUS"
run "pycairo-notext-$CPUS" "$PY $P/scene_cairo.py $OUT/cairo-notext -j $CPUS --no-text"
mkdir -p "$OUT/synfig"
if [ -z "${SKIP_SYNFIG:-}" ]; then
    RUNS=1 run synfig "synfig $P/scene.sif -t png -o $OUT/synfig/frame.png -q"
fi

our_rates
echo "  pycairo 1 process: $(fps pycairo-1)"
echo "  pycairo $CPUS processes: $(fps "pycairo-$CPUS") (no text: $(fps "pycairo-notext-$CPUS"))"
[ -z "${SKIP_SYNFIG:-}" ] && echo "  synfig: $(fps synfig)"
# Rounds of every 8-thread command in turn; the ratio is the median over the
# rounds of pycairo's time over ours in the same round.
ROUNDS="${RUNS:-3}"
paired() {
    "$PY" - "$ROUNDS" "$@" <<'PAIRED'
import os, statistics, subprocess, sys, time
rounds, commands = int(sys.argv[1]), sys.argv[2:]
def timed(cmd):
    start = time.perf_counter()
    subprocess.run(cmd, shell=True, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start
names = commands[0::2]
times = {n: [] for n in names}
for _ in range(rounds):
    for name, cmd in zip(commands[0::2], commands[1::2]):
        times[name].append(timed(cmd))
builds = [n for n in names if not n.endswith("-notext") and n != "pycairo"]
for kind, label in (("", "with text"), ("-notext", "no text")):
    peer = times["pycairo" + kind]
    for b in builds:
        r = [p / o for o, p in zip(times[b + kind], peer)]
        print("ratio (%s) vs pycairo on %s processes, %s: %.2fx (rounds: %s)" % (
            b, os.environ["CPUS"], label, statistics.median(r), " ".join("%.2f" % x for x in r)))
PAIRED
}
set --
for b in $BUILDS; do
    set -- "$@" "$b" "$(server_of "$b") render-png $OUT/scene.json $OUT/$b -t $CPUS"
    set -- "$@" "$b-notext" "$(server_of "$b") render-png $OUT/scene_notext.json $OUT/$b-notext -t $CPUS"
done
set -- "$@" pycairo "$PY $P/scene_cairo.py $OUT/cairo -j $CPUS" \
    pycairo-notext "$PY $P/scene_cairo.py $OUT/cairo-notext -j $CPUS --no-text"
CPUS="$CPUS" paired "$@"
per_frame
[ -z "${SKIP_SYNFIG:-}" ] && "$PY" -c "
a=$(median "ours-t$CPUS"); s=$(median synfig)
print('ratio vs synfig: %.1fx' % (s/a))"
echo "frame 60 against pycairo:"
"$PY" "$PEERS/compare_frames.py" "$OUT/cairo/frame60.png" "$OUT/ours/frame60.png"
if [ -n "${BEFORE:-}" ]; then
    echo "frame 60 against the build before:"
    "$PY" "$PEERS/compare_frames.py" "$OUT/before/frame60.png" "$OUT/ours/frame60.png"
    "$PY" "$PEERS/compare_frames.py" "$OUT/before-notext/frame60.png" "$OUT/ours-notext/frame60.png"
fi
# pycairo writes its PNGs with zlib at level 6.
bytes() { du -cb "$OUT/$1"/*.png | tail -1 | cut -f1; }
echo "PNG bytes, all 120 frames: quillspar $(bytes ours), pycairo $(bytes cairo) (x$("$PY" -c "print('%.2f' % ($(bytes ours)/$(bytes cairo)))")); no text: quillspar $(bytes ours-notext), pycairo $(bytes cairo-notext) (x$("$PY" -c "print('%.2f' % ($(bytes ours-notext)/$(bytes cairo-notext)))"))"

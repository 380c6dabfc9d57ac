#!/bin/sh
# Whole-command timings of render-png on the reference scene against the
# pycairo and Synfig renderers of the same scene, side by side in one run.
#   bench/peers.sh BUILD_DIR [OUT_DIR]
# BEFORE=OTHER_BUILD_DIR adds that build's render-png to the same run (before
# and after a change); SKIP_SYNFIG=1 leaves Synfig out.
# Needs Debian's python3-cairo, python3-gi-cairo, gir1.2-pango-1.0, synfig, hyperfine.
set -eu
BUILD="$(cd "${1:-build}" && pwd)"
OUT="${2:-/tmp/quillspar-peers}"
# The reference scene's folder: $PEERS, or ../shared/bench-peers beside the checkout.
PEERS="${PEERS:-$(cd "$(dirname "$0")/../.." && pwd)/shared/bench-peers}"
PY=/usr/bin/python3
SERVER="$BUILD/bin/server"
CPUS="$(nproc)"
mkdir -p "$OUT"
"$PY" "$PEERS/make_scene.py" --out "$OUT" > /dev/null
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
run pycairo-1 "$PY $OUT/scene_cairo.py $OUT/cairo -j 1"
run "pycairo-$CPUS" "$PY $OUT/scene_cairo.py $OUT/cairo -j $CPUS"
run "pycairo-notext-$CPUS" "$PY $OUT/scene_cairo.py $OUT/cairo-notext -j $CPUS --no-text"
mkdir -p "$OUT/synfig"
if [ -z "${SKIP_SYNFIG:-}" ]; then
    RUNS=1 run synfig "synfig $OUT/scene.sif -t png -o $OUT/synfig/frame.png -q"
fi

echo "frames/s (120 frames, median wall time; $CPUS logical CPUs; cpu/wall in brackets)"
for b in $BUILDS; do
    for t in 1 2 4 "$CPUS"; do
        echo "  quillspar ($b) -t $t: $(fps "$b-t$t") [$(load "$b-t$t")] (no text: $(fps "$b-notext-t$t") [$(load "$b-notext-t$t")])"
    done
done
echo "  pycairo 1 process: $(fps pycairo-1)"
echo "  pycairo $CPUS processes: $(fps "pycairo-$CPUS") (no text: $(fps "pycairo-notext-$CPUS"))"
[ -z "${SKIP_SYNFIG:-}" ] && echo "  synfig: $(fps synfig)"
for b in $BUILDS; do
    "$PY" -c "
a=$(median "$b-t$CPUS"); b=$(median "pycairo-$CPUS"); an=$(median "$b-notext-t$CPUS"); bn=$(median "pycairo-notext-$CPUS")
print('ratio ($b) vs pycairo on $CPUS processes: %.2fx (no text: %.2fx)' % (b/a, bn/an))"
done
echo "per frame, one thread (frame 60):"
for b in $BUILDS; do
    dir="$BUILD"; [ "$b" = before ] && dir="$BEFORE"
    echo "  $b: $(split "$dir" "$OUT/scene.json"); no text: $(split "$dir" "$OUT/scene_notext.json")"
done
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

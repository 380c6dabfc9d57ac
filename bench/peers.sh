#!/bin/sh
# Whole-command timings of render-png on the reference scene against the
# pycairo and Synfig renderers of the same scene, side by side in one run.
#   bench/peers.sh BUILD_DIR [OUT_DIR]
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

for t in 1 2 4 "$CPUS"; do
    run "ours-t$t" "$SERVER render-png $OUT/scene.json $OUT/ours -t $t"
    run "ours-notext-t$t" "$SERVER render-png $OUT/scene_notext.json $OUT/ours-notext -t $t"
done
run pycairo-1 "$PY $OUT/scene_cairo.py $OUT/cairo -j 1"
run "pycairo-$CPUS" "$PY $OUT/scene_cairo.py $OUT/cairo -j $CPUS"
run "pycairo-notext-$CPUS" "$PY $OUT/scene_cairo.py $OUT/cairo-notext -j $CPUS --no-text"
mkdir -p "$OUT/synfig"
if [ -z "${SKIP_SYNFIG:-}" ]; then
    RUNS=1 run synfig "synfig $OUT/scene.sif -t png -o $OUT/synfig/frame.png -q"
fi

echo "frames/s (120 frames, median wall time; $CPUS logical CPUs)"
for t in 1 2 4 "$CPUS"; do
    echo "  quillspar -t $t: $(fps "ours-t$t") (no text: $(fps "ours-notext-t$t"))"
done
echo "  pycairo 1 process: $(fps pycairo-1)"
echo "  pycairo $CPUS processes: $(fps "pycairo-$CPUS") (no text: $(fps "pycairo-notext-$CPUS"))"
[ -z "${SKIP_SYNFIG:-}" ] && echo "  synfig: $(fps synfig)"
"$PY" -c "
a=$(median "ours-t$CPUS"); b=$(median "pycairo-$CPUS")
print('ratio vs pycairo on $CPUS processes: %.2fx' % (b/a))"
[ -z "${SKIP_SYNFIG:-}" ] && "$PY" -c "
a=$(median "ours-t$CPUS"); s=$(median synfig)
print('ratio vs synfig: %.1fx' % (s/a))"
echo "frame 60 against pycairo:"
"$PY" "$PEERS/compare_frames.py" "$OUT/cairo/frame60.png" "$OUT/ours/frame60.png"
echo "PNG bytes, all 120 frames: quillspar $(du -cb "$OUT"/ours/*.png | tail -1 | cut -f1), pycairo $(du -cb "$OUT"/cairo/*.png | tail -1 | cut -f1)"

#!/bin/sh
# `make bench`: every benchmark of bench/ on its own reference scene
# (bench/reference_scene.py, written by the build), then the whole-command
# timings. bench/README.md says what each one measures.
set -eu
BUILD="${1:-build}"
FONTS="$(pwd)/tests/fixtures/fonts.conf"
for b in "$BUILD"/bench/*_bench; do
    [ -x "$b" ] || continue
    echo "== $(basename "$b")"
    FONTCONFIG_FILE="$FONTS" QUILLSPAR_LOG=warn "$b" --benchmark_min_time=0.2
done
for b in server_load view_load server_exports image_previews frame_lists; do
    [ -x "$BUILD/bench/$b" ] || continue
    echo "== $b"
    FONTCONFIG_FILE="$FONTS" QUILLSPAR_LOG=warn "$BUILD/bench/$b"
done
if command -v xvfb-run >/dev/null 2>&1 && command -v xdotool >/dev/null 2>&1; then
    echo "== player_steps"
    ./bench/player_steps.sh "$BUILD"
else
    echo "xvfb-run or xdotool not installed: skipping the player's steps (bench/player_steps.sh)"
fi
if command -v hyperfine >/dev/null 2>&1; then
    echo "== peers"
    ./bench/peers.sh "$BUILD"
else
    echo "hyperfine not installed: skipping the whole-command timings (bench/peers.sh)"
fi

#!/bin/sh
# Runs every Google Benchmark of bench/ and then the whole-command comparison.
set -eu
BUILD="${1:-build}"
for b in "$BUILD"/bench/*_bench; do
    [ -x "$b" ] || continue
    echo "== $(basename "$b")"
    FONTCONFIG_FILE="$(pwd)/tests/fixtures/fonts.conf" QUILLSPAR_LOG=warn "$b" --benchmark_min_time=0.2
done
if [ -x "$BUILD/bench/server_load" ]; then
    echo "== server_load"
    FONTCONFIG_FILE="$(pwd)/tests/fixtures/fonts.conf" "$BUILD/bench/server_load"
fi
if [ -x "$BUILD/bench/view_load" ]; then
    echo "== view_load"
    FONTCONFIG_FILE="$(pwd)/tests/fixtures/fonts.conf" "$BUILD/bench/view_load"
fi
if [ -x "$BUILD/bench/image_previews" ]; then
    echo "== image_previews"
    FONTCONFIG_FILE="$(pwd)/tests/fixtures/fonts.conf" QUILLSPAR_LOG=warn "$BUILD/bench/image_previews"
fi
if [ -x /usr/bin/hyperfine ]; then
    ./bench/peers.sh "$BUILD"
else
    echo "hyperfine not installed: skipping the whole-command comparison (bench/peers.sh)"
fi

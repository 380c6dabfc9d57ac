#!/bin/sh
# Renders the bundled example animation with the freshly built program.
set -eu
BUILD="${1:-build}"
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
SERVER="$ROOT/$BUILD/bin/server"
OUT="$ROOT/out/demo"
mkdir -p "$OUT"
QUILLSPAR_LOG="${QUILLSPAR_LOG:-warn}" "$SERVER" render-png "$ROOT/examples/demo.json" "$OUT/frames"
echo "PNG frames: $OUT/frames/frame0.png .. (one per frame)"

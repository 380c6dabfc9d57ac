#!/bin/sh
# Renders the bundled example animation with the freshly built program:
# PNG frames, a PDF of three frames and an MP4 video.
set -eu
BUILD="${1:-build}"
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
SERVER="$ROOT/$BUILD/bin/server"
OUT="$ROOT/out/demo"
EXAMPLE="$ROOT/examples/demo.json"
export QUILLSPAR_LOG="${QUILLSPAR_LOG:-warn}"
mkdir -p "$OUT"
"$SERVER" render-png "$EXAMPLE" "$OUT/frames"
"$SERVER" render-pdf "$EXAMPLE" "$OUT/demo.pdf" --frames 0,24,47
"$SERVER" render-video "$EXAMPLE" "$OUT/demo.mp4"
# An example project to open in the browser, made once by `init`.
PROJECT="$OUT/project"
if [ ! -e "$PROJECT/quillspar.toml" ]; then
    "$SERVER" init "$PROJECT" >/dev/null
fi
echo
echo "PNG frames: $OUT/frames/frame0.png .. frame47.png"
echo "PDF (3 pages): $OUT/demo.pdf"
echo "video: $OUT/demo.mp4"
echo
echo "open the example project in the browser (Ctrl-C stops the server):"
echo "  QUILLSPAR_WEB_DIST=$ROOT/web/dist $ROOT/$BUILD/bin/quillspar open $PROJECT"

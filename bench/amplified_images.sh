#!/bin/sh
# Whole-command time and peak memory of render-png on images that expand far
# beyond their size: a 306 KB OpenRaster file whose "stack.xml" inflates to
# 300 MiB (four frames), a sparse 255 MiB file named .svg (four frames), and
# one 190 KB PNG of 16384 x 8192 pixels named through eight paths (one frame),
# a 160 KB SVG whose one entity of 100,000 characters is referenced 20,000
# times, and a 1.1 MB SVG of one element with 100,000 attributes (one frame
# each).
#   bench/amplified_images.sh [SERVER] [OUT_DIR]
set -eu
SERVER="$(realpath "${1:-build/bin/server}")"
OUT="${2:-/tmp/quillspar-amplified}"
mkdir -p "$OUT/sub"
cd "$OUT"
python3 - <<'PY'
import json, os, random, struct, zipfile, zlib
with zipfile.ZipFile('bomb.ora', 'w', zipfile.ZIP_DEFLATED, compresslevel=9) as z:
    z.writestr('mimetype', 'image/openraster', zipfile.ZIP_STORED)
    with z.open('stack.xml', 'w', force_zip64=True) as f:
        for _ in range(300): f.write(b' ' * (1 << 20))
open('sparse.svg', 'wb').close()
os.truncate('sparse.svg', 255 << 20)
w, h = 16384, 8192
random.seed(1)
rows = []
for y in range(h):
    r = bytearray(w)
    if y % 64 == 0:
        for i in range(0, w, 97): r[i] = random.randrange(256)
    rows.append(b'\0' + bytes(r))
def chunk(t, d): return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d) & 0xffffffff)
open('big.png', 'wb').write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 0, 0, 0, 0))
                           + chunk(b'IDAT', zlib.compress(b''.join(rows), 9)) + chunk(b'IEND', b''))
if not os.path.lexists('sub/link.png'): os.symlink(os.path.abspath('big.png'), 'sub/link.png')
here = os.getcwd() + '/'
def doc(paths, frames):
    nodes = [{'id': i, 'kind': 'image', 'x': 0, 'y': 0, 'width': 100, 'height': 100, 'z_level': 0, 'alpha': 1,
              'path': here + p, 'keep_aspect': False} for i, p in enumerate(paths, 1)]
    return json.dumps({'scene': {'name': 'S', 'frames': frames, 'fill_color': '#ffffff', 'width': 100, 'height': 100,
                                 'children': list(range(1, len(paths) + 1))}, 'nodes': nodes})
open('entities.svg', 'w').write('<!DOCTYPE svg [<!ENTITY e "' + 'x' * 100000 + '">]>'
                                 '<svg xmlns="http://www.w3.org/2000/svg" width="100" height="100"><desc>'
                                 + '&e;' * 20000 + '</desc></svg>')
open('attributes.svg', 'w').write('<svg xmlns="http://www.w3.org/2000/svg" width="100" height="100"><rect '
                                   + ' '.join(f'a{i}="1"' for i in range(100000)) + '/></svg>')
open('ora.json', 'w').write(doc(['bomb.ora'], 4))
open('entities.json', 'w').write(doc(['entities.svg'], 1))
open('attributes.json', 'w').write(doc(['attributes.svg'], 1))
open('svg.json', 'w').write(doc(['sparse.svg'], 4))
open('png8.json', 'w').write(doc(['big.png', './big.png', 'sub/../big.png', './/big.png', 'sub/link.png',
                                  'sub/./link.png', './sub/link.png', 'sub//link.png'], 1))
PY
export QUILLSPAR_LOG=warn
for case in ora svg png8 entities attributes; do
    rm -rf "out-$case"
    /usr/bin/time -f "$case: %e s, %U s user, %M KiB peak" "$SERVER" render-png "$case.json" "out-$case" > /dev/null
done

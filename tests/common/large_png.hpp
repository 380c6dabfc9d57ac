#pragma once
// A python3 script that writes a 16,384 x 8,192 RGB PNG of one colour
// (2^27 pixels, 512 MiB decoded, a few hundred KB on disk) to argv[1].

namespace test_common {

inline const char* large_png_script() {
    return R"(
import struct, sys, zlib
w, h = 16384, 8192
def chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data) & 0xffffffff)
z = zlib.compressobj(1)
row = b'\x00' + b'\x20\x80\xc0' * w
body = b''.join(z.compress(row) for _ in range(h)) + z.flush()
with open(sys.argv[1], 'wb') as f:
    f.write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 2, 0, 0, 0)) + chunk(b'IDAT', body) + chunk(b'IEND', b''))
)";
}

}  // namespace test_common

/*
 * Inflates gzip data with zlib into a buffer that grows toward `max_bytes`. Concatenated members
 * are read one after another into the same output.
 */
#include "gunzip.hpp"

#include <algorithm>
#include <climits>

#include <zlib.h>

namespace renderer_core::image_detail {

std::optional<std::vector<std::uint8_t>> gunzip(std::span<const std::uint8_t> data, std::uint64_t max_bytes) {
    z_stream z{};
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer rather than a zlib
    // wrapper.
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
    struct End {
        z_stream* z;
        ~End() { inflateEnd(z); }
    } end{&z};
    std::vector<std::uint8_t> out;
    std::size_t produced = 0, fed = 0;
    for (;;) {
        if (z.avail_in == 0 && fed < data.size()) {
            // `avail_in` is a uInt, so larger input is fed in pieces of at most UINT_MAX bytes.
            const std::size_t more = std::min<std::size_t>(data.size() - fed, UINT_MAX);
            z.next_in = const_cast<Bytef*>(data.data() + fed);
            z.avail_in = static_cast<uInt>(more);
            fed += more;
        }
        if (produced == out.size()) {
            // Growth doubles from 64 KiB and is clamped to `max_bytes`, so a full buffer already
            // at the cap means the data inflates past it.
            if (out.size() >= max_bytes) return std::nullopt;
            out.resize(std::min<std::uint64_t>(max_bytes, std::max<std::size_t>(65536, out.size() * 2)));
        }
        z.next_out = out.data() + produced;
        z.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size() - produced, UINT_MAX));
        const uInt room = z.avail_out;
        const int rc = inflate(&z, Z_NO_FLUSH);
        produced += room - z.avail_out;
        if (rc == Z_STREAM_END) {
            // Only the end of a member that leaves no input behind ends the loop; trailing bytes
            // are inflated as the next member.
            if (z.avail_in == 0 && fed == data.size()) break;
            if (inflateReset(&z) != Z_OK) return std::nullopt;  // the next member
            continue;
        }
        // No progress with every input byte consumed means the stream stopped before its end.
        if (rc == Z_BUF_ERROR && z.avail_in == 0 && fed == data.size()) return std::nullopt;  // truncated
        if (rc != Z_OK && rc != Z_BUF_ERROR) return std::nullopt;
    }
    out.resize(produced);
    return out;
}

}  // namespace renderer_core::image_detail

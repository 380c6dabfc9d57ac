#pragma once
// PNG row filters on RGBA8 rows (4 bytes per pixel) and the per-row choice
// of filter (the swap between the drawing's byte order and the file's is
// pixels/pixel_order.hpp).
// Kept free of standard library headers beyond these two, as
// png_rows_kernels.hpp includes it under other instruction sets.

#include <cstddef>
#include <cstdint>

namespace renderer_raster {

enum class PngFilter : std::uint8_t { None = 0, Sub = 1, Up = 2, Average = 3, Paeth = 4 };

// Bytes [from, to) of the filtered row to out[0, to − from). `prior` is the
// previous unfiltered row (zeros above the first).
void filter_row(PngFilter filter, const std::uint8_t* row, const std::uint8_t* prior, std::size_t from,
                std::size_t to, std::uint8_t* out);

// The filter whose output, read as signed bytes, has the smallest sum of
// magnitudes (ties to the lower filter type) over a sample of the row of
// `n` bytes: all of it when short, else every fourth run of
// cost_sample_bytes, which picks nearly as well at a quarter of the work.
PngFilter choose_filter(const std::uint8_t* row, const std::uint8_t* prior, std::size_t n);

inline constexpr std::size_t cost_sample_bytes = 64;
// The bytes whose filtered magnitudes are summed, given `every`: with 1,
// all n; else bytes 0..3 and, from byte 4 on, the first cost_sample_bytes
// of every `every` × cost_sample_bytes (whole runs only).
inline constexpr bool in_cost_sample(std::size_t i, std::size_t n, std::size_t every) {
    if (every <= 1 || i < 4) return i < n;
    const std::size_t run = (i - 4) / cost_sample_bytes;
    return run % every == 0 && 4 + (run + 1) * cost_sample_bytes <= n;
}

namespace row_kernels {

// The kernels of one instruction set; filter_row and choose_filter use the
// best one the processor has. `costs` gets the magnitude sum of each filter
// over the bytes that in_cost_sample names.
struct Variant {
    const char* name;
    void (*filter)(PngFilter, const std::uint8_t*, const std::uint8_t*, std::size_t, std::size_t, std::uint8_t*);
    void (*costs)(const std::uint8_t*, const std::uint8_t*, std::size_t, std::size_t, std::uint64_t[5]);
};

// Every variant this processor can run, the preferred one last.
const Variant* supported_variants(std::size_t& count);

Variant avx2_variant();
Variant avx512_variant();

}  // namespace row_kernels

}  // namespace renderer_raster

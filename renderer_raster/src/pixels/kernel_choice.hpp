#pragma once
// The kernels this processor can run, out of an SSE2 one (every x86-64
// processor has it), an AVX2 one and an AVX-512 one, the preferred one last.

#include <array>
#include <cstddef>

namespace renderer_raster {

template <class Variant>
struct KernelChoice {
    std::array<Variant, 3> all;
    std::size_t count = 1;
    KernelChoice(Variant sse2, Variant (*avx2)(), Variant (*avx512)()) {
        all[0] = sse2;
        if (__builtin_cpu_supports("avx2")) all[count++] = avx2();
        if (__builtin_cpu_supports("avx512bw")) all[count++] = avx512();
    }
    const Variant& best() const { return all[count - 1]; }
};

}  // namespace renderer_raster

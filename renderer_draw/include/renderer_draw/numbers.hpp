#pragma once
// Number conversions with defined results for every input.

#include <cmath>
#include <limits>

namespace renderer_draw {

// f64 to the nearest f32; values beyond the f32 range become ±infinity.
inline float f32(double v) {
    constexpr double max = std::numeric_limits<float>::max();
    if (v > max) return v < 3.4028235677973366e38 ? std::numeric_limits<float>::max()
                                                  : std::numeric_limits<float>::infinity();
    if (v < -max) return v > -3.4028235677973366e38 ? -std::numeric_limits<float>::max()
                                                    : -std::numeric_limits<float>::infinity();
    return static_cast<float>(v);
}

}  // namespace renderer_draw

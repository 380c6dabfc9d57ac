#pragma once
// Colour and opacity as the PDF renderer writes them: nothing is rejected,
// everything is clamped.

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace renderer_pdf {

// trunc(clamp(c × 255, 0, 255)) in f32; not-a-number gives 0.
inline std::uint8_t channel_byte(float c) {
    if (std::isnan(c)) return 0;
    const float scaled = c * 255.0f;
    return static_cast<std::uint8_t>(std::clamp(scaled, 0.0f, 255.0f));
}

// clamp(product, 0, 1); not-a-number gives 1 (opaque).
inline float paint_opacity(float product) {
    if (std::isnan(product)) return 1.0f;
    return std::clamp(product, 0.0f, 1.0f);
}

// Images and SVG documents go into an opacity group only this far from 1.
inline bool needs_opacity_group(float opacity) { return std::abs(opacity - 1.0f) > 1e-4f; }

}  // namespace renderer_pdf

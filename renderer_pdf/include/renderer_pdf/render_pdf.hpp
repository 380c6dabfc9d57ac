#pragma once
// The PDF renderer: evaluated scenes to one PDF document, one page per scene,
// sized in points (one scene unit is one point). Shapes, text (as glyph
// outlines, no fonts) and SVG images are vector content; raster images are
// embedded once per document however many pages show them.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "renderer_core/scene.hpp"
#include "support/result.hpp"

namespace renderer_pdf {

// The bytes of the document, or "invalid scene dimensions" (a page side not
// finite, not above 0 or beyond the f32 range) or "PDF serialization error: {}".
// An empty list gives one blank page of 595 × 842 points. Scene pointers
// must not be null.
support::Result<std::vector<std::uint8_t>> render_pdf(
    std::span<const std::shared_ptr<const renderer_core::Scene>> scenes);
support::Result<std::vector<std::uint8_t>> render_pdf(std::span<const renderer_core::Scene> scenes);

}  // namespace renderer_pdf

#pragma once
// What librsvg 2.54 draws through surfaces of its own, and documents that
// hand it only a part of an SVG.
//
// An element with opacity, a filter, a mask, a blend mode or a clip path is
// drawn onto a temporary surface the size of the whole document at the
// scale of the transform the drawing began with, and composited from there
// (drawing_ctx.rs, with_discrete_layer and CompositingAffines). That surface
// is wrong or fatal unless the transform is an upright scale: its size comes
// out of zero or negative width under a turn or a mirror (the element is lost,
// or a filter asserts on the empty surface), and a turn that cancels the
// transform's sum of columns exactly makes librsvg unwrap the inverse of a
// matrix of infinities (it panics and the process aborts). Past 32,767
// pixels on a side cairo refuses the surface and the element is lost.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "renderer_core/image_cache.hpp"
#include "renderer_core/svg_handle.hpp"

namespace renderer_core::image_detail {

// What librsvg may draw of `source` (plain or gzip-compressed SVG) through
// temporary surfaces. Read from the text, erring towards yes: whatever could
// spell one of those properties out of sight of a plain search (a character
// reference, an entity declaration, a CSS escape, an embedded document, an
// encoding other than UTF-8, UTF-16 or Latin-1) counts as each.
struct SvgSurfaceUse {
    bool groups = true;   // any element at all
    bool filters = true;  // a filter, which reads beyond the pixel it makes
};
SvgSurfaceUse svg_surface_use(std::span<const std::uint8_t> source);

// A document that draws `part` of `source` (an SVG librsvg has read, whose
// natural extent is `natural`): its viewport is the part alone, inside it
// the source's own root element placed as the whole document is placed when
// drawn with its natural extent. Nothing when the source cannot be read.
std::optional<std::vector<std::uint8_t>> svg_part_source(std::span<const std::uint8_t> source, ImageSize natural,
                                                         const SvgPart& part);

}  // namespace renderer_core::image_detail

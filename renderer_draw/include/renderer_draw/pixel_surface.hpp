#pragma once
// A cairo image surface over decoded pixels, for both renderers' images.

#include "renderer_draw/cairo_handles.hpp"
#include "renderer_draw/canvas.hpp"

namespace renderer_draw {

// A cairo image surface over the pixels (no copy: they must outlive it), or
// null when cairo cannot take them (a side over its limit). The image cache
// decodes to consistent premultiplied pixels in cairo's layout; cairo only
// reads a surface used as a source.
CairoSurface surface_over_pixels(const PixelView& pixels);

}  // namespace renderer_draw

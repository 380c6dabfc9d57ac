#pragma once
// Offscreens of the raster canvas (clip groups, translucent images) over
// pixel memory kept between paints, bands and frames. A fresh offscreen of a
// band's width costs a fresh mapping, a page fault per page and an unmapping
// afterwards; a kept one costs clearing it.

#include "renderer_draw/cairo_handles.hpp"

namespace renderer_raster {

// A transparent ARGB32 image surface of width × height pixels; its memory
// goes back to the kept list when cairo lets go of the surface. A surface in
// an error state when it cannot be made.
renderer_draw::CairoSurface take_offscreen(int width, int height);

// Lets go of the kept memory.
void release_offscreens();

}  // namespace renderer_raster

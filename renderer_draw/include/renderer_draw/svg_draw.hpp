#pragma once
// Drawing of cached SVG documents, for the raster and PDF renderers.
//
// A document is drawn from any thread, also from many at once: each thread
// draws with its own parsed copy (librsvg handles are not thread-safe), made
// from the document's source bytes on that thread's first draw and kept for
// the life of the document. On a cairo image surface this rasterises; on a
// cairo PDF surface it writes vector content.

#include <cairo.h>

#include "renderer_core/image_cache.hpp"
#include "support/result.hpp"

namespace renderer_draw {

// Draws `doc` with its natural extent (ImageResource::size) stretched onto the
// rectangle (0, 0)-(width, height) of cr's current user space: one SVG unit
// becomes width / natural width across and height / natural height down.
// Opacity, clipping and the placement transform are the caller's (use cr's
// matrix and groups). Draws nothing for a width or height that is not finite
// or not above 0. The state of cr (matrix, source, clip, groups and saved
// states) is left as found, also when librsvg fails partway; on targets other
// than image surfaces a failed document then draws nothing.
// librsvg only ever begins a drawing that goes through surfaces of its own
// (renderer_core/src/image/svg_part.hpp) under an upright scale: under a
// turn, mirror or skew such a document is drawn upright into a recording at
// the scale of the transform's columns and laid through the rest of it
// (its blend modes then meet the document's own drawing, not cr's target);
// past 8,192 pixels on a side it is handed only the part cr's clip shows.
// An error carries librsvg's text: this thread's parse of the source failed
// (then nothing was drawn) or rendering failed.
support::Result<void> draw_svg(const renderer_core::SvgDocument& doc, cairo_t* cr, double width, double height);

}  // namespace renderer_draw

#pragma once
// What a drawing back end needs of a parsed SVG document to draw it with
// librsvg (renderer_draw's draw_svg). librsvg's headers stay out of this one:
// its handle type is only declared.

#include "renderer_core/image_cache.hpp"
#include "support/result.hpp"

typedef struct _RsvgHandle RsvgHandle;

namespace renderer_core {

// The calling thread's librsvg handle of `doc` (librsvg handles are not
// thread-safe: each thread parses its own copy from the source bytes on its
// first draw, kept for the life of the document), with the document's font
// database made current for librsvg. Only the calling thread may use it, and
// only until the document is destroyed. An error carries librsvg's text.
support::Result<RsvgHandle*> svg_handle_for_drawing(const SvgDocument& doc);

// The document's natural extent (ImageResource::size).
ImageSize svg_natural_size(const SvgDocument& doc);

}  // namespace renderer_core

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

// Whether librsvg may draw some of the document through a temporary surface
// of its own (an element with opacity, a filter, a mask, a blend mode or a
// clip path): such a document must be drawn under an upright scale (see
// renderer_core/src/image/svg_part.hpp). Errs towards yes.
bool svg_draws_through_groups(const SvgDocument& doc);
// Whether some of those surfaces may be filtered (a filter reads pixels
// beyond the one it makes). Errs towards yes.
bool svg_filters(const SvgDocument& doc);

// A rectangle of a document, in the units of its natural extent.
struct SvgPart {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const SvgPart&) const = default;
};

// The calling thread's handle of a document that draws only `part` of
// `doc`, fitted to a viewport of (0, 0)-(part.width, part.height): the
// document's point (part.x, part.y) lands at the viewport's origin, at the
// scale the whole document has when drawn with its natural extent. Each
// thread keeps the last part it asked for; the handle is valid until the
// thread asks for another part or the document is destroyed.
support::Result<RsvgHandle*> svg_part_handle_for_drawing(const SvgDocument& doc, const SvgPart& part);

}  // namespace renderer_core

#pragma once
// Images drawn through an offscreen of node units: a translucent raster
// image or SVG document (and an opaque document that reaches beyond what
// cairo holds) is rasterised at one offscreen pixel per node unit, with its
// opacity, over the part of its box that can be seen; the bands then draw
// those pixels with the node's transform, nearest sampling, clipped to the
// box. A frame renders each such image once, before its bands, and keeps it
// for the next frames while nothing it was made from changes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "memory/raster_memory.hpp"
#include "renderer_core/image_cache.hpp"
#include "renderer_draw/cairo_handles.hpp"
#include "renderer_draw/canvas.hpp"
#include "renderer_draw/paint_reach.hpp"

namespace renderer_raster {

// What an offscreen is rendered from: one of the two.
struct OffscreenSource {
    const renderer_core::RasterImage* raster = nullptr;
    const renderer_core::SvgDocument* svg = nullptr;
    float svg_width = 0, svg_height = 0;  // the document's natural size
    renderer_draw::ImageBox box;
    float opacity = 1;
};

// Whether an image at this opacity is drawn as it is, without an offscreen.
inline bool opaque_image(float opacity) {
    const float d = opacity - 1.0f;
    return d < 1e-6f && d > -1e-6f;
}

// The part of the box an offscreen covers, in whole node units, and how
// many units one of its pixels holds.
struct OffscreenPlan {
    std::int64_t x = 0, y = 0, width = 0, height = 0;
    std::int64_t step = 1;
    double box_w = 0, box_h = 0;  // the box's ceiling, where the image is cut
    std::size_t bytes = 0;
    bool draws() const { return width > 0 && height > 0; }
    friend bool operator==(const OffscreenPlan&, const OffscreenPlan&) = default;
};

// The offscreen of `source` seen through `seen` (device pixels) when its
// node units map to the device by `t`; one that draws nothing for an
// opacity that shows nothing, a box too wide for a frame or one that
// cannot be seen.
OffscreenPlan plan_offscreen(const OffscreenSource& source, const renderer_draw::Affine& t,
                             const renderer_draw::DeviceBox& seen);

// The rendered pixels, in parts no larger than cairo likes its sources.
// Shared by the bands of frames on any threads, which only read them.
struct ImageOffscreen {
    struct Part {
        renderer_draw::CairoSurface surface;
        std::int64_t x, y, width, height;  // node units
    };
    OffscreenPlan plan;
    std::vector<Part> parts;
};

// Renders the plan; an offscreen without parts when the document cannot
// be drawn. Raises RenderError "offscreen pixmap" when memory runs out.
std::shared_ptr<const ImageOffscreen> render_offscreen(const OffscreenSource& source, const OffscreenPlan& plan);

// Paints the offscreen onto cr, whose matrix maps node units to its device.
void draw_offscreen(cairo_t* cr, const ImageOffscreen& offscreen);

// Offscreens kept between frames, found by what they were made from:
// `owner` holds `source`'s pixels or document (a file's version; a layer
// and its overrides are in the source), and an entry whose owner has gone
// is never found again. At most kKeptOffscreenBytes are kept, counted in
// the one bound of kept raster memory (raster_memory.hpp), the least
// recently used going first when either is full; dropped when the image
// cache is cleared and by release_kept_offscreens (release_recycled_frames).
std::shared_ptr<const ImageOffscreen> find_kept_offscreen(const OffscreenSource& source, const OffscreenPlan& plan,
                                                          const std::shared_ptr<const void>& owner);
void keep_offscreen(const OffscreenSource& source, const std::shared_ptr<const void>& owner,
                    const std::shared_ptr<const ImageOffscreen>& offscreen);
void release_kept_offscreens();

}  // namespace renderer_raster

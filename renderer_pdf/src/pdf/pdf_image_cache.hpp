#pragma once
// The raster images of one PDF document. cairo writes an image XObject once
// per source surface, so keeping one surface per key for the whole document
// embeds each image (and each OpenRaster layer) once, however many nodes and
// pages show it.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "renderer_draw/cairo_handles.hpp"
#include "renderer_draw/canvas.hpp"

namespace renderer_pdf {

using renderer_draw::CairoContext;
using renderer_draw::CairoPattern;
using renderer_draw::CairoSurface;

class PdfImageCache {
public:
    // The document's surface for `key`, made from the premultiplied pixels
    // on first use; later calls return it without looking at `pixels`.
    // Null when cairo cannot hold the image (that too is remembered).
    cairo_surface_t* get(std::string_view key, const renderer_draw::PixelView& pixels);

    std::size_t size() const { return images_.size(); }

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, CairoSurface, Hash, std::equal_to<>> images_;
};

// A cairo ARGB32 surface holding the pixels, or null. Colour bytes above
// their alpha are taken as equal to it, so a pixel with alpha 0 is written
// as (0, 0, 0, 0).
CairoSurface surface_from_premultiplied(const renderer_draw::PixelView& pixels);

}  // namespace renderer_pdf

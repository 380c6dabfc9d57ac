#include "renderer_draw/pixel_surface.hpp"

#include <cstdint>

namespace renderer_draw {

CairoSurface surface_over_pixels(const PixelView& pixels) {
    if (pixels.width == 0 || pixels.height == 0 || pixels.width > std::uint32_t(cairo_max_side) ||
        pixels.height > std::uint32_t(cairo_max_side)) {
        return nullptr;
    }
    // Opaque pixels as RGB24: the same words, and cairo and pixman take
    // their quicker paths for a source without alpha.
    CairoSurface surface(cairo_image_surface_create_for_data(const_cast<unsigned char*>(pixels.data),
                                                             pixels.opaque ? CAIRO_FORMAT_RGB24 : CAIRO_FORMAT_ARGB32,
                                                             int(pixels.width),
                                                             int(pixels.height), int(pixels.width) * 4));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
    return surface;
}

}  // namespace renderer_draw

#pragma once
// Owning handles for cairo objects.

#include <memory>

#include <cairo.h>

namespace renderer_draw {

struct CairoDeleter {
    void operator()(cairo_t* cr) const { cairo_destroy(cr); }
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
    void operator()(cairo_pattern_t* p) const { cairo_pattern_destroy(p); }
};
using CairoContext = std::unique_ptr<cairo_t, CairoDeleter>;
using CairoSurface = std::unique_ptr<cairo_surface_t, CairoDeleter>;
using CairoPattern = std::unique_ptr<cairo_pattern_t, CairoDeleter>;

// cairo image surfaces are limited to this many pixels in either direction.
inline constexpr int cairo_max_side = 32767;

}  // namespace renderer_draw

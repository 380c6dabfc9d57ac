#pragma once
// Which route a fill or a stroke takes to a band's pixels, decided in one
// place from what is known of the paint; the raster canvas finds the facts
// and paints by the answer.

#include <cstdint>

namespace renderer_raster {

enum class FillRoute : std::uint8_t {
    Area,        // exact area coverage, straight into the band's pixels (area_fill.hpp)
    FarOutline,  // an outline built in doubles, cut near the tile, filled by cairo (device_outline.hpp)
    Coverage,    // through an A8 coverage scratch (coverage_paint.hpp)
    Cairo,       // cairo's own fill
};

enum class StrokeRoute : std::uint8_t {
    Area,          // the ring of one convex closed contour by area coverage
    Outline,       // pieces built in doubles, filled by cairo (device_outline.hpp)
    CoveragePart,  // the part that reaches the band (band_cut.hpp) through the coverage scratch
    CairoPart,     // that part by cairo's stroker
    Coverage,      // the whole path through the coverage scratch
    Cairo,         // the whole path by cairo's stroker
};

struct FillFacts {
    bool area = false;         // its area outline is built (outside clip groups only)
    bool cairo_holds = false;  // cairo's fixed point holds every point and edge of it
    bool coverage = false;     // a translucent paint of a path with curves
};

struct StrokeFacts {
    bool area = false;
    bool cairo_holds = false;       // widened by the pen's reach
    bool passes_curvature = false;  // somewhere the half width passes the radius of curvature
    bool band_part = false;         // far taller than the band, and cut to what reaches it
    bool coverage = false;
};

constexpr FillRoute choose_fill_route(const FillFacts& f) {
    if (f.area) return FillRoute::Area;
    if (!f.cairo_holds) return FillRoute::FarOutline;
    return f.coverage ? FillRoute::Coverage : FillRoute::Cairo;
}

// band_part is asked for only where it decides (cairo holds the stroke and
// its curves are round enough).
constexpr StrokeRoute choose_stroke_route(const StrokeFacts& f) {
    if (f.area) return StrokeRoute::Area;
    if (!f.cairo_holds || f.passes_curvature) return StrokeRoute::Outline;
    if (f.coverage) return f.band_part ? StrokeRoute::CoveragePart : StrokeRoute::Coverage;
    return f.band_part ? StrokeRoute::CairoPart : StrokeRoute::Cairo;
}

}  // namespace renderer_raster

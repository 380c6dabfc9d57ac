#include "coverage_paint.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>
#include <variant>

#include "area_fill.hpp"
#include "band_cut.hpp"
#include "memory/kept_memory.hpp"
#include "renderer_raster/render_error.hpp"
#include "renderer_draw/paint_reach.hpp"
#include "renderer_draw/cairo_handles.hpp"
#include "renderer_draw/cairo_path.hpp"

namespace renderer_raster {

using renderer_draw::CairoContext;
using renderer_draw::CairoSurface;
using renderer_draw::Path;

namespace {

// A8 surfaces of a band's size, all zero between paints, kept between
// paints and frames for the next band to take, until release_coverage_scratch.
struct CoverageScratch {
    CairoSurface surface;
    CairoContext cr;
    int width = 0, height = 0;
};

struct ScratchBytes {
    std::size_t operator()(const CoverageScratch& s) const {
        return s.surface ? std::size_t(cairo_image_surface_get_stride(s.surface.get())) * std::size_t(s.height) : 0;
    }
};

class ScratchList {
public:
    // A kept scratch of exactly width × height, or a new one; an empty one
    // when memory cannot be had.
    CoverageScratch take(int width, int height) {
        if (memory_refused(MemorySite::Coverage)) return {};
        auto kept = kept_.take_where(
            [&](const CoverageScratch& s, std::size_t) { return s.width == width && s.height == height; });
        if (kept) return std::move(*kept);
        CoverageScratch scratch;
        CairoSurface s(cairo_image_surface_create(CAIRO_FORMAT_A8, width, height));
        if (cairo_surface_status(s.get()) != CAIRO_STATUS_SUCCESS) return {};
        CairoContext cr(cairo_create(s.get()));
        if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) return {};
        cairo_set_antialias(cr.get(), CAIRO_ANTIALIAS_DEFAULT);
        cairo_set_fill_rule(cr.get(), CAIRO_FILL_RULE_WINDING);
        cairo_set_line_cap(cr.get(), CAIRO_LINE_CAP_BUTT);
        cairo_set_line_join(cr.get(), CAIRO_LINE_JOIN_MITER);
        cairo_set_source_rgba(cr.get(), 0, 0, 0, 1);
        scratch.surface = std::move(s);
        scratch.cr = std::move(cr);
        scratch.width = width;
        scratch.height = height;
        return scratch;
    }

    // Keeps `scratch` (all zero again) for a later paint, a few at most.
    void give(CoverageScratch&& scratch) { kept_.give(std::move(scratch)); }

    void clear() { kept_.clear(); }

private:
    KeptMemory<CoverageScratch, ScratchBytes> kept_{16, std::size_t{16} << 20};
};

ScratchList& scratch_list() {
    static ScratchList* list = new ScratchList();  // used until the process ends
    return *list;
}

struct PixelBox {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // half-open
    bool empty() const { return x0 >= x1 || y0 >= y1; }
};

// The device pixels a path of these bounds can touch once widened by
// `margin` device pixels, within the tile. Curves stay inside their control
// points.
PixelBox reach_of(const CoveragePaint& paint, const FrameBounds& reach, double margin) {
    const double min_x = reach.min_x, min_y = reach.min_y, max_x = reach.max_x, max_y = reach.max_y;
    margin += renderer_draw::kAntialiasReach;
    PixelBox box;
    box.x0 = int(std::clamp(std::floor(min_x - margin), 0.0, double(paint.width)));
    box.y0 = int(std::clamp(std::floor(min_y - margin), double(paint.rows_begin), double(paint.rows_end)));
    box.x1 = int(std::clamp(std::ceil(max_x + margin), 0.0, double(paint.width)));
    box.y1 = int(std::clamp(std::ceil(max_y + margin), double(paint.rows_begin), double(paint.rows_end)));
    // A8 rows of a sub-view start on a 4-byte boundary.
    box.x0 &= ~3;
    return box;
}

// Composites the coverage inside `box` (tile pixels; the scratch holds the
// band's rows) with the paint's colour, then clears it.
void composite_and_clear(const CoveragePaint& paint, cairo_surface_t* scratch, const PixelBox& box) {
    cairo_surface_flush(scratch);
    unsigned char* data = cairo_image_surface_get_data(scratch);
    const int stride = cairo_image_surface_get_stride(scratch);
    const PixelBox in_band{box.x0, box.y0 - paint.rows_begin, box.x1, box.y1 - paint.rows_begin};
    unsigned char* origin = data + std::size_t(in_band.y0) * std::size_t(stride) + std::size_t(box.x0);
    {
        CairoSurface view(cairo_image_surface_create_for_data(origin, CAIRO_FORMAT_A8, box.x1 - box.x0,
                                                              box.y1 - box.y0, stride));
        if (cairo_surface_status(view.get()) == CAIRO_STATUS_SUCCESS) {
            cairo_save(paint.cr);
            cairo_identity_matrix(paint.cr);
            cairo_set_source_rgba(paint.cr, paint.r, paint.g, paint.b, paint.alpha);
            cairo_mask_surface(paint.cr, view.get(), box.x0, box.y0);
            cairo_restore(paint.cr);
        }
    }
    for (int y = in_band.y0; y < in_band.y1; ++y) {
        std::memset(data + std::size_t(y) * std::size_t(stride) + std::size_t(box.x0), 0, std::size_t(box.x1 - box.x0));
    }
    cairo_surface_mark_dirty_rectangle(scratch, box.x0, in_band.y0, box.x1 - box.x0, in_band.y1 - in_band.y0);
}

}  // namespace

bool wants_coverage_paint(const Path& path, double alpha) {
    if (!(alpha < 1.0)) return false;
    return std::any_of(path.begin(), path.end(), [](const renderer_core::RenderPathCommand& c) {
        return std::holds_alternative<renderer_core::QuadTo>(c) || std::holds_alternative<renderer_core::CubicTo>(c);
    });
}

namespace {

// The coverage of the path that `append` adds (under the matrix it is
// handed, from the paint's device pixels to the scratch's) within `reach`,
// drawn by `draw` on the scratch's context and composited with the paint.
template <class Append, class Draw>
void paint_through_coverage(const CoveragePaint& paint, const FrameBounds& reach, double margin, Append append,
                            Draw draw) {
    const PixelBox box = reach_of(paint, reach, margin);
    if (box.empty()) return;
    CoverageScratch scratch = scratch_list().take(paint.width, paint.rows_end - paint.rows_begin);
    if (!scratch.cr) throw RenderError("out of memory");
    cairo_t* cr = scratch.cr.get();
    // The band's first row is the scratch's first.
    cairo_matrix_t m = paint.m;
    m.y0 -= paint.rows_begin;
    cairo_new_path(cr);
    append(cr, m);
    draw(cr, m);
    composite_and_clear(paint, scratch.surface.get(), box);
    scratch_list().give(std::move(scratch));
}

// Strokes the path set on cr, the pen under `m` (a hairline: one pixel).
void stroke_set_path(cairo_t* cr, const cairo_matrix_t& m, double width, double miter_limit) {
    cairo_set_miter_limit(cr, miter_limit);
    if (width == 0) {
        // As in the one-step form: the path is already in device space.
        cairo_identity_matrix(cr);
        cairo_set_line_width(cr, 1.0);
    } else {
        cairo_set_matrix(cr, &m);
        cairo_set_line_width(cr, width);
    }
    cairo_stroke(cr);
}

}  // namespace

void release_coverage_scratch() { scratch_list().clear(); }

void fill_through_coverage(const CoveragePaint& paint, const Path& path) {
    paint_through_coverage(
        paint, path_reach(path, paint.m), 0,
        [&](cairo_t* cr, const cairo_matrix_t& m) {
            cairo_set_matrix(cr, &m);
            renderer_draw::append_path(cr, path);
        },
        [](cairo_t* cr, const cairo_matrix_t&) { cairo_fill(cr); });
}

void stroke_through_coverage(const CoveragePaint& paint, const Path& path, double width, double miter_limit) {
    paint_through_coverage(
        paint, path_reach(path, paint.m), renderer_draw::stroke_device_reach(paint.m, float(width), miter_limit),
        [&](cairo_t* cr, const cairo_matrix_t& m) {
            cairo_set_matrix(cr, &m);
            renderer_draw::append_path(cr, path);
        },
        [&](cairo_t* cr, const cairo_matrix_t& m) { stroke_set_path(cr, m, width, miter_limit); });
}

void stroke_through_coverage(const CoveragePaint& paint, const DevicePath& path, double width, double miter_limit) {
    paint_through_coverage(
        paint, device_path_reach(path), renderer_draw::stroke_device_reach(paint.m, float(width), miter_limit),
        [&](cairo_t* cr, const cairo_matrix_t&) {
            cairo_matrix_t shift;
            cairo_matrix_init_translate(&shift, 0, -double(paint.rows_begin));
            cairo_set_matrix(cr, &shift);
            append_device_path(cr, path);
        },
        [&](cairo_t* cr, const cairo_matrix_t& m) { stroke_set_path(cr, m, width, miter_limit); });
}

}  // namespace renderer_raster

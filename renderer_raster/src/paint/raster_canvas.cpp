#include "raster_canvas.hpp"

#include "area_fill.hpp"
#include "band_cut.hpp"
#include "coverage_paint.hpp"
#include "device_outline.hpp"
#include "memory/offscreen_memory.hpp"
#include "paint_scratch.hpp"
#include "paint_route.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "renderer_draw/cairo_path.hpp"
#include "renderer_draw/paint_reach.hpp"
#include "renderer_draw/pixel_surface.hpp"
#include "renderer_draw/scene_walker.hpp"
#include "renderer_draw/svg_draw.hpp"
#include "renderer_raster/render_error.hpp"
#include "renderer_core/image_cache.hpp"

namespace renderer_raster {

using renderer_core::Color;
using renderer_draw::append_path;
using renderer_draw::EllipseForm;
using renderer_draw::to_cairo_matrix;

namespace {

// The paint colour (painted_color); an alpha product that is not finite
// paints nothing.
Color paint_color(const Color& color, float alpha, float& paint_alpha) {
    const Color c = painted_color(color);
    const float a = c.a * alpha;
    paint_alpha = std::isfinite(a) ? std::clamp(a, 0.0f, 1.0f) : 0.0f;
    return c;
}

constexpr double miter_limit = 4.0;

}  // namespace

namespace {

void set_paint_rules(cairo_t* cr) {
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_DEFAULT);
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_MITER);
    cairo_set_miter_limit(cr, miter_limit);
}

}  // namespace

BandPainter::BandPainter(cairo_t* cr, double dx, double dy, int width, int height, int rows_begin, int rows_end)
    : cr_(cr), dx_(dx), dy_(dy), width_(width), height_(height), rows_begin_(rows_begin), rows_end_(rows_end) {
    set_paint_rules(cr_);
}

BandPainter::~BandPainter() {
    // A band given up halfway (an error) leaves its groups open.
    while (!clips_.empty()) {
        cr_ = clips_.back().parent;
        clips_.pop_back();
        cairo_restore(cr_);
    }
}

const CanvasRules& raster_rules() {
    static const CanvasRules rules{EllipseForm::ConicArcs, true, false, miter_limit};
    return rules;
}

void BandPainter::set_matrix(const Affine& t) {
    const cairo_matrix_t m = to_cairo_matrix(t, dx_, dy_);
    cairo_set_matrix(cr_, &m);
}

DeviceBox clip_pixels(const Affine& c, float left, float top, float right, float bottom, double dx, double dy) {
    double min_x = INFINITY, min_y = INFINITY, max_x = -INFINITY, max_y = -INFINITY;
    for (auto [x, y] : {std::pair{left, top}, {right, top}, {right, bottom}, {left, bottom}}) {
        const double px = double(c.a) * x + double(c.c) * y + c.e + dx;
        const double py = double(c.b) * x + double(c.d) * y + c.f + dy;
        min_x = std::min(min_x, px);
        min_y = std::min(min_y, py);
        max_x = std::max(max_x, px);
        max_y = std::max(max_y, py);
    }
    return {std::floor(min_x), std::floor(min_y), std::ceil(max_x), std::ceil(max_y)};
}

bool BandPainter::push_clip(float left, float top, float right, float bottom) {
    const Affine& c = current();
    // The offscreen covers only the device box of the clip rectangle: outside
    // it the mask is empty, so the result is the same as a full-size offscreen.
    // Within the band (outside its rows the band draws nothing) and the
    // groups around it, as cairo's own groups are.
    const DeviceBox box = clip_pixels(c, left, top, right, bottom, dx_, dy_);
    double x0 = std::max(0.0, box.x0), y0 = std::max(double(rows_begin_), box.y0);
    double x1 = std::min(double(width_), box.x1), y1 = std::min(double(rows_end_), box.y1);
    if (!(x0 < x1 && y0 < y1)) return false;
    if (!clips_.empty()) {
        const Clip& outer = clips_.back();
        x0 = std::max(x0, outer.x0);
        y0 = std::max(y0, outer.y0);
        x1 = std::min(x1, outer.x1);
        y1 = std::min(y1, outer.y1);
        // Nothing of it can show inside the group around it.
        if (!(x0 < x1 && y0 < y1)) return false;
    }
    cairo_save(cr_);
    cairo_identity_matrix(cr_);
    cairo_new_path(cr_);
    cairo_rectangle(cr_, x0, y0, x1 - x0, y1 - y0);
    cairo_clip(cr_);
    // The group's pixels, over kept memory; its device offset keeps the
    // tile's coordinates.
    CairoSurface surface = take_offscreen(int(x1 - x0), int(y1 - y0));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
        cairo_restore(cr_);
        throw RenderError("offscreen pixmap");
    }
    cairo_surface_set_device_offset(surface.get(), -x0, -y0);
    CairoContext group(cairo_create(surface.get()));
    if (cairo_status(group.get()) != CAIRO_STATUS_SUCCESS) {
        cairo_restore(cr_);
        throw RenderError("offscreen pixmap");
    }
    set_paint_rules(group.get());
    clips_.push_back({left, top, right, bottom, c, x0, y0, x1, y1, cr_, std::move(surface), std::move(group)});
    cr_ = clips_.back().context.get();
    return true;
}

void BandPainter::pop_clip() {
    Clip clip = std::move(clips_.back());
    clips_.pop_back();
    cr_ = clip.parent;
    clip.context.reset();
    cairo_surface_flush(clip.surface.get());
    CairoPattern group(cairo_pattern_create_for_surface(clip.surface.get()));
    cairo_set_source(cr_, group.get());
    // The anti-aliased clip rectangle is the mask of the offscreen.
    set_matrix(clip.transform);
    cairo_new_path(cr_);
    add_rectangle(cr_, clip.left, clip.top, double(clip.right) - clip.left, double(clip.bottom) - clip.top);
    cairo_fill(cr_);
    cairo_restore(cr_);
}

CoveragePaint BandPainter::coverage_paint(const Color& c, float alpha) const {
    return {cr_, to_cairo_matrix(current(), dx_, dy_), width_, rows_begin_, rows_end_, c.r, c.g, c.b, alpha};
}

void BandPainter::set_path(const Path& path) {
    set_matrix(current());
    cairo_new_path(cr_);
    append_path(cr_, path);
}

namespace {

// Outlines of the band's paints, in the scratch the band holds.
FramePolygon& outline_scratch() { return paint_scratch().outline; }
FramePolygon& stroke_scratch() { return paint_scratch().stroke; }
DevicePath& band_part_scratch() { return paint_scratch().band_part; }

// One closed contour: a MoveTo, segments, a Close and nothing after it.
bool is_one_closed_contour(const Path& path) {
    if (path.size() < 3 || !std::holds_alternative<renderer_core::MoveTo>(path.front()) ||
        !std::holds_alternative<renderer_core::Close>(path.back())) {
        return false;
    }
    for (std::size_t i = 1; i + 1 < path.size(); ++i) {
        if (std::holds_alternative<renderer_core::MoveTo>(path[i]) ||
            std::holds_alternative<renderer_core::Close>(path[i])) {
            return false;
        }
    }
    return true;
}

// Whether every edge of the path lies along an axis of the frame. cairo
// paints such paths as boxes, quicker than any outline.
bool is_rectilinear(const Path& path, const cairo_matrix_t& m) {
    if (m.xy != 0 || m.yx != 0) return false;
    float x = 0, y = 0, start_x = 0, start_y = 0;
    for (const renderer_core::RenderPathCommand& cmd : path) {
        if (const auto* move = std::get_if<renderer_core::MoveTo>(&cmd)) {
            x = start_x = move->x;
            y = start_y = move->y;
        } else if (const auto* line = std::get_if<renderer_core::LineTo>(&cmd)) {
            if (line->x != x && line->y != y) return false;
            x = line->x;
            y = line->y;
        } else if (std::holds_alternative<renderer_core::Close>(cmd)) {
            if (start_x != x && start_y != y) return false;
            x = start_x;
            y = start_y;
        } else {
            return false;
        }
    }
    return true;
}

// The stretch of a matrix that maps circles to circles (rotation, uniform
// scale, mirroring); 0 for any other.
double uniform_stretch(const cairo_matrix_t& m) {
    const double sx = std::hypot(m.xx, m.yx), sy = std::hypot(m.xy, m.yy);
    const double dot = m.xx * m.xy + m.yx * m.yy;
    if (!(sx > 0) || std::abs(sx - sy) > 1e-6 * sx || std::abs(dot) > 1e-6 * sx * sy) return 0;
    return sx;
}



}  // namespace

BandPixels BandPainter::band_pixels() const {
    cairo_surface_t* target = cairo_get_target(cr_);
    unsigned char* data = cairo_image_surface_get_data(target);
    const int stride = cairo_image_surface_get_stride(target);
    if (data) data += std::ptrdiff_t(rows_begin_) * stride;
    return {data, stride, int(-dx_), int(-dy_) + rows_begin_, width_, rows_end_ - rows_begin_};
}

DeviceBox BandPainter::outline_cut_box() const {
    return cut_box({nullptr, 0, int(-dx_), int(-dy_), width_, height_});
}

bool BandPainter::paint_by_area(const FramePolygon& outline, const Color& c, float alpha) {
    cairo_surface_t* target = cairo_get_target(cr_);
    cairo_surface_flush(target);
    const BandPixels band = band_pixels();
    if (!band.data) return false;
    fill_polygon(band, outline, premultiplied_pixel(c, alpha), paint_scratch().coverage);
    cairo_surface_mark_dirty(target);
    return true;
}

bool area_fill_form(const Path& path, const cairo_matrix_t& m, AreaPaint& out) {
    if (is_rectilinear(path, m)) return false;
    out.reach = path_reach(path, m);
    if (!out.reach.fits()) return false;
    out.margin = 1;
    return true;
}

bool build_area_fill(const Path& path, const Affine& t, AreaPaint& out) {
    const cairo_matrix_t m = to_cairo_matrix(t);
    return area_fill_form(path, m, out) && flatten_path(path, m, out.reach, out.outline);
}

bool build_area_stroke(const Path& path, const Affine& t, float width, AreaPaint& out) {
    if (!(width > 0.0f) || !is_one_closed_contour(path)) return false;
    const cairo_matrix_t m = to_cairo_matrix(t);
    const double stretch = uniform_stretch(m);
    if (stretch == 0 || is_rectilinear(path, m)) return false;
    out.reach = path_reach(path, m);
    if (!out.reach.fits()) return false;
    const double half_width = double(width) * stretch / 2;
    // Miter joins reach at most miter_limit half widths from the path.
    out.margin = half_width * miter_limit + 1;
    const PaintScratchLease scratch;
    FramePolygon& outline = outline_scratch();
    return flatten_path(path, m, out.reach, outline) &&
           convex_stroke_outline(outline, half_width, miter_limit, out.outline);
}

void BandPainter::paint_area(const AreaPaint& area, const Color& c, float alpha) {
    if (!area.reach.meets(band_pixels(), area.margin)) return;  // nothing of it in this band
    if (!paint_by_area(area.outline, c, alpha)) paint_outline(area.outline, c, alpha);
}

void BandPainter::paint_outline(const FramePolygon& outline, const Color& c, float alpha) {
    if (outline.contours() == 0) return;
    cairo_identity_matrix(cr_);
    cairo_new_path(cr_);
    append_outline(cr_, outline, dx_, dy_);
    cairo_set_source_rgba(cr_, c.r, c.g, c.b, alpha);
    cairo_fill(cr_);
}

PathFacts fill_facts(const Path& path, const Affine& t) {
    const cairo_matrix_t m = to_cairo_matrix(t);
    PathFacts f;
    f.reach = path_reach(path, m);
    f.takes_edges = cairo_takes_edges(path, m, 0);
    return f;
}

bool stroke_facts(const Path& path, const Affine& t, float width, PathFacts& f) {
    if (!(width >= 0.0f) || !std::isfinite(width)) return false;
    const cairo_matrix_t m = to_cairo_matrix(t);
    const bool hairline = width == 0.0f;
    f.pen = renderer_draw::stroke_device_reach(m, width, miter_limit) + renderer_draw::kAntialiasReach;
    f.reach = path_reach(path, m);
    f.takes_edges = cairo_takes_edges(path, m, f.pen);
    f.passes_curvature = false;
    if (f.takes_edges) {
        cairo_matrix_t identity;
        cairo_matrix_init_identity(&identity);
        f.passes_curvature = stroke_passes_curvature(path, hairline ? m : identity, hairline ? 0.5 : double(width) / 2);
    }
    return true;
}

void BandPainter::fill(const Path& path, const AreaPaint* area, const Color& color, float alpha,
                       const PathFacts& f) {
    float a = 0;
    const Color c = paint_color(color, alpha, a);
    if (a <= 0.0f) return;
    const cairo_matrix_t m = to_cairo_matrix(current());
    FillFacts facts;
    facts.area = area != nullptr;
    if (!facts.area) {
        facts.cairo_holds = within_cairo_reach(f.reach, 0, band_pixels()) && f.takes_edges;
        facts.coverage = wants_coverage_paint(path, a);
    }
    switch (choose_fill_route(facts)) {
        case FillRoute::Area: paint_area(*area, c, a); return;
        case FillRoute::FarOutline: {
            FramePolygon& outline = outline_scratch();
            if (cut_fill_outline(path, m, outline_cut_box(), outline)) paint_outline(outline, c, a);
            return;
        }
        case FillRoute::Coverage: fill_through_coverage(coverage_paint(c, a), path); return;
        case FillRoute::Cairo:
            set_path(path);
            cairo_set_source_rgba(cr_, c.r, c.g, c.b, a);
            cairo_fill(cr_);
            return;
    }
}

void BandPainter::stroke(const Path& path, const AreaPaint* area, const Color& color, float alpha, float width,
                         const PathFacts& f) {
    // A negative, not-a-number or infinite width draws no stroke.
    if (!(width >= 0.0f) || !std::isfinite(width)) return;
    float a = 0;
    const Color c = paint_color(color, alpha, a);
    if (a <= 0.0f) return;
    const cairo_matrix_t m = to_cairo_matrix(current());
    const bool hairline = width == 0.0f;
    DevicePath& part = band_part_scratch();
    StrokeFacts facts;
    facts.area = area != nullptr;
    if (!facts.area) {
        const double reach = f.pen;
        facts.cairo_holds = within_cairo_reach(f.reach, reach, band_pixels()) && f.takes_edges;
        facts.passes_curvature = facts.cairo_holds && f.passes_curvature;
        facts.coverage = wants_coverage_paint(path, a);
        if (facts.cairo_holds && !facts.passes_curvature) {
            // cairo strokes a path whole, whatever part of it the band shows.
            const double rows = rows_end_ - rows_begin_;
            const cairo_matrix_t device = to_cairo_matrix(current(), dx_, dy_);
            // Under no shift the device matrix is the frame's.
            const FrameBounds tall = dx_ == 0 && dy_ == 0 ? f.reach : path_reach(path, device);
            facts.band_part = tall.max_y - tall.min_y > 4 * rows &&
                              stroke_part_within(path, device, rows_begin_, rows_end_, reach, rows, part);
        }
    }
    const StrokeRoute route = choose_stroke_route(facts);
    switch (route) {
        case StrokeRoute::Area: paint_area(*area, c, a); return;
        case StrokeRoute::Outline: {
            FramePolygon& outline = stroke_scratch();
            if (stroke_pieces(path, m, width, miter_limit, outline_cut_box(), outline)) paint_outline(outline, c, a);
            return;
        }
        case StrokeRoute::CoveragePart: stroke_through_coverage(coverage_paint(c, a), part, width, miter_limit); return;
        case StrokeRoute::Coverage: stroke_through_coverage(coverage_paint(c, a), path, width, miter_limit); return;
        case StrokeRoute::CairoPart:
            cairo_identity_matrix(cr_);
            cairo_new_path(cr_);
            append_device_path(cr_, part);
            set_matrix(current());
            break;
        case StrokeRoute::Cairo: set_path(path); break;
    }
    if (hairline) {
        // One device pixel wide whatever the transform. cairo draws nothing
        // for width 0, so the path (already in device space) is stroked
        // under the identity.
        cairo_identity_matrix(cr_);
        cairo_set_line_width(cr_, 1.0);
    } else {
        cairo_set_line_width(cr_, width);
    }
    cairo_set_source_rgba(cr_, c.r, c.g, c.b, a);
    cairo_stroke(cr_);
}

void BandPainter::glyph(const renderer_core::GlyphOutline& glyph, float block_offset, bool in_clip, const Color* fill,
                        const Color* stroke, float alpha, float width) {
    GlyphScratch& s = paint_scratch().glyph;
    if (!renderer_draw::glyph_path(glyph, block_offset, s.placed, s.path)) return;
    const Path& path = s.path;
    if (fill) {
        const cairo_matrix_t m = to_cairo_matrix(current());
        if (in_clip || !area_fill_form(path, m, s.area)) {
            this->fill(path, nullptr, *fill, alpha, fill_facts(path, current()));
        } else if (s.area.reach.meets(band_pixels(), s.area.margin)) {
            // (An area fill that cannot reach the band paints nothing: its
            // outline is not built.)
            if (flatten_path(path, m, s.area.reach, s.area.outline)) {
                this->fill(path, &s.area, *fill, alpha, {});
            } else {
                this->fill(path, nullptr, *fill, alpha, fill_facts(path, current()));
            }
        }
    }
    if (stroke) {
        if (!in_clip && build_area_stroke(path, current(), width, s.area)) {
            this->stroke(path, &s.area, *stroke, alpha, width, {});
        } else {
            PathFacts facts;
            (void)stroke_facts(path, current(), width, facts);
            this->stroke(path, nullptr, *stroke, alpha, width, facts);
        }
    }
}

namespace {

void fill_from(cairo_t* cr, cairo_surface_t* surface, double x, double y) {
    CairoPattern pattern(cairo_pattern_create_for_surface(surface));
    cairo_pattern_set_filter(pattern.get(), CAIRO_FILTER_BILINEAR);
    cairo_pattern_set_extend(pattern.get(), CAIRO_EXTEND_PAD);
    cairo_matrix_t shift;
    cairo_matrix_init_translate(&shift, -x, -y);
    cairo_pattern_set_matrix(pattern.get(), &shift);
    cairo_set_source(cr, pattern.get());
}

// Where one side of a tile's cell lies on the device: an edge of the image
// where it has one, else its seam with the neighbour, cut at a whole device
// pixel so that neighbours meet without a gap or an overlap.
double device_edge(double scale, double offset, std::uint32_t at, bool image_edge) {
    const double d = scale * at + offset;
    return image_edge ? d : std::round(d);
}

}  // namespace

using renderer_draw::DeviceBox;

void add_rectangle(cairo_t* cr, double x, double y, double w, double h) {
    cairo_matrix_t m;
    cairo_get_matrix(cr, &m);
    if (cairo_takes_rectangle(m, x, y, w, h)) {
        cairo_rectangle(cr, x, y, w, h);
        return;
    }
    const DeviceBox clip = renderer_draw::device_clip(cr);
    const DeviceBox near{clip.x0 - 2, clip.y0 - 2, clip.x1 + 2, clip.y1 + 2};
    const FramePolygon part = cut_rectangle(m, x, y, w, h, near);
    cairo_identity_matrix(cr);
    append_outline(cr, part, 0, 0);
    cairo_set_matrix(cr, &m);
}

void fill_with_image(cairo_t* cr, const renderer_core::RasterImage& image) {
    cairo_new_path(cr);
    if (image.tiles.size() == 1) {
        cairo_matrix_t m;
        cairo_get_matrix(cr, &m);
        if (!renderer_draw::device_box(m, 0, 0, image.width, image.height).meets(renderer_draw::device_clip(cr))) {
            return;
        }
        CairoSurface surface = renderer_draw::surface_over_pixels(renderer_draw::tile_pixels(image.tiles[0]));
        if (!surface) return;
        fill_from(cr, surface.get(), 0, 0);
        add_rectangle(cr, 0, 0, image.width, image.height);
        cairo_fill(cr);
        return;
    }
    // Tile by tile. Each tile's pixels reach one pixel into its neighbours,
    // so that filtering at a seam reads the same pixels as across one
    // surface. Tiles that cannot reach the clip are skipped: far ones would
    // lie beyond the coordinates cairo can hold.
    cairo_matrix_t m;
    cairo_get_matrix(cr, &m);
    const DeviceBox clip = renderer_draw::device_clip(cr);
    const double margin = 2;  // what filtering can add around a cell
    const DeviceBox visible{clip.x0 - margin, clip.y0 - margin, clip.x1 + margin, clip.y1 + margin};
    const bool upright = m.xy == 0 && m.yx == 0;
    for (const renderer_core::RasterTile& t : image.tiles) {
        if (!renderer_draw::device_box(m, t.x, t.y, t.width, t.height).meets(visible)) continue;
        CairoSurface surface = renderer_draw::surface_over_pixels(renderer_draw::tile_pixels(t));
        if (!surface) return;
        fill_from(cr, surface.get(), t.stored_x, t.stored_y);
        if (upright) {
            // The cell on the device, its outer edges exact, so they keep
            // their anti-aliasing; held within the clip, which also keeps it
            // within cairo's coordinates.
            double l = device_edge(m.xx, m.x0, t.x, t.x == 0);
            double r = device_edge(m.xx, m.x0, t.right(), t.right() == image.width);
            double top = device_edge(m.yy, m.y0, t.y, t.y == 0);
            double bottom = device_edge(m.yy, m.y0, t.bottom(), t.bottom() == image.height);
            if (l > r) std::swap(l, r);
            if (top > bottom) std::swap(top, bottom);
            l = std::max(l, visible.x0);
            r = std::min(r, visible.x1);
            top = std::max(top, visible.y0);
            bottom = std::min(bottom, visible.y1);
            if (!(l < r && top < bottom)) continue;
            cairo_identity_matrix(cr);
            cairo_rectangle(cr, l, top, r - l, bottom - top);
            cairo_set_matrix(cr, &m);
        } else {
            add_rectangle(cr, t.x, t.y, t.width, t.height);
        }
        cairo_fill(cr);
    }
}

void BandPainter::image(const OffscreenSource& source, const ImageOffscreen* prepared) {
    if (opaque_image(source.opacity)) {
        if (source.raster) {
            const Affine tm = current() * Affine::translate(source.box.offset_x, source.box.offset_y) *
                              Affine::scale(source.box.scale_x, source.box.scale_y);
            if (!tm.is_drawable()) return;
            set_matrix(tm);
            fill_with_image(cr_, *source.raster);
            return;
        }
        if (!source.svg) return;
        // librsvg draws straight onto the band: its blend modes meet what
        // lies beneath, and what it draws beyond the box is kept.
        const double w = double(source.svg_width) * source.box.scale_x;
        const double h = double(source.svg_height) * source.box.scale_y;
        const Affine t = current() * Affine::translate(source.box.offset_x, source.box.offset_y);
        if (!t.is_drawable()) return;
        const DeviceBox d = renderer_draw::device_box(to_cairo_matrix(t, dx_, dy_), 0, 0, w, h);
        if (!d.meets(DeviceBox{0, double(rows_begin_), double(width_), double(rows_end_)})) return;
        // Its own paths cannot be cut: one that reaches beyond what cairo
        // holds goes through an offscreen of node units.
        if (within_cairo_reach(d)) {
            set_matrix(t);
            (void)renderer_draw::draw_svg(*source.svg, cr_, w, h);
            return;
        }
    } else if (!source.raster && !source.svg) {
        return;
    }
    set_matrix(current());
    if (prepared) {
        draw_offscreen(cr_, *prepared);
        return;
    }
    // The band's rows, in frame pixels.
    const DeviceBox band{-dx_, rows_begin_ - dy_, width_ - dx_, rows_end_ - dy_};
    const OffscreenPlan plan = plan_offscreen(source, current(), band);
    if (!plan.draws()) return;
    draw_offscreen(cr_, *render_offscreen(source, plan));
}

}  // namespace renderer_raster

#include "raster_canvas.hpp"

#include "area_fill.hpp"
#include "band_cut.hpp"
#include "coverage_paint.hpp"
#include "device_outline.hpp"
#include "offscreen_memory.hpp"
#include "paint_scratch.hpp"
#include "paint_route.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "renderer_draw/cairo_path.hpp"
#include "renderer_draw/paint_reach.hpp"
#include "renderer_draw/pixel_surface.hpp"
#include "renderer_draw/svg_draw.hpp"
#include "renderer_raster/render.hpp"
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

// Memory a paint cannot have fails the frame.
void check_memory(cairo_status_t status) {
    if (status == CAIRO_STATUS_NO_MEMORY) throw RenderError("out of memory");
}

// The largest side of one offscreen of a translucent image, in pixels.
constexpr std::int64_t kOffscreenSide = 4096;

// The side of an offscreen of node units for a box side: its ceiling,
// saturated to u32, at least 1; 0 when it passes the row limit.
double offscreen_side(float side) {
    const float c = std::ceil(side);
    if (c > float(max_frame_width)) return 0;
    if (!(c >= 1.0f)) return 1;
    return c >= 4294967296.0f ? 4294967295.0 : double(std::uint32_t(c));
}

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

RasterCanvas::RasterCanvas(cairo_t* cr, const Affine& base, double dx, double dy, int width, int height,
                           int rows_begin, int rows_end)
    : cr_(cr), dx_(dx), dy_(dy), width_(width), height_(height), rows_begin_(rows_begin), rows_end_(rows_end),
      transforms_(base) {
    set_paint_rules(cr_);
}

RasterCanvas::~RasterCanvas() {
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

const CanvasRules& RasterCanvas::rules() const { return raster_rules(); }

void RasterCanvas::set_matrix(const Affine& t) {
    const cairo_matrix_t m = to_cairo_matrix(t, dx_, dy_);
    cairo_set_matrix(cr_, &m);
}

bool RasterCanvas::push_clip_rect(float left, float top, float right, float bottom) {
    const Affine& c = current();
    double min_x = INFINITY, min_y = INFINITY, max_x = -INFINITY, max_y = -INFINITY;
    for (auto [x, y] : {std::pair{left, top}, {right, top}, {right, bottom}, {left, bottom}}) {
        const double px = double(c.a) * x + double(c.c) * y + c.e + dx_;
        const double py = double(c.b) * x + double(c.d) * y + c.f + dy_;
        min_x = std::min(min_x, px);
        min_y = std::min(min_y, py);
        max_x = std::max(max_x, px);
        max_y = std::max(max_y, py);
    }
    // The offscreen covers only the device box of the clip rectangle: outside
    // it the mask is empty, so the result is the same as a full-size offscreen.
    // Within the band (outside its rows the band draws nothing) and the
    // groups around it, as cairo's own groups are.
    double x0 = std::max(0.0, std::floor(min_x)), y0 = std::max(double(rows_begin_), std::floor(min_y));
    double x1 = std::min(double(width_), std::ceil(max_x)), y1 = std::min(double(rows_end_), std::ceil(max_y));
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

bool RasterCanvas::may_reach(float left, float top, float right, float bottom,
                             std::optional<float> stroke_width) const {
    const DeviceBox d = renderer_draw::paint_reach(to_cairo_matrix(current(), dx_, dy_), DeviceBox{left, top, right, bottom},
                                                   stroke_width, miter_limit);
    return d.meets(DeviceBox{0, double(rows_begin_), double(width_), double(rows_end_)});
}

void RasterCanvas::pop_clip() {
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

CoveragePaint RasterCanvas::coverage_paint(const Color& c, float alpha) const {
    return {cr_, to_cairo_matrix(current(), dx_, dy_), width_, rows_begin_, rows_end_, c.r, c.g, c.b, alpha};
}

void RasterCanvas::set_path(const Path& path) {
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

TilePixels RasterCanvas::tile_pixels() const {
    cairo_surface_t* target = cairo_get_target(cr_);
    unsigned char* data = cairo_image_surface_get_data(target);
    const int stride = cairo_image_surface_get_stride(target);
    if (data) data += std::ptrdiff_t(rows_begin_) * stride;
    return {data, stride, int(-dx_), int(-dy_) + rows_begin_, width_, rows_end_ - rows_begin_};
}

DeviceBox RasterCanvas::outline_cut_box() const {
    return cut_box({nullptr, 0, int(-dx_), int(-dy_), width_, height_});
}

bool RasterCanvas::paint_by_area(const FramePolygon& outline, const Color& c, float alpha) {
    cairo_surface_t* target = cairo_get_target(cr_);
    cairo_surface_flush(target);
    const TilePixels tile = tile_pixels();
    if (!tile.data) return false;
    fill_polygon(tile, outline, premultiplied_pixel(c, alpha), paint_scratch().coverage);
    cairo_surface_mark_dirty(target);
    return true;
}

bool build_area_fill(const Path& path, const Affine& t, AreaPaint& out) {
    const cairo_matrix_t m = to_cairo_matrix(t);
    if (is_rectilinear(path, m)) return false;
    out.reach = path_reach(path, m);
    if (!out.reach.fits()) return false;
    out.margin = 1;
    return flatten_path(path, m, out.reach, out.outline);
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

void RasterCanvas::paint_area(const AreaPaint& area, const Color& c, float alpha) {
    if (!area.reach.meets(tile_pixels(), area.margin)) return;  // nothing of it in this tile
    if (!paint_by_area(area.outline, c, alpha)) paint_outline(area.outline, c, alpha);
}

void RasterCanvas::paint_outline(const FramePolygon& outline, const Color& c, float alpha) {
    if (outline.contours() == 0) return;
    cairo_identity_matrix(cr_);
    cairo_new_path(cr_);
    append_outline(cr_, outline, dx_, dy_);
    cairo_set_source_rgba(cr_, c.r, c.g, c.b, alpha);
    cairo_fill(cr_);
}

void RasterCanvas::fill_path(const Path& path, const Color& color, float alpha) {
    AreaPaint area;  // the walker never drives a band's canvas: replay places its paints
    const bool by_area = clips_.empty() && build_area_fill(path, current(), area);
    fill_placed(path, by_area ? &area : nullptr, color, alpha);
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

void RasterCanvas::fill_placed(const Path& path, const AreaPaint* area, const Color& color, float alpha,
                               const PathFacts* known) {
    float a = 0;
    const Color c = paint_color(color, alpha, a);
    if (a <= 0.0f) return;
    const cairo_matrix_t m = to_cairo_matrix(current());
    FillFacts facts;
    facts.area = area != nullptr;
    if (!facts.area) {
        const PathFacts f = known ? *known : fill_facts(path, current());
        facts.cairo_holds = within_cairo_reach(f.reach, 0, tile_pixels()) && f.takes_edges;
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

void RasterCanvas::stroke_path(const Path& path, const Color& color, float alpha, float width) {
    AreaPaint area;  // the walker never drives a band's canvas: replay places its paints
    const bool by_area = clips_.empty() && build_area_stroke(path, current(), width, area);
    stroke_placed(path, by_area ? &area : nullptr, color, alpha, width);
}

void RasterCanvas::stroke_placed(const Path& path, const AreaPaint* area, const Color& color, float alpha,
                                 float width, const PathFacts* known) {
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
        PathFacts f;
        if (known) {
            f = *known;
        } else {
            (void)stroke_facts(path, current(), width, f);
        }
        const double reach = f.pen;
        facts.cairo_holds = within_cairo_reach(f.reach, reach, tile_pixels()) && f.takes_edges;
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

RasterCanvas::Region RasterCanvas::visible_region(const Affine& t, double w, double h) const {
    cairo_matrix_t m = to_cairo_matrix(t, dx_, dy_);
    if (cairo_matrix_invert(&m) != CAIRO_STATUS_SUCCESS) return {};
    double min_x = INFINITY, min_y = INFINITY, max_x = -INFINITY, max_y = -INFINITY;
    // The band's rows of the tile.
    const double top = rows_begin_, bottom = rows_end_;
    for (auto [x, y] : {std::pair{0.0, top}, {double(width_), top}, {double(width_), bottom}, {0.0, bottom}}) {
        cairo_matrix_transform_point(&m, &x, &y);
        min_x = std::min(min_x, x);
        min_y = std::min(min_y, y);
        max_x = std::max(max_x, x);
        max_y = std::max(max_y, y);
    }
    // One unit of margin keeps every sample the tile can take inside.
    const double x0 = std::max(0.0, std::floor(min_x) - 1), y0 = std::max(0.0, std::floor(min_y) - 1);
    const double x1 = std::min(w, std::ceil(max_x) + 1), y1 = std::min(h, std::ceil(max_y) + 1);
    if (!(x0 < x1 && y0 < y1)) return {};
    return {std::int64_t(x0), std::int64_t(y0), std::int64_t(x1 - x0), std::int64_t(y1 - y0)};
}

void RasterCanvas::draw_through_offscreens(const Region& region, double box_w, double box_h, float opacity,
                                           const OffscreenDraw& draw) {
    const double op = std::clamp(double(opacity), 0.0, 1.0);
    if (!(op > 0.0)) return;  // also not-a-number
    // Node units per offscreen pixel: 1 unless the part of the box the tile
    // shows holds more units than a frame may have pixels.
    const double units = double(region.width) * double(region.height);
    const std::int64_t step =
        units > double(max_frame_pixels) ? std::int64_t(std::ceil(std::sqrt(units / double(max_frame_pixels)))) : 1;
    const std::int64_t part_side = kOffscreenSide * step;
    const bool split = region.width > part_side || region.height > part_side;
    const std::int64_t right = region.x + region.width, bottom = region.y + region.height;
    // Parts on the region's edge reach beyond it, where only the box clips.
    const double beyond = 64;
    for (std::int64_t y = region.y; y < bottom; y += part_side) {
        for (std::int64_t x = region.x; x < right; x += part_side) {
            const std::int64_t w = std::min(part_side, right - x), h = std::min(part_side, bottom - y);
            const int pw = int((w + step - 1) / step), ph = int((h + step - 1) / step);
            CairoSurface offscreen = take_offscreen(pw, ph);
            if (cairo_surface_status(offscreen.get()) != CAIRO_STATUS_SUCCESS) throw RenderError("offscreen pixmap");
            cairo_matrix_t from_node;
            cairo_matrix_init_scale(&from_node, 1.0 / double(step), 1.0 / double(step));
            cairo_matrix_translate(&from_node, -double(x), -double(y));
            {
                CairoContext ocr(cairo_create(offscreen.get()));
                check_memory(cairo_status(ocr.get()));
                const bool drawn = draw(ocr.get(), from_node);
                check_memory(cairo_status(ocr.get()));
                if (!drawn || cairo_status(ocr.get()) != CAIRO_STATUS_SUCCESS) return;
                // The opacity goes into the offscreen and the box is filled
                // with it: cairo composites a paint with alpha under a clip
                // wrongly next to the far edge of a 32,767-pixel tile.
                if (op < 1.0) {
                    cairo_identity_matrix(ocr.get());
                    cairo_set_operator(ocr.get(), CAIRO_OPERATOR_DEST_IN);
                    cairo_paint_with_alpha(ocr.get(), op);
                }
            }
            cairo_surface_flush(offscreen.get());
            CairoPattern pattern(cairo_pattern_create_for_surface(offscreen.get()));
            cairo_pattern_set_filter(pattern.get(), CAIRO_FILTER_NEAREST);
            cairo_pattern_set_extend(pattern.get(), CAIRO_EXTEND_PAD);
            cairo_pattern_set_matrix(pattern.get(), &from_node);
            cairo_save(cr_);
            set_matrix(current());
            if (split) {
                // Each device pixel from the one part its centre lies in:
                // parts meet without a seam and paint no pixel twice.
                const double x0 = x == region.x ? double(x) - beyond : double(x);
                const double y0 = y == region.y ? double(y) - beyond : double(y);
                const double x1 = x + w == right ? double(x + w) + beyond : double(x + w);
                const double y1 = y + h == bottom ? double(y + h) + beyond : double(y + h);
                cairo_set_antialias(cr_, CAIRO_ANTIALIAS_NONE);
                cairo_new_path(cr_);
                add_rectangle(cr_, x0, y0, x1 - x0, y1 - y0);
                cairo_clip(cr_);
                cairo_set_antialias(cr_, CAIRO_ANTIALIAS_DEFAULT);
            }
            cairo_set_source(cr_, pattern.get());
            cairo_new_path(cr_);
            add_rectangle(cr_, 0, 0, box_w, box_h);
            cairo_fill(cr_);
            cairo_restore(cr_);
        }
    }
}

void RasterCanvas::draw_raster_image(std::string_view, const RasterView& image, const ImageBox& box,
                                     float opacity) {
    const Affine m = Affine::translate(box.offset_x, box.offset_y) * Affine::scale(box.scale_x, box.scale_y);
    if (std::abs(opacity - 1.0f) < 1e-6f) {
        const Affine tm = current() * m;
        if (!tm.is_drawable()) return;
        set_matrix(tm);
        fill_with_image(cr_, *image.image);
        return;
    }
    // Below full opacity the image is rasterised at one pixel per node unit,
    // clipped to the box, and that offscreen is drawn with the opacity.
    const double ow = offscreen_side(box.width), oh = offscreen_side(box.height);
    if (ow == 0 || oh == 0 || !m.is_drawable()) return;
    const Region region = visible_region(current(), ow, oh);
    if (region.width <= 0 || region.height <= 0) return;
    const cairo_matrix_t image_to_node = to_cairo_matrix(m);
    draw_through_offscreens(region, ow, oh, opacity, [&](cairo_t* ocr, const cairo_matrix_t& from_node) {
        cairo_matrix_t om;
        cairo_matrix_multiply(&om, &image_to_node, &from_node);
        cairo_set_matrix(ocr, &om);
        fill_with_image(ocr, *image.image);
        return true;
    });
}

namespace {

// The document's size as draw_svg stretches its natural extent, over
// (0, 0)-(w, h) of the box's units.
struct SvgExtent {
    double w, h;
};
SvgExtent svg_extent(const renderer_core::ImageResource& svg, const ImageBox& box) {
    return {double(svg.size.width) * box.scale_x, double(svg.size.height) * box.scale_y};
}

bool opaque_svg(float opacity) { return std::abs(opacity - 1.0f) < 1e-6f; }

// Whether cairo can draw the document straight under the device box `d`:
// its own paths cannot be cut, so one that reaches beyond what cairo holds
// is drawn through an offscreen of node units.
bool within_cairo_reach(const DeviceBox& d) {
    return std::abs(d.x0) < kCairoReach && std::abs(d.x1) < kCairoReach && std::abs(d.y0) < kCairoReach &&
           std::abs(d.y1) < kCairoReach;
}

}  // namespace

DrawnSvg draw_svg_once(const renderer_core::ImageResource& svg, const ImageBox& box, const Affine& transform,
                       float opacity, std::uint32_t width, std::uint32_t height) {
    const auto* content = std::get_if<renderer_core::SvgContent>(&svg.content);
    if (!content || !content->tree || !opaque_svg(opacity)) return {};
    const auto [w, h] = svg_extent(svg, box);
    const Affine t = transform * Affine::translate(box.offset_x, box.offset_y);
    if (!t.is_drawable()) return {};
    const DeviceBox d = renderer_draw::device_box(to_cairo_matrix(t), 0, 0, w, h);
    if (!within_cairo_reach(d)) return {};
    const double x0 = std::max(0.0, std::floor(d.x0)), y0 = std::max(0.0, std::floor(d.y0));
    const double x1 = std::min(double(width), std::ceil(d.x1)), y1 = std::min(double(height), std::ceil(d.y1));
    if (!(x0 < x1 && y0 < y1) || x1 - x0 > cairo_max_side || y1 - y0 > cairo_max_side) return {};
    CairoSurface surface = take_offscreen(int(x1 - x0), int(y1 - y0));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) throw RenderError("offscreen pixmap");
    {
        CairoContext cr(cairo_create(surface.get()));
        check_memory(cairo_status(cr.get()));
        set_paint_rules(cr.get());
        const cairo_matrix_t m = to_cairo_matrix(t, -x0, -y0);
        cairo_set_matrix(cr.get(), &m);
        (void)renderer_draw::draw_svg(*content->tree, cr.get(), w, h);
        check_memory(cairo_status(cr.get()));
        if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) return {};
    }
    cairo_surface_flush(surface.get());
    return {std::move(surface), int(x0), int(y0)};
}

void RasterCanvas::lay_over(const DrawnSvg& drawn) {
    cairo_save(cr_);
    cairo_identity_matrix(cr_);
    cairo_set_source_surface(cr_, drawn.pixels.get(), drawn.x + dx_, drawn.y + dy_);
    cairo_paint(cr_);
    cairo_restore(cr_);
}

void RasterCanvas::draw_svg_image(const renderer_core::ImageResourcePtr& svg_ptr, const ImageBox& box,
                                  float opacity) {
    const renderer_core::ImageResource& svg = *svg_ptr;
    const auto* content = std::get_if<renderer_core::SvgContent>(&svg.content);
    if (!content || !content->tree) return;
    const auto [w, h] = svg_extent(svg, box);
    const Affine offset = Affine::translate(box.offset_x, box.offset_y);
    if (opaque_svg(opacity)) {
        const Affine t = current() * offset;
        if (!t.is_drawable()) return;
        const DeviceBox d = renderer_draw::device_box(to_cairo_matrix(t, dx_, dy_), 0, 0, w, h);
        if (!d.meets(DeviceBox{0, double(rows_begin_), double(width_), double(rows_end_)})) return;
        if (within_cairo_reach(d)) {
            set_matrix(t);
            (void)renderer_draw::draw_svg(*content->tree, cr_, w, h);
            return;
        }
    }
    const double ow = offscreen_side(box.width), oh = offscreen_side(box.height);
    if (ow == 0 || oh == 0) return;
    const Region region = visible_region(current(), ow, oh);
    if (region.width <= 0 || region.height <= 0) return;
    const cairo_matrix_t to_node = to_cairo_matrix(offset);
    draw_through_offscreens(region, ow, oh, opacity, [&](cairo_t* ocr, const cairo_matrix_t& from_node) {
        cairo_matrix_t om;
        cairo_matrix_multiply(&om, &to_node, &from_node);
        cairo_set_matrix(ocr, &om);
        return bool(renderer_draw::draw_svg(*content->tree, ocr, w, h));
    });
}

}  // namespace renderer_raster

/*
 * Fills path outlines into a band's ARGB32 pixels in software. path_reach bounds a path by its
 * control points in frame space, and flatten_path turns it into a polygon of contours.
 * fill_polygon then adds each edge's signed area into a float cell buffer, chunk by chunk of rows.
 * sweep_row runs a sum along each row into a coverage byte and paints the premultiplied colour
 * OVER the band with pixman's rounding. convex_stroke_outline turns a convex closed contour into a
 * ring of two contours that the same fill paints as a stroke.
 */
#include "area_fill.hpp"

#include "paint_scratch.hpp"

#include <algorithm>
#include <cstring>
#include <span>
#include <cmath>
#include <memory>
#include <numbers>
#include <variant>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace renderer_raster {

using renderer_core::Color;
using renderer_draw::Path;

namespace {

// Flattening tolerance in pixels (cairo's default).
constexpr double kTolerance = 0.1;
// Outlines wider or taller than this are left to cairo.
constexpr double kMaxSide = 65536;
// Cells of the coverage buffer: rows are swept in chunks that fit it.
constexpr std::size_t kMaxCells = std::size_t{1} << 18;
// Rows of one chunk: with the point limit, this bounds the edge pieces one
// chunk records.
constexpr int kMaxChunkRows = 128;
// Caps on one curve's segments and on a flattened polygon's points; past the latter, flatten_path
// returns false.
constexpr int kMaxCurveSegments = 4096;
constexpr std::size_t kMaxPoints = 16384;

// Applies a cairo affine matrix: x' = xx·x + xy·y + x0, y' = yx·x + yy·y + y0.
FramePoint to_frame(const cairo_matrix_t& m, double x, double y) {
    return {m.xx * x + m.xy * y + m.x0, m.yx * x + m.yy * y + m.y0};
}

double norm(double x, double y) { return std::sqrt(x * x + y * y); }

// Segments that keep a curve within the tolerance of its flattening (Wang's
// bound): sqrt(n (n - 1) / 8 · largest second difference / tolerance).
int segments_for(double second_difference, double degree_factor) {
    // The factor is n(n − 1)/8 for degree n: 0.25 for quadratics, 0.75 for cubics. A quadratic
    // whose second difference is 10 px gives sqrt(0.25 · 10 / 0.1) = 5 segments.
    const double n = std::ceil(std::sqrt(degree_factor * second_difference / kTolerance));
    // A straight curve (difference 0) and a NaN both give one segment.
    if (!(n >= 1)) return 1;
    return int(std::min<double>(n, kMaxCurveSegments));
}

void add_quad(FramePolygon& out, const FramePoint& p0, const FramePoint& p1, const FramePoint& p2) {
    const int n = segments_for(norm(p0.x - 2 * p1.x + p2.x, p0.y - 2 * p1.y + p2.y), 0.25);
    // Only the inner points and the end point are added; the start is already the polygon's last
    // point.
    for (int i = 1; i < n; ++i) {
        const double t = double(i) / n, u = 1 - t;
        out.points.push_back({u * u * p0.x + 2 * u * t * p1.x + t * t * p2.x,
                              u * u * p0.y + 2 * u * t * p1.y + t * t * p2.y});
    }
    out.points.push_back(p2);
}

void add_cubic(FramePolygon& out, const FramePoint& p0, const FramePoint& p1, const FramePoint& p2,
               const FramePoint& p3) {
    const double d1 = norm(p0.x - 2 * p1.x + p2.x, p0.y - 2 * p1.y + p2.y);
    const double d2 = norm(p1.x - 2 * p2.x + p3.x, p1.y - 2 * p2.y + p3.y);
    const int n = segments_for(std::max(d1, d2), 0.75);
    for (int i = 1; i < n; ++i) {
        const double t = double(i) / n, u = 1 - t;
        const double b0 = u * u * u, b1 = 3 * u * u * t, b2 = 3 * u * t * t, b3 = t * t * t;
        out.points.push_back({b0 * p0.x + b1 * p1.x + b2 * p2.x + b3 * p3.x,
                              b0 * p0.y + b1 * p1.y + b2 * p2.y + b3 * p3.y});
    }
    out.points.push_back(p3);
}

using Coverage = AreaCoverage;
using Touched = TouchedCells;

// Adds the signed area of the edge a → b to the cells of rows
// [row_lo, row_hi) (relative to the buffer's top-left at (ox, oy)). Each row's
// part is worked out from the edge's end points alone.
void add_edge(Coverage& cov, std::size_t stride, int row_lo, int row_hi, FramePoint a, FramePoint b) {
    // A horizontal edge covers no height, so it adds nothing.
    if (a.y == b.y) return;
    double dir = 1;
    // Edges are walked downward, and dir keeps the original direction as the sign of the area, so
    // edges of opposite winding cancel.
    if (a.y > b.y) {
        std::swap(a, b);
        dir = -1;
    }
    float* cells = cov.cells.data();
    const double dxdy = (b.x - a.x) / (b.y - a.y);
    const int first = std::max(row_lo, int(std::floor(a.y)));
    const int last = std::min(row_hi, int(std::ceil(b.y)));
    for (int r = first; r < last; ++r) {
        const double ya = std::max(double(r), a.y), yb = std::min(double(r + 1), b.y);
        const double dy = yb - ya;
        // dy is zero where the edge only touches the row's border.
        if (!(dy > 0)) continue;
        const double xa = a.x + (ya - a.y) * dxdy, xb = a.x + (yb - a.y) * dxdy;
        const double d = dy * dir;
        float* row = cells + std::size_t(r - row_lo) * stride;
        // Positions left of the buffer's column 0 are clamped to it, so their area lands in cell
        // 0.
        const double lo = std::max(0.0, std::min(xa, xb)), hi = std::max(0.0, std::max(xa, xb));
        const double flo = std::floor(lo);
        const int ilo = int(flo);
        // The piece stays within one column. Cell ilo gets the share of d right of the piece's
        // middle and the next cell gets the rest, so the row's running sum reaches d from ilo + 1
        // on. With d = 1 and the middle a quarter into the cell, the two cells get 0.75 and 0.25.
        if (hi <= flo + 1) {
            const double mid = 0.5 * (xa + xb) - flo;
            row[ilo] += float(d - d * mid);
            row[ilo + 1] += float(d * mid);
            cov.touched.push_back({r - row_lo, ilo, ilo + 2});
            continue;
        }
        // Across several columns, the covered area grows as a triangle in the first cell (a0), by
        // d·s per full column, and by a closing triangle in the last (am). The cells hold the
        // differences, which add up to d. For lo = 0.5, hi = 2.5 and d = 1: s = 0.5, a0 = am =
        // 0.0625, cells 0 to 3 get 0.0625, 0.4375, 0.4375, 0.0625, and the running sums are
        // 0.0625, 0.5, 0.9375, 1.
        const double s = 1 / (hi - lo);
        const double x0f = lo - flo;
        const double a0 = 0.5 * s * (1 - x0f) * (1 - x0f);
        const double chi = std::ceil(hi);
        const int ihi = int(chi);
        const double x1f = hi - chi + 1;
        const double am = 0.5 * s * x1f * x1f;
        row[ilo] += float(d * a0);
        // The piece spans exactly two columns, so the middle cell takes what the two triangles
        // leave.
        if (ihi == ilo + 2) {
            row[ilo + 1] += float(d * (1 - a0 - am));
        } else {
            const double a1 = s * (1.5 - x0f);
            row[ilo + 1] += float(d * (a1 - a0));
            const float step = float(d * s);
            for (int x = ilo + 2; x < ihi - 1; ++x) row[x] += step;
            const double a2 = a1 + (ihi - ilo - 3) * s;
            row[ihi - 1] += float(d * (1 - a2 - am));
        }
        row[ihi] += float(d * am);
        // Touched spans are half-open, ending one past the last cell written; sweep_row reads them
        // to find and zero the cells.
        cov.touched.push_back({r - row_lo, ilo, ihi + 1});
    }
}

// pixman's x · m / 255 on the four bytes of a word, rounded.
inline std::uint32_t times(std::uint32_t x, std::uint32_t m) {
    // Red and blue are worked in the low bytes of each half-word, and alpha and green are shifted
    // down. Adding 0x80 and then the high byte before the last shift rounds as pixman does.
    std::uint32_t rb = (x & 0x00ff00ffu) * m + 0x00800080u;
    rb = ((rb + ((rb >> 8) & 0x00ff00ffu)) >> 8) & 0x00ff00ffu;
    std::uint32_t ag = ((x >> 8) & 0x00ff00ffu) * m + 0x00800080u;
    ag = (ag + ((ag >> 8) & 0x00ff00ffu)) & 0xff00ff00u;
    return rb | ag;
}

// Byte-wise saturating x + y.
inline std::uint32_t plus(std::uint32_t x, std::uint32_t y) {
    std::uint32_t rb = (x & 0x00ff00ffu) + (y & 0x00ff00ffu);
    // A lane that carried past 255 ORs in 0x100 − 1 = 0xff; one that did not ORs in 0x100, which
    // the mask drops.
    rb |= 0x01000100u - ((rb >> 8) & 0x00ff00ffu);
    std::uint32_t ag = ((x >> 8) & 0x00ff00ffu) + ((y >> 8) & 0x00ff00ffu);
    ag |= 0x01000100u - ((ag >> 8) & 0x00ff00ffu);
    return (rb & 0x00ff00ffu) | ((ag & 0x00ff00ffu) << 8);
}

// src OVER dst.
inline std::uint32_t over(std::uint32_t src, std::uint32_t dst) { return plus(src, times(dst, 255 - (src >> 24))); }

// The sum's magnitude, capped at one, gives the nonzero rule: winding 2 or −1 both paint fully,
// and a sum of 0.5 gives 128.
inline std::uint32_t coverage_byte(float sum) {
    const float a = std::abs(sum);
    return a >= 1.0f ? 255u : std::uint32_t(a * 255.0f + 0.5f);
}

}  // namespace

std::uint32_t paint_over(std::uint32_t src, std::uint32_t dst) { return over(src, dst); }

void paint_over_run(std::uint32_t* out, int n, std::uint32_t src) {
    if (n <= 0) return;
    // An opaque source hides the destination, so the run is just filled.
    if ((src >> 24) == 255) {
        std::fill(out, out + n, src);
        return;
    }
    int i = 0;
#if defined(__SSE2__)
    // Four pixels at a time in 16-bit lanes; (t · 257) >> 16 is pixman's
    // (t + (t >> 8)) >> 8 for every t that occurs here.
    const __m128i inverse = _mm_set1_epi16(short(255 - (src >> 24)));
    const __m128i s = _mm_set1_epi32(int(src));
    const __m128i half = _mm_set1_epi16(128), k257 = _mm_set1_epi16(257), zero = _mm_setzero_si128();
    // Each 16-bit lane computes dst · (255 − alpha) / 255, and the packed result is added to src
    // with saturation, as plus does.
    for (; i + 4 <= n; i += 4) {
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(out + i));
        const __m128i lo =
            _mm_mulhi_epu16(_mm_add_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(d, zero), inverse), half), k257);
        const __m128i hi =
            _mm_mulhi_epu16(_mm_add_epi16(_mm_mullo_epi16(_mm_unpackhi_epi8(d, zero), inverse), half), k257);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_adds_epu8(_mm_packus_epi16(lo, hi), s));
    }
#endif
    // Handles the pixels left over, or all of them without SSE2.
    for (; i < n; ++i) out[i] = over(src, out[i]);
}

namespace {

// Paints the constant coverage of the cells [from, to) (clipped to the
// band's [first, last)).
inline void paint_span(std::uint32_t* out, int shift, int from, int to, int first, int last, std::uint32_t m,
                       std::uint32_t pixel) {
    // Coverage 0 paints nothing; full coverage uses the colour unscaled.
    if (m == 0) return;
    from = std::max(from, first);
    to = std::min(to, last);
    if (from >= to) return;
    paint_over_run(out + from + shift, to - from, m == 255 ? pixel : times(pixel, m));
}

// Turns one row of cells into coverage and paints it: cell by cell where
// edges touched it (`spans`, sorted by start), in constant runs between.
// Cell x paints out[x + shift]; only cells [first, last) are in the band.
void sweep_row(float* cells, std::span<const Touched> spans, std::uint32_t* out, int shift, int first, int last,
               std::uint32_t pixel) {
    float sum = 0;
    int x = 0;
    std::size_t i = 0;
    // After the last span nothing is painted: the contours are closed, so a row's signed areas add
    // up to zero there.
    while (i < spans.size()) {
        int lo = spans[i].lo, hi = spans[i].hi;
        // Spans that overlap or meet are merged, so each cell is summed and zeroed once.
        for (++i; i < spans.size() && spans[i].lo <= hi; ++i) hi = std::max(hi, spans[i].hi);
        // Between spans no edge touched the cells, so the running sum holds across the gap and
        // paints as one run.
        paint_span(out, shift, x, lo, first, last, coverage_byte(sum), pixel);
        for (x = lo; x < hi; ++x) {
            sum += cells[x];
            // Zeroing each cell as it is read leaves the buffer all zero for the next chunk and
            // the next polygon, which fill_polygon relies on when it reuses the cells.
            cells[x] = 0;
            // Cells outside the band still add to the sum, since they change the coverage of every
            // cell after them.
            if (x < first || x >= last) continue;
            const std::uint32_t m = coverage_byte(sum);
            if (m != 0) out[x + shift] = over(m == 255 ? pixel : times(pixel, m), out[x + shift]);
        }
    }
}

}  // namespace

// fill_polygon's cell rows are the outline's width plus two, so the width is capped at kMaxSide;
// non-finite or far-off bounds are refused too.
bool FrameBounds::fits() const {
    return finite && std::isfinite(min_x) && std::isfinite(min_y) && std::isfinite(max_x) && std::isfinite(max_y) &&
           std::abs(min_x) < 1e7 && std::abs(min_y) < 1e7 && std::abs(max_x) < 1e7 && std::abs(max_y) < 1e7 &&
           max_x - min_x <= kMaxSide && max_y - min_y <= kMaxSide;
}

// True when the bounds, grown by margin on every side, overlap the band's rectangle.
bool FrameBounds::meets(const BandPixels& band, double margin) const {
    return max_x + margin > band.x0 && min_x - margin < band.x0 + band.width && max_y + margin > band.y0 &&
           min_y - margin < band.y0 + band.height;
}

FrameBounds path_reach(const Path& path, const cairo_matrix_t& m) {
    using namespace renderer_core;
    // Curves lie inside their control points.
    FrameBounds reach;
    // Close adds no point, and a bound by control points may be larger than the curve but never
    // smaller.
    for (const RenderPathCommand& cmd : path) {
        std::visit(
            [&](const auto& c) {
                using T = std::decay_t<decltype(c)>;
                if constexpr (std::is_same_v<T, MoveTo> || std::is_same_v<T, LineTo>) {
                    reach.add(to_frame(m, c.x, c.y));
                } else if constexpr (std::is_same_v<T, QuadTo>) {
                    reach.add(to_frame(m, c.cx, c.cy));
                    reach.add(to_frame(m, c.x, c.y));
                } else if constexpr (std::is_same_v<T, CubicTo>) {
                    reach.add(to_frame(m, c.c1x, c.c1y));
                    reach.add(to_frame(m, c.c2x, c.c2y));
                    reach.add(to_frame(m, c.x, c.y));
                }
            },
            cmd);
    }
    return reach;
}

bool flatten_path(const Path& path, const cairo_matrix_t& m, const FrameBounds& reach, FramePolygon& out) {
    using namespace renderer_core;
    out.clear();
    FramePoint current{0, 0}, start{0, 0};
    std::size_t contour_start = 0;
    // A contour of fewer than three points is dropped; otherwise its end index is recorded in
    // ends. Contours are left unclosed because fill_polygon joins each last point to its first.
    auto end_contour = [&] {
        if (out.points.size() - contour_start >= 3) {
            out.ends.push_back(std::uint32_t(out.points.size()));
            contour_start = out.points.size();
        } else {
            out.points.resize(contour_start);  // encloses nothing
        }
    };
    auto begin_at = [&](const FramePoint& p) {
        end_contour();
        out.points.push_back(p);
        current = start = p;
    };
    bool open = false;
    for (const RenderPathCommand& cmd : path) {
        std::visit(
            [&](const auto& c) {
                using T = std::decay_t<decltype(c)>;
                if constexpr (std::is_same_v<T, MoveTo>) {
                    begin_at(to_frame(m, c.x, c.y));
                    open = true;
                } else if constexpr (std::is_same_v<T, Close>) {
                    end_contour();
                    // After a close, the pen is back at the contour's start.
                    current = start;
                    open = false;
                } else {
                    // A segment after a close starts a new contour at the
                    // closed contour's start.
                    if (!open) {
                        begin_at(start);
                        open = true;
                    }
                    if constexpr (std::is_same_v<T, LineTo>) {
                        current = to_frame(m, c.x, c.y);
                        out.points.push_back(current);
                    } else if constexpr (std::is_same_v<T, QuadTo>) {
                        const FramePoint p2 = to_frame(m, c.x, c.y);
                        add_quad(out, current, to_frame(m, c.cx, c.cy), p2);
                        current = p2;
                    } else {
                        const FramePoint p3 = to_frame(m, c.x, c.y);
                        add_cubic(out, current, to_frame(m, c.c1x, c.c1y), to_frame(m, c.c2x, c.c2y), p3);
                        current = p3;
                    }
                }
            },
            cmd);
    }
    // The last contour is ended even without a close.
    end_contour();
    // The bounds are the reach's, taken from control points, so they cover every flattened point.
    out.min_x = reach.min_x;
    out.min_y = reach.min_y;
    out.max_x = reach.max_x;
    out.max_y = reach.max_y;
    // The polygon is still built when it has too many points; the false only reports that.
    return out.points.size() <= kMaxPoints;
}

std::uint32_t premultiplied_pixel(const Color& color, float alpha) {
    // cairo keeps colours as 16-bit premultiplied channels and paints their
    // top bytes.
    auto byte = [](double v) { return std::uint32_t(v * 65535.0 + 0.5) >> 8; };
    const double a = alpha;
    return byte(a) << 24 | byte(double(color.r) * a) << 16 | byte(double(color.g) * a) << 8 |
           byte(double(color.b) * a);
}

void fill_polygon(const BandPixels& band, const FramePolygon& polygon, std::uint32_t pixel) {
    // The lease is held while the scratch's coverage buffers are in use.
    const PaintScratchLease lease;
    fill_polygon(band, polygon, pixel, paint_scratch().coverage);
}

void fill_polygon(const BandPixels& band, const FramePolygon& polygon, std::uint32_t pixel, AreaCoverage& cov) {
    // A premultiplied pixel of zero is fully transparent and paints nothing.
    if (polygon.contours() == 0 || pixel == 0) return;
    // Cell (0, 0) is frame pixel (ox, oy), and edges are shifted by it before add_edge.
    const int ox = int(std::floor(polygon.min_x)), oy = int(std::floor(polygon.min_y));
    const int right = int(std::ceil(polygon.max_x)), bottom = int(std::ceil(polygon.max_y));
    // Rows and columns of the band the outline reaches.
    const int row_begin = std::max(oy, band.y0), row_end = std::min(bottom, band.y0 + band.height);
    const int col_begin = std::max(ox, band.x0), col_end = std::min(right, band.x0 + band.width);
    if (row_begin >= row_end || col_begin >= col_end) return;
    // There are two more columns than the outline is wide, because add_edge writes up to cell ihi,
    // one right of the last column the edge reaches.
    const std::size_t stride = std::size_t(right - ox) + 2;
    // A chunk is at most 128 rows and at most what fits kMaxCells. An outline 1000 px wide (stride
    // 1002) gets min(128, 261) = 128 rows; one 65536 px wide gets 4.
    const int chunk_rows =
        std::min({row_end - row_begin, kMaxChunkRows, int(std::max<std::size_t>(1, kMaxCells / stride))});
    // The cells only grow, and they are all zero between uses, since sweep_row zeroes every cell
    // it reads.
    if (cov.cells.size() < stride * std::size_t(chunk_rows)) cov.cells.assign(stride * std::size_t(chunk_rows), 0.0f);
    for (int chunk = row_begin; chunk < row_end; chunk += chunk_rows) {
        const int chunk_end = std::min(row_end, chunk + chunk_rows);
        const int rows = chunk_end - chunk;
        cov.touched.clear();
        // An edge wholly above or below the chunk adds nothing to it: a band
        // of a tall outline passes over the others' edges cheaply.
        const double chunk_top = chunk, chunk_bottom = chunk_end;
        std::uint32_t previous = 0;
        for (std::uint32_t end : polygon.ends) {
            for (std::uint32_t i = previous; i < end; ++i) {
                const FramePoint& a = polygon.points[i];
                // Each contour's last point joins its first.
                const FramePoint& b = polygon.points[i + 1 < end ? i + 1 : previous];
                if ((a.y <= chunk_top && b.y <= chunk_top) || (a.y >= chunk_bottom && b.y >= chunk_bottom)) continue;
                add_edge(cov, stride, chunk - oy, chunk_end - oy, {a.x - ox, a.y - oy}, {b.x - ox, b.y - oy});
            }
            previous = end;
        }
        // The touched cells by row (rows relative to the chunk), each row's
        // spans sorted by where they start.
        cov.row_starts.assign(std::size_t(rows) + 1, 0);
        for (const Touched& t : cov.touched) ++cov.row_starts[std::size_t(t.row) + 1];
        for (int r = 0; r < rows; ++r) cov.row_starts[std::size_t(r) + 1] += cov.row_starts[std::size_t(r)];
        cov.by_row.resize(cov.touched.size());
        cov.row_fill.assign(cov.row_starts.begin(), cov.row_starts.end() - 1);
        for (const Touched& t : cov.touched) cov.by_row[std::size_t(cov.row_fill[std::size_t(t.row)]++)] = t;
        for (int r = 0; r < rows; ++r) {
            const auto begin = cov.by_row.begin() + cov.row_starts[std::size_t(r)];
            const auto end = cov.by_row.begin() + cov.row_starts[std::size_t(r) + 1];
            if (begin == end) continue;
            // sweep_row merges spans in order of their start.
            std::sort(begin, end, [](const Touched& a, const Touched& b) { return a.lo < b.lo; });
            const int y = chunk + r;
            auto* out = reinterpret_cast<std::uint32_t*>(band.data + std::size_t(y - band.y0) * std::size_t(band.stride));
            // Cell x paints band column x + ox − band.x0, and only cells [col_begin − ox, col_end
            // − ox) lie in the band.
            sweep_row(cov.cells.data() + std::size_t(r) * stride, std::span<const Touched>(&*begin, std::size_t(end - begin)),
                      out, ox - band.x0, col_begin - ox, col_end - ox, pixel);
        }
    }
    // A rare outline of very many edges leaves no large buffer behind.
    if (cov.touched.capacity() > (std::size_t{1} << 20)) {
        cov.touched = {};
        cov.by_row = {};
    }
}

// Builds a stroke of one closed convex contour as two contours: the outer offset with miter or
// bevel joins, then the inner offset in reverse order, so the summed winding covers only the ring
// between them. It returns false for a width that is not positive, fewer than three distinct
// points, no area, a concave or self-winding loop, a corner turning back, an inner offset that
// folds, or bounds that do not fit.
bool convex_stroke_outline(const FramePolygon& contour, double half_width, double miter_limit, FramePolygon& out) {
    out.clear();
    if (contour.contours() != 1 || !(half_width > 0)) return false;
    // The loop without repeated points.
    std::vector<FramePoint> p;
    p.reserve(contour.points.size());
    for (const FramePoint& q : contour.points) {
        if (p.empty() || std::abs(q.x - p.back().x) > 1e-9 || std::abs(q.y - p.back().y) > 1e-9) p.push_back(q);
    }
    while (p.size() > 1 && std::abs(p.front().x - p.back().x) <= 1e-9 && std::abs(p.front().y - p.back().y) <= 1e-9) {
        p.pop_back();
    }
    const std::size_t n = p.size();
    if (n < 3) return false;
    // Twice the signed area; its sign gives the loop's orientation, which turn_sign uses to point
    // every normal outward either way round.
    double area = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const FramePoint& a = p[i];
        const FramePoint& b = p[(i + 1) % n];
        area += a.x * b.y - b.x * a.y;
    }
    if (!(std::abs(area) > 1e-9)) return false;
    const double turn_sign = area > 0 ? 1 : -1;
    // Outward unit normals of the edges p[i] → p[i + 1].
    std::vector<FramePoint> normal(n);
    for (std::size_t i = 0; i < n; ++i) {
        const FramePoint& a = p[i];
        const FramePoint& b = p[(i + 1) % n];
        const double len = norm(b.x - a.x, b.y - a.y);
        normal[i] = {turn_sign * (b.y - a.y) / len, -turn_sign * (b.x - a.x) / len};
    }
    // One simple convex loop: every corner turns the same way and the turns
    // add up to one full turn.
    double turning = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const FramePoint& n0 = normal[(i + n - 1) % n];
        const FramePoint& n1 = normal[i];
        const double cross = n0.x * n1.y - n0.y * n1.x;
        const double dot = n0.x * n1.x + n0.y * n1.y;
        // A corner turning the other way makes the loop concave.
        if (cross * turn_sign < -1e-9) return false;
        turning += std::atan2(cross * turn_sign, dot);
    }
    // Turns all one way that add up to two full turns, as a pentagram's do, are refused here.
    if (std::abs(turning - 2 * std::numbers::pi) > 1e-3) return false;

    std::vector<FramePoint> inner(n);
    out.points.reserve(3 * n);
    for (std::size_t i = 0; i < n; ++i) {
        const FramePoint& n0 = normal[(i + n - 1) % n];
        const FramePoint& n1 = normal[i];
        const double dot = n0.x * n1.x + n0.y * n1.y;
        // A corner that turns almost straight back (normals nearly opposite) has no usable miter.
        if (!(1 + dot > 1e-6)) return false;
        // (n0 + n1) · half_width / (1 + dot) reaches half_width along each normal; its length is
        // half_width / cos(θ/2) for an angle θ between the normals.
        const double k = half_width / (1 + dot);
        const FramePoint miter{(n0.x + n1.x) * k, (n0.y + n1.y) * k};
        inner[i] = {p[i].x - miter.x, p[i].y - miter.y};
        // The miter's length over half_width is sqrt(2 / (1 + dot)), and this tests it against
        // miter_limit. A square corner (dot 0) gives √2: a limit of 2 keeps the miter, and a limit
        // of 1.4 bevels it with the two points at half_width along each normal.
        if ((1 + dot) * miter_limit * miter_limit >= 2) {
            out.points.push_back({p[i].x + miter.x, p[i].y + miter.y});
        } else {
            out.points.push_back({p[i].x + half_width * n0.x, p[i].y + half_width * n0.y});
            out.points.push_back({p[i].x + half_width * n1.x, p[i].y + half_width * n1.y});
        }
    }
    // The inner offset folds where an edge would turn round.
    for (std::size_t i = 0; i < n; ++i) {
        const FramePoint& a = inner[i];
        const FramePoint& b = inner[(i + 1) % n];
        const FramePoint& pa = p[i];
        const FramePoint& pb = p[(i + 1) % n];
        // An inner edge that points against its own edge means the offset went inward past the
        // edge's length.
        if (!((b.x - a.x) * (pb.x - pa.x) + (b.y - a.y) * (pb.y - pa.y) > 0)) return false;
    }
    // The outer contour ends here; the inner one follows reversed, so its winding cancels the
    // outer's inside it.
    out.ends.push_back(std::uint32_t(out.points.size()));
    for (std::size_t i = n; i-- > 0;) out.points.push_back(inner[i]);
    out.ends.push_back(std::uint32_t(out.points.size()));
    FrameBounds b;
    for (const FramePoint& q : out.points) b.add(q);
    // The bounds come from the outline's own points and must meet fill_polygon's limits.
    if (!b.fits()) return false;
    out.min_x = b.min_x;
    out.min_y = b.min_y;
    out.max_x = b.max_x;
    out.max_y = b.max_y;
    return true;
}

}  // namespace renderer_raster

// Transforms, sibling order and the shape paths shared by both back ends.

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "renderer_draw/scene_walker.hpp"
#include "renderer_draw/numbers.hpp"

namespace renderer_draw {

using renderer_core::Close;
using renderer_core::CubicTo;
using renderer_core::LineTo;
using renderer_core::MoveTo;
using renderer_core::QuadTo;
using renderer_core::RenderPathCommand;

// Puts the columns (cos, sin) and (−sin, cos) into a..d with no translation. group_transform
// passes in degrees converted to radians.
Affine Affine::rotate(float radians) {
    const float cs = std::cos(radians);
    const float sn = std::sin(radians);
    return {cs, sn, -sn, cs, 0, 0};
}

bool Affine::is_drawable() const {
    for (float v : {a, b, c, d, e, f}) {
        if (!std::isfinite(v)) return false;
    }
    // The back ends invert the transform; a determinant of (near) zero would
    // put the cairo context into its sticky error state.
    const double det = double(a) * double(d) - double(b) * double(c);
    // Computing in doubles keeps the products of large floats from overflowing. A determinant
    // below 1e-30 in magnitude counts as singular.
    return std::isfinite(det) && std::abs(det) >= 1e-30;
}

std::vector<std::size_t> z_order(std::span<const renderer_core::SceneNode> nodes) {
    std::vector<std::size_t> order(nodes.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // The sort permutes indices into nodes and leaves the nodes themselves in place.
    auto z = [&](std::size_t i) { return renderer_core::node_z_level(nodes[i]).value(); };
    // Not-a-number sorts after every number, which keeps the order strict and weak.
    auto before = [&](std::size_t i, std::size_t j) {
        const double zi = z(i), zj = z(j);
        // NaN is never before anything, and every number is before NaN. So z levels [NaN, 2, 1]
        // give the order [2, 1, 0].
        if (std::isnan(zi)) return false;
        if (std::isnan(zj)) return true;
        return zi < zj;
    };
    // An order that is already sorted skips the sort. stable_sort keeps equal z levels in their
    // given order: z levels [1, 0, 1] give [1, 0, 2].
    if (!std::is_sorted(order.begin(), order.end(), before)) {
        std::stable_sort(order.begin(), order.end(), before);
    }
    return order;
}

Affine group_transform(const renderer_core::GroupNode& g) {
    // The pivot is a fraction of the group's size: pivot_x 0.5 on a width of 100 puts it at 50.
    const float px = f32(g.width * g.pivot_x);
    const float py = f32(g.height * g.pivot_y);
    // Degrees to radians in float, so 90 × 0.017453292 ≈ 1.5708.
    const float theta = f32(g.rotation) * 0.017453292f;
    // Read right to left: move the pivot to the origin, scale, rotate, then move it to (x + px, y
    // + py). With no rotation and unit scale this reduces to translate(x, y).
    return Affine::translate(f32(g.x) + px, f32(g.y) + py) * Affine::rotate(theta) *
           Affine::scale(f32(g.scale_x), f32(g.scale_y)) * Affine::translate(-px, -py);
}

namespace {

// Normalises commands so that every segment follows a move, a run of moves collapses to the last
// one, and no close is repeated.
struct PathBuilder {
    Path& out;
    float move_x = 0, move_y = 0;
    bool contour_open = false;  // a drawing command may follow without a move
    bool last_is_move = false;

    void move_to(float x, float y) {
        // A move right after a move overwrites it, so no empty contour is left behind.
        if (last_is_move) {
            out.back() = MoveTo{x, y};
        } else {
            out.push_back(MoveTo{x, y});
        }
        move_x = x;
        move_y = y;
        last_is_move = true;
        contour_open = true;
    }
    void before_segment() {
        // A segment at the very start, or after a close, gets an implicit move to the last move
        // point, or (0,0) if there was none. For example, a lone LineTo(5,5) becomes MoveTo(0,0),
        // LineTo(5,5).
        if (!contour_open) out.push_back(MoveTo{move_x, move_y});
        contour_open = true;
        last_is_move = false;
    }
    void close() {
        // A close on an empty output adds nothing, and a close right after a close is dropped.
        if (!out.empty() && !std::holds_alternative<Close>(out.back())) out.push_back(Close{});
        contour_open = false;
        last_is_move = false;
    }
};

// Every point still widens the bounds; finite records whether any coordinate was not finite.
struct Bounds {
    float min_x = std::numeric_limits<float>::infinity(), min_y = min_x;
    float max_x = -min_x, max_y = -min_x;
    bool finite = true;
    void add(float x, float y) {
        if (!std::isfinite(x) || !std::isfinite(y)) finite = false;
        min_x = std::min(min_x, x);
        min_y = std::min(min_y, y);
        max_x = std::max(max_x, x);
        max_y = std::max(max_y, y);
    }
};

}  // namespace

std::optional<Path> build_path(std::span<const RenderPathCommand> commands) {
    Path out;
    if (!build_path_into(commands, out)) return std::nullopt;
    return out;
}

// On false, out still holds the commands normalised so far, so callers must go by the return
// value.
bool build_path_into(std::span<const RenderPathCommand> commands, Path& out) {
    out.clear();
    PathBuilder b{out};
    // Reserves room for the commands plus one implicit leading move.
    b.out.reserve(commands.size() + 1);
    Bounds bounds;
    for (const RenderPathCommand& cmd : commands) {
        std::visit(
            [&](const auto& c) {
                using T = std::decay_t<decltype(c)>;
                if constexpr (std::is_same_v<T, MoveTo>) {
                    b.move_to(c.x, c.y);
                } else if constexpr (std::is_same_v<T, LineTo>) {
                    b.before_segment();
                    b.out.push_back(c);
                } else if constexpr (std::is_same_v<T, QuadTo>) {
                    b.before_segment();
                    b.out.push_back(c);
                } else if constexpr (std::is_same_v<T, CubicTo>) {
                    b.before_segment();
                    b.out.push_back(c);
                } else {
                    b.close();
                }
            },
            cmd);
    }
    // A lone MoveTo, or an empty input, gives fewer than two commands and fails here.
    if (b.out.size() < 2) return false;
    // Bounds are taken over the normalised output, so an implicit move at (0,0) widens them too.
    for (const RenderPathCommand& cmd : b.out) {
        std::visit(
            [&](const auto& c) {
                using T = std::decay_t<decltype(c)>;
                if constexpr (std::is_same_v<T, MoveTo> || std::is_same_v<T, LineTo>) {
                    bounds.add(c.x, c.y);
                } else if constexpr (std::is_same_v<T, QuadTo>) {
                    bounds.add(c.cx, c.cy);
                    bounds.add(c.x, c.y);
                } else if constexpr (std::is_same_v<T, CubicTo>) {
                    bounds.add(c.c1x, c.c1y);
                    bounds.add(c.c2x, c.c2y);
                    bounds.add(c.x, c.y);
                }
            },
            cmd);
    }
    if (!bounds.finite) return false;
    // The extent of finite floats can still overflow: a min of −3e38 and a max of 3e38 give an
    // infinite width in float, which fails here.
    return std::isfinite(bounds.max_x - bounds.min_x) && std::isfinite(bounds.max_y - bounds.min_y);
}

bool glyph_path(const renderer_core::GlyphOutline& glyph, float block_offset, std::vector<RenderPathCommand>& placed,
                Path& out) {
    // place_into fills placed with the glyph's commands moved down by block_offset. Passing the
    // same placed and out for every glyph reuses their memory.
    glyph.place_into(placed, block_offset);
    return build_path_into(placed, out);
}

std::optional<PointBox> point_box(std::span<const RenderPathCommand> commands, double dx, double dy) {
    Bounds b;
    for (const RenderPathCommand& cmd : commands) {
        std::visit(
            [&](const auto& c) {
                using T = std::decay_t<decltype(c)>;
                if constexpr (std::is_same_v<T, QuadTo>) {
                    b.add(c.cx, c.cy);
                    b.add(c.x, c.y);
                } else if constexpr (std::is_same_v<T, CubicTo>) {
                    b.add(c.c1x, c.c1y);
                    b.add(c.c2x, c.c2y);
                    b.add(c.x, c.y);
                } else if constexpr (!std::is_same_v<T, Close>) {
                    b.add(c.x, c.y);
                }
            },
            cmd);
    }
    // With no points, min stays +inf and max −inf, so this test fails and nothing is returned. A
    // path of only Close commands is treated the same way.
    if (!(b.min_x <= b.max_x)) return std::nullopt;
    return PointBox{b.min_x + dx, b.min_y + dy, b.max_x + dx, b.max_y + dy};
}

bool is_valid_box_size(float w, float h) {
    // The largest finite float as a double. A finite float below it excludes only FLT_MAX itself.
    constexpr double max_f32 = 3.4028234663852886e38;
    auto ok = [](float v) { return std::isfinite(v) && v >= 0 && double(v) < max_f32; };
    return ok(w) && ok(h);
}

Path rect_path(float w, float h) {
    // Starts at the origin and runs along the top edge first, then around the w × h box, and
    // closes.
    return {MoveTo{0, 0}, LineTo{w, 0}, LineTo{w, h}, LineTo{0, h}, Close{}};
}

namespace {

// A quarter arc of weight √2/2 from p0 to p2 with corner c, as the cubic that
// matches it (the rasteriser would approximate the conic anyway).
CubicTo quarter_arc(float x0, float y0, float cx, float cy, float x2, float y2) {
    // 0.5522847 ≈ 4(√2 − 1)/3, the handle length that makes a cubic match a quarter circle. Each
    // handle runs that fraction from its end toward the corner.
    constexpr float k = 0.5522847f;
    return {x0 + k * (cx - x0), y0 + k * (cy - y0), x2 + k * (cx - x2), y2 + k * (cy - y2), x2, y2};
}

}  // namespace

std::optional<Path> ellipse_path(float w, float h, const CanvasRules& rules) {
    // Only rules that ask for it check the size here. Otherwise a size that is not finite reaches
    // build_path, which rejects points that are not finite.
    if (rules.ellipse_checks_size && !is_valid_box_size(w, h)) return std::nullopt;
    std::vector<RenderPathCommand> raw;
    // ConicArcs goes from the right middle through the bottom, left and top. The other form starts
    // at the same point but goes through the top first, so the two trace opposite directions.
    if (rules.ellipse_form == EllipseForm::ConicArcs) {
        const float hw = w / 2, hh = h / 2;
        raw = {MoveTo{w, hh},
               quarter_arc(w, hh, w, h, hw, h),
               quarter_arc(hw, h, 0, h, 0, hh),
               quarter_arc(0, hh, 0, 0, hw, 0),
               quarter_arc(hw, 0, w, 0, w, hh),
               Close{}};
    } else {
        const float rx = w * 0.5f, ry = h * 0.5f;
        // This constant differs in its last digit from quarter_arc's, so the two forms need not
        // give identical floats.
        constexpr float k = 0.5522848f;
        raw = {MoveTo{2 * rx, ry},
               CubicTo{2 * rx, ry - k * ry, rx + k * rx, 0, rx, 0},
               CubicTo{rx - k * rx, 0, 0, ry - k * ry, 0, ry},
               CubicTo{0, ry + k * ry, rx - k * rx, 2 * ry, rx, 2 * ry},
               CubicTo{rx + k * rx, 2 * ry, 2 * rx, ry + k * ry, 2 * rx, ry},
               Close{}};
    }
    // Passing through build_path gives the ellipse the same finiteness and extent checks as any
    // other path.
    return build_path(raw);
}

}  // namespace renderer_draw

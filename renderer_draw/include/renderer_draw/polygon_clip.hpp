#pragma once
// Cutting closed polygons to a box (Sutherland–Hodgman), for back ends that
// must keep far geometry out of cairo's fixed-point range. What a non-zero
// fill of the polygon shows inside the box is unchanged, and so is its
// orientation.

#include <span>
#include <vector>

#include "renderer_draw/cairo_path.hpp"

namespace renderer_draw {

// `P` is any point with double members x and y.
template <class P>
std::vector<P> clip_polygon(std::span<const P> polygon, const DeviceBox& box) {
    // One side of the box at a time: distance(p) ≥ 0 inside it.
    auto distance = [&](int side, const P& p) {
        switch (side) {
            case 0: return p.x - box.x0;
            case 1: return box.x1 - p.x;
            case 2: return p.y - box.y0;
            default: return box.y1 - p.y;
        }
    };
    // Interpolated from the inside point, which lies within reach, and put
    // exactly on the side: from a far point the crossing would drown in
    // rounding.
    auto crossing = [&](int side, const P& in, double d_in, const P& out, double d_out) {
        const double t = d_in / (d_in - d_out);
        P p = in;
        p.x = in.x + t * (out.x - in.x);
        p.y = in.y + t * (out.y - in.y);
        if (side < 2) {
            p.x = side == 0 ? box.x0 : box.x1;
        } else {
            p.y = side == 2 ? box.y0 : box.y1;
        }
        return p;
    };
    std::vector<P> points(polygon.begin(), polygon.end()), out;
    for (int side = 0; side < 4 && !points.empty(); ++side) {
        out.clear();
        out.reserve(points.size() + 4);
        for (std::size_t i = 0; i < points.size(); ++i) {
            const P& p = points[i];
            const P& q = points[(i + 1) % points.size()];
            const double dp = distance(side, p), dq = distance(side, q);
            if (dp >= 0) out.push_back(p);
            if (dp >= 0 && dq < 0) out.push_back(crossing(side, p, dp, q, dq));
            if (dp < 0 && dq >= 0) out.push_back(crossing(side, q, dq, p, dp));
        }
        points.swap(out);
    }
    return points;
}

}  // namespace renderer_draw

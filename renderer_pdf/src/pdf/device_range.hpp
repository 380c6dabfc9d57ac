#pragma once
// cairo keeps device coordinates in 24.8 fixed point: beyond ±2^23 points
// they wrap around and land anywhere on the page. Paths that reach that far
// are cut to a box well inside the range before cairo sees them; the page
// itself must then fit inside that box with room to spare.

#include <optional>
#include <vector>

#include <cairo.h>

#include "renderer_draw/cairo_path.hpp"
#include "renderer_draw/canvas.hpp"

namespace renderer_pdf {

inline constexpr double kDeviceLimit = 8'000'000.0;
// Pages larger than this in either direction are refused: strokes and joins
// near the page keep a margin of this much before the cut.
inline constexpr double kMaxPageSide = 4'194'304.0;

struct DevicePoint {
    double x = 0, y = 0;
    friend bool operator==(const DevicePoint&, const DevicePoint&) = default;
};
struct Contour {
    std::vector<DevicePoint> points;
    bool closed = false;
};

// How far from the visible part of the page a path may reach and still be
// written as it is. Readers hold far less than cairo writes: MuPDF clamps
// device coordinates near ±2^20 pixels and pdftocairo drops or misplaces a
// turned edge some millions of points long. Beyond this, straight and curved
// paths alike are cut near the page, so every reader at any common
// resolution draws what crosses it.
inline constexpr double kReaderReach = 65'536.0;

// The box a path must stay in to be written uncut: the visible part grown by
// kReaderReach, within ±kDeviceLimit.
renderer_draw::DeviceBox writable_box(const renderer_draw::DeviceBox& visible);

// Whether every point of the path, control points included, lies within
// `box` once mapped by m.
bool within_box(const renderer_draw::Path& path, const cairo_matrix_t& m, const renderer_draw::DeviceBox& box);

// The contours of a path made of moves, lines and closes, mapped by m.
// Nothing when the path has curves.
std::optional<std::vector<Contour>> device_contours(const renderer_draw::Path& path, const cairo_matrix_t& m);

// The contours of any path mapped by m, its curves flattened: to within
// kFlatTolerance where their control points come into `near`, as their
// control polygon elsewhere (what lies outside `near` may change). Nothing
// when the outline has more segments than this form takes.
inline constexpr double kFlatTolerance = 0.01;  // points
std::optional<std::vector<Contour>> flattened_contours(const renderer_draw::Path& path, const cairo_matrix_t& m,
                                                       const renderer_draw::DeviceBox& near);

// Each contour as a closed polygon cut to the box ±limit (what a non-zero
// fill shows inside the box is unchanged).
std::vector<Contour> clip_for_fill(const std::vector<Contour>& contours, double limit);

// The parts of each contour's segments inside the box ±limit, as open runs;
// a contour that needed no cut is kept as it was.
std::vector<Contour> clip_for_stroke(const std::vector<Contour>& contours, double limit);

// Appends the contours in device space (cr's matrix must be the identity).
void append_device_contours(cairo_t* cr, const std::vector<Contour>& contours);

}  // namespace renderer_pdf

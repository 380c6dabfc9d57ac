#pragma once
// Paths as the renderers draw them: absolute f32 points. Glyph outlines are
// produced in this form; scene paths are converted (and trimmed) into it.

#include <span>
#include <variant>
#include <vector>

#include "renderer_core/scene.hpp"

namespace renderer_core {

struct MoveTo {
    float x = 0, y = 0;
    friend bool operator==(const MoveTo&, const MoveTo&) = default;
};
struct LineTo {
    float x = 0, y = 0;
    friend bool operator==(const LineTo&, const LineTo&) = default;
};
struct QuadTo {
    float cx = 0, cy = 0, x = 0, y = 0;
    friend bool operator==(const QuadTo&, const QuadTo&) = default;
};
struct CubicTo {
    float c1x = 0, c1y = 0, c2x = 0, c2y = 0, x = 0, y = 0;
    friend bool operator==(const CubicTo&, const CubicTo&) = default;
};
struct Close {
    friend bool operator==(const Close&, const Close&) = default;
};

// Variants in this order: MoveTo, LineTo, QuadTo, CubicTo, Close.
using RenderPathCommand = std::variant<MoveTo, LineTo, QuadTo, CubicTo, Close>;

// The whole path, one record per command (Close included). Relative cubic
// control points become absolute; a cubic right after a close takes its first
// control point relative to the last point before the close.
std::vector<RenderPathCommand> to_render_path(std::span<const PathCommand> commands);

// The part of the path between fractions start and end of its length, as
// MoveTo/LineTo/CubicTo only (closes become lines back to the subpath start).
// start <= 0 and end >= 1 gives to_render_path; start >= end gives nothing.
std::vector<RenderPathCommand> trim_path(std::span<const PathCommand> commands, double start, double end);

}  // namespace renderer_core

#pragma once
// librsvg 2.54 filter primitives that abort the process or run without bound
// on hostile parameters; each is refused before librsvg sees the document:
// - feConvolveMatrix with a kernelMatrix of 400 numbers or more and an order
//   of any other number of cells: a Rust assertion aborts (the kernel cannot
//   draw anyway, it must hold exactly order x by order y numbers);
// - feTurbulence with more octaves than can change a pixel: each octave costs
//   a full pass over the filter region (10,000 take half a minute a frame).
//   The pre-scan lowers a count written as a plain integer to
//   kMaxTurbulenceOctaves (svg_prescan.hpp); one written otherwise that
//   reaches past it is refused.

#include <optional>
#include <string>

#include <pugixml.hpp>

namespace renderer_core::image_detail {

// librsvg's largest kernel: its number list stops at 400.
inline constexpr std::size_t kMaxConvolveKernelNumbers = 400;
// Each octave adds half the amplitude of the one before, so octave k can move
// a channel by about 255 / 2^k levels and turns a pixel to the next level
// with a chance of about that: past K octaves a frame of N pixels is expected
// to change in about N * 255 / 2^K pixels. librsvg's sums are doubles, so no
// earlier cut-off holds (in a 100 x 100 frame octave 25 still changes pixels,
// in a 1000 x 1000 frame octave 30). At 48 the largest frame drawn (2^28
// pixels) is expected to change in less than 1/4000 of a pixel: no pixel
// changes past it. (librsvg itself draws nothing past about 1,000 octaves,
// where its frequencies overflow.)
inline constexpr unsigned kMaxTurbulenceOctaves = 48;

// Why `element` must not reach librsvg, or nothing when it may.
std::optional<std::string> svg_filter_refusal(const pugi::xml_node& element);

// The lower-cased names of the primitives checked, for a text that did not
// parse as XML: when one occurs, the document cannot be proved safe.
inline constexpr const char* kCheckedFilterNames[] = {"feconvolvematrix", "feturbulence"};

}  // namespace renderer_core::image_detail

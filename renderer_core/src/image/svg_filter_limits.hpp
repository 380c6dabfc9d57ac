#pragma once
// librsvg 2.54 filter primitives that abort the process or run without bound
// on hostile parameters; each is refused before librsvg sees the document:
// - feConvolveMatrix with a kernelMatrix of 400 numbers or more and an order
//   of any other number of cells: a Rust assertion aborts (the kernel cannot
//   draw anyway, it must hold exactly order x by order y numbers);
// - feTurbulence with more octaves than can change a pixel: each octave costs
//   a full pass over the filter region (10,000 take half a minute a frame).

#include <optional>
#include <string>

#include <pugixml.hpp>

namespace renderer_core::image_detail {

// librsvg's largest kernel: its number list stops at 400.
inline constexpr std::size_t kMaxConvolveKernelNumbers = 400;
// Each octave adds half the amplitude of the one before, so past 24 octaves
// (beyond the precision of the sums) none changes a pixel; browsers stop
// computing at 9 or 10, where 8 bits see no difference.
inline constexpr unsigned kMaxTurbulenceOctaves = 24;

// Why `element` must not reach librsvg, or nothing when it may.
std::optional<std::string> svg_filter_refusal(const pugi::xml_node& element);

// The lower-cased names of the primitives checked, for a text that did not
// parse as XML: when one occurs, the document cannot be proved safe.
inline constexpr const char* kCheckedFilterNames[] = {"feconvolvematrix", "feturbulence"};

}  // namespace renderer_core::image_detail

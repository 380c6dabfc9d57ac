#pragma once
// What librsvg must not see. It aborts the process (a Rust assertion on the text layout height)
// when text is laid out at a font size near 2e6 user units: the height in
// Pango units no longer fits in 32 bits. Documents whose text could reach a
// far smaller size are refused before librsvg parses them. Text draws
// nothing beyond about 65,000 units anyway (the font rasteriser gives up), so
// the refusal loses no visible output. Filter primitives that abort it or
// run without bound are refused too (svg_filter_limits.hpp).

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace renderer_core::image_detail {

// Largest font size (in user units) that text of an accepted SVG may reach.
inline constexpr double kMaxSvgFontSize = 100'000;

// Why librsvg must not see this SVG text (plain XML, not compressed), or
// nothing when it may: a filter primitive svg_filter_refusal refuses, or text
// too large. The font size of every text is bounded from above
// through the element tree: presentation attributes, style attributes, every
// font declaration of the document's style sheets (as if it applied to every
// element), inheritance, <use> (whose target inherits from the use), and
// documents embedded as data: URLs, checked in turn. Values the bound cannot
// follow (entity references, CSS escapes, style sheets imported from data:
// URLs, reference chains too long to settle) refuse the document.
std::optional<std::string> svg_prescan_refusal(std::span<const std::uint8_t> xml);

}  // namespace renderer_core::image_detail

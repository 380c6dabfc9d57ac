#pragma once
// What librsvg must not see. It aborts the process (a Rust assertion on the text layout height)
// when text is laid out at a font size near 2e6 user units: the height in
// Pango units no longer fits in 32 bits. Documents whose text could reach a
// far smaller size are refused before librsvg parses them. Text draws
// nothing beyond about 65,000 units anyway (the font rasteriser gives up), so
// the refusal loses no visible output. Filter primitives that abort it or
// run without bound are refused too, or lowered where librsvg can be given
// the lowered document (svg_filter_limits.hpp).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace renderer_core::image_detail {

// Largest font size (in user units) that text of an accepted SVG may reach.
inline constexpr double kMaxSvgFontSize = 100'000;

// What the pre-scan makes of an SVG text (plain XML, not compressed).
struct SvgPrescan {
    // Why librsvg must not see it, or nothing when it may.
    std::optional<std::string> refusal;
    // The document librsvg is to read instead of the text given (UTF-8 XML),
    // when an feTurbulence octave count was lowered to
    // kMaxTurbulenceOctaves; nothing when the text goes as it is.
    std::optional<std::vector<std::uint8_t>> clamped;
    // A reference to an entity the document never declares, as written
    // ("&name;"), when nothing refuses it: librsvg fails on it, so nothing of
    // it would be drawn.
    std::optional<std::string> undeclared_entity;
};

// The document is read as librsvg reads it (svg_read.hpp): in any encoding
// libxml2 decodes, with its entities, up to the first fatal error (librsvg
// has built the elements before it). It is refused for a filter primitive
// svg_filter_refusal refuses, or text too large. The font size of every
// text is bounded from above through the element tree: presentation
// attributes, style attributes, every font declaration of the document's
// style sheets (as if it applied to every element), inheritance, <use>
// (whose target inherits from the use), and documents embedded as data: URLs
// in any attribute or style sheet, checked in turn from the size where they
// are named. Values the bound cannot follow (entities that could hold markup
// or font properties, CSS escapes, style sheets imported from data: URLs,
// reference chains too long to settle) refuse the document. So do entity
// references that expand past kSvgEntityExpansion times the document's size
// (all documents it embeds together), and elements whose attributes libxml2
// could not compare pairwise in time (limits.hpp), before any is built.
SvgPrescan svg_prescan(std::span<const std::uint8_t> xml);

// svg_prescan's refusal alone.
std::optional<std::string> svg_prescan_refusal(std::span<const std::uint8_t> xml);

}  // namespace renderer_core::image_detail

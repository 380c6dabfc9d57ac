#pragma once
// The labelled top-level groups of an SVG source and the single-layer rewrite.
// The rewrite splices style edits into the original bytes, so everything else
// (DOCTYPE and its entities, comments, namespace prefixes, formatting) stays.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace renderer_core {

struct SvgLayerGroup {
    // The label attribute's value as decoded by the XML reader.
    std::string label;
    // Just after the element name in its start tag: where a missing style
    // attribute is inserted.
    std::size_t name_end = 0;
    // The raw value of the style attribute, between its quotes, if present.
    std::optional<std::pair<std::size_t, std::size_t>> style_value;
};

struct SvgLayerMap {
    // Labelled top-level groups in document order.
    std::vector<SvgLayerGroup> groups;
};

// Nothing when `source` is not a well-formed UTF-8 XML text.
std::optional<SvgLayerMap> scan_svg_layers(std::span<const std::uint8_t> source);

// `source` with "display:none" set in the style of every group of `map` whose
// label is not byte for byte `layer`.
std::vector<std::uint8_t> hide_other_layers(std::span<const std::uint8_t> source, const SvgLayerMap& map,
                                            std::string_view layer);

// The style text with every "display..." declaration dropped and
// "display:none" appended; pieces are split at ';' (not inside an entity or
// character reference) and trimmed of Unicode white space.
std::string hidden_style(std::string_view style);

}  // namespace renderer_core

/*
 * The scene walker's drawing of a text node; its body paints nothing.
 */
#include "walker_parts.hpp"

namespace renderer_raster {
void draw_text_node(Canvas&, const renderer_core::TextNode&, float) {}
}  // namespace renderer_raster

/*
 * The scene walker's drawing of an image node; its body paints nothing.
 */
#include "walker_parts.hpp"

namespace renderer_raster {
void draw_image_node(Canvas&, const renderer_core::ImageNode&, float) {}
}  // namespace renderer_raster

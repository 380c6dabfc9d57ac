#pragma once
// The leaf drawings of the scene walker, one file each.

#include "renderer_raster/canvas.hpp"
#include "renderer_core/scene.hpp"

namespace renderer_raster {

// Under the node transform already pushed (translate(x, y) of the node).
void draw_text_node(Canvas& canvas, const renderer_core::TextNode& text, float opacity);
void draw_image_node(Canvas& canvas, const renderer_core::ImageNode& image, float opacity);

}  // namespace renderer_raster

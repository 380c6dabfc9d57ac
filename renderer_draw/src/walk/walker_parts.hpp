#pragma once
// The leaf drawings of the scene walker, one file each.

#include "renderer_draw/canvas.hpp"
#include "renderer_core/scene.hpp"

namespace renderer_draw {

// Under the node transform already pushed (translate(x, y) of the node).
void draw_text_node(Canvas& canvas, const renderer_core::TextNode& text, float opacity);
void draw_image_node(Canvas& canvas, const renderer_core::ImageNode& image, float opacity);

}  // namespace renderer_draw

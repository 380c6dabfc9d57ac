// Image nodes: placement in the node box (stretched or aspect kept), and the
// layers of SVG and OpenRaster images with their hidden names and overrides.

#include <algorithm>
#include <cmath>
#include <string>

#include "renderer_draw/numbers.hpp"
#include "renderer_core/image_cache.hpp"
#include "walker_parts.hpp"

namespace renderer_draw {

namespace {

using namespace renderer_core;

// An image must have a non-zero size, a width of at most 536,870,911 and at least one tile. Each
// tile's visible rectangle must lie within its stored rectangle, the stored rectangle must lie
// within the image, and the pixel buffer must hold exactly 4 bytes per stored pixel. The right and
// bottom sums are taken in 64 bits so that they cannot wrap.
bool is_consistent(const RasterImage& image) {
    if (image.width == 0 || image.height == 0 || image.width > 536'870'911u || image.tiles.empty()) return false;
    return std::all_of(image.tiles.begin(), image.tiles.end(), [&](const RasterTile& t) {
        const std::uint64_t stored_right = std::uint64_t(t.stored_x) + t.stored_width;
        const std::uint64_t stored_bottom = std::uint64_t(t.stored_y) + t.stored_height;
        return t.width > 0 && t.height > 0 && t.stored_x <= t.x && t.stored_y <= t.y &&
               std::uint64_t(t.x) + t.width <= stored_right && std::uint64_t(t.y) + t.height <= stored_bottom &&
               stored_right <= image.width && stored_bottom <= image.height &&
               t.pixels.size() == std::uint64_t(t.stored_width) * t.stored_height * 4;
    });
}

// An image that fails the checks is dropped without a call to the canvas. The view pairs the
// pixels with the resource that holds them.
void draw_pixels(Canvas& canvas, std::string_view key, const ImageResourcePtr& owner, const RasterImage& image,
                 const ImageBox& box, float opacity) {
    if (!is_consistent(image)) return;
    canvas.draw_raster_image(key, RasterView{&image, owner}, box, opacity);
}

// The match is an exact byte comparison of names, so repeated hidden names do no harm.
bool is_hidden(const ImageNode& node, std::string_view name) {
    return std::any_of(node.hidden_layers.begin(), node.hidden_layers.end(),
                       [&](const SharedString& h) { return h.view() == name; });
}

// The opacity and offset of a drawn layer; nothing when the layer is skipped.
struct LayerPlacement {
    float opacity;
    float dx, dy;
};

// The first override whose name matches is used. Without one, the layer keeps the inherited
// opacity and no offset. With one, for example alpha 0.5 and opacity 0.8, the layer draws at 0.4,
// moved by the override's x and y. An opacity of zero or below skips the layer.
std::optional<LayerPlacement> place_layer(const ImageNode& node, std::string_view name, float opacity) {
    const auto it = std::find_if(node.layers.begin(), node.layers.end(),
                                 [&](const ImageLayer& l) { return l.layer_name.view() == name; });
    if (it == node.layers.end()) {
        if (opacity <= 0) return std::nullopt;
        return LayerPlacement{opacity, 0, 0};
    }
    const float lop = f32(it->alpha) * opacity;
    if (lop <= 0) return std::nullopt;
    return LayerPlacement{lop, f32(it->x), f32(it->y)};
}

// The NUL separators keep the key apart from the bare path that keys a plain raster image, and
// keep one layer's key apart from another's.
std::string ora_key(std::string_view path, std::string_view layer) {
    std::string key(path);
    key += '\0';
    key += "ora";
    key += '\0';
    key += layer;
    return key;
}

void draw_svg(Canvas& canvas, const ImageNode& node, const ImageResourcePtr& image, const ImageBox& box,
              float opacity) {
    const bool has_names = image->layer_names && !image->layer_names->empty_list();
    // With no overrides, or with no layer names to go by, the image is drawn whole in one call.
    if ((node.hidden_layers.empty() && node.layers.empty()) || !has_names) {
        canvas.draw_svg_image(image, box, opacity);
        return;
    }
    for (const SharedString& name : *image->layer_names) {
        if (is_hidden(node, name.view())) continue;
        const auto placement = place_layer(node, name.view(), opacity);
        if (!placement) continue;
        // Each visible layer is loaded as its own SVG resource. A layer that fails to load, or
        // that loads as something other than SVG, is skipped.
        const ImageResourcePtr layer = load_svg_layer(node.path.view(), name.view());
        if (!layer || !std::holds_alternative<SvgContent>(layer->content)) continue;
        ImageBox layer_box = box;
        // The override offset is added to the box offset as it is, without the box scale.
        layer_box.offset_x += placement->dx;
        layer_box.offset_y += placement->dy;
        canvas.draw_svg_image(layer, layer_box, placement->opacity);
    }
}

void draw_open_raster(Canvas& canvas, const ImageNode& node, const ImageResourcePtr& image,
                      const OpenRasterContent& ora, const ImageBox& box, float opacity) {
    // The layer's stored position is scaled with the image, but the override offset is not. For
    // example, x = 10, scale 2, box offset 5 and dx 3 give 10·2 + 5 + 3 = 28.
    auto layer_box = [&](const OpenRasterLayer& layer, float dx, float dy) {
        ImageBox b = box;
        b.offset_x = float(layer.x) * box.scale_x + box.offset_x + dx;
        b.offset_y = float(layer.y) * box.scale_y + box.offset_y + dy;
        return b;
    };
    // With no overrides, every stored layer is drawn in stored order, whether or not it has a name
    // in the list.
    if (node.hidden_layers.empty() && node.layers.empty()) {
        for (const OpenRasterLayer& layer : ora.layers) {
            draw_pixels(canvas, ora_key(node.path.view(), layer.name), image, layer.image, layer_box(layer, 0, 0),
                        opacity);
        }
        return;
    }
    // With overrides, drawing follows the order of `layer_names`. A name with no stored layer is
    // skipped, and a stored layer whose name is not in the list is not drawn.
    if (!image->layer_names) return;
    for (const SharedString& name : *image->layer_names) {
        if (is_hidden(node, name.view())) continue;
        const auto layer = std::find_if(ora.layers.begin(), ora.layers.end(),
                                        [&](const OpenRasterLayer& l) { return l.name == name.view(); });
        if (layer == ora.layers.end()) continue;
        const auto placement = place_layer(node, name.view(), opacity);
        if (!placement) continue;
        draw_pixels(canvas, ora_key(node.path.view(), layer->name), image, layer->image,
                    layer_box(*layer, placement->dx, placement->dy), placement->opacity);
    }
}

}  // namespace

void draw_image_node(Canvas& canvas, const ImageNode& node, float opacity) {
    const ImageResourcePtr image = load_image(node.path.view());
    if (!image) return;
    // The scales are node size divided by intrinsic image size, so the image is stretched to fill
    // the node box.
    const float w = f32(node.width), h = f32(node.height);
    const float iw = image->size.width, ih = image->size.height;
    if (w <= 0 || h <= 0 || iw <= 0 || ih <= 0) return;  // not-a-number passes, as it does elsewhere
    ImageBox box{w / iw, h / ih, 0, 0, w, h};
    // The smaller scale wins and the image is centred. For example, a 200×100 node showing a
    // 100×100 image gives s = 1 and offsets (50, 0). If one scale is not-a-number, the other is
    // used.
    if (node.keep_aspect) {
        const float s = std::isnan(box.scale_x) ? box.scale_y
                        : std::isnan(box.scale_y) ? box.scale_x
                                                  : std::min(box.scale_x, box.scale_y);
        box.scale_x = box.scale_y = s;
        box.offset_x = (w - iw * s) * 0.5f;
        box.offset_y = (h - ih * s) * 0.5f;
    }
    // The node's own alpha multiplies the opacity inherited from its parents.
    const float op = f32(node.alpha) * opacity;
    std::visit(
        [&](const auto& content) {
            using T = std::decay_t<decltype(content)>;
            if constexpr (std::is_same_v<T, RasterContent>) {
                draw_pixels(canvas, node.path.view(), image, content.image, box, op);
            } else if constexpr (std::is_same_v<T, SvgContent>) {
                draw_svg(canvas, node, image, box, op);
            } else {
                // The last branch takes the remaining content kind, which must be
                // OpenRasterContent for this call to compile.
                draw_open_raster(canvas, node, image, content, box, op);
            }
        },
        image->content);
}

}  // namespace renderer_draw

// render_frame_png: a scene drawn and encoded, the one way every route takes
// to a frame's PNG.

#include <functional>
#include <utility>

#include "renderer_raster/png.hpp"
#include "renderer_raster/render.hpp"

namespace renderer_raster {

std::vector<std::uint8_t> render_frame_png(const renderer_core::Scene& scene, const FrameTarget& target,
                                           const support::PartRunner& run_parts) {
    // Only the encoder reads these pixels: they keep the drawing's byte order.
    constexpr auto order = PixelOrder::Bgra;
    FramePixmap frame = target.letterbox ? render_scene_letterboxed(scene, target.letterbox->width,
                                                                    target.letterbox->height, order, run_parts)
                                         : render_scene(scene, target.scale, order, run_parts);
    const support::PartRunner in_turn = [](std::size_t n, const std::function<void(std::size_t)>& part) {
        for (std::size_t i = 0; i < n; ++i) part(i);
    };
    auto png = encode_frame_png_in_parts(frame, png_parts(frame.height), run_parts ? run_parts : in_turn);
    recycle_frame(std::move(frame));
    if (!png) throw RenderError(std::move(png.error()));
    return std::move(*png);
}

}  // namespace renderer_raster

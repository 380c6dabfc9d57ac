#pragma once
// The process-wide image cache: image files named by image nodes, decoded once
// per render job and shared by reference between the engine and the renderers.
//
// Formats: PNG and JPEG (decoded to premultiplied RGBA8, the format recognised
// from the content), SVG and SVGZ (kept as a parsed document plus its source
// bytes), and OpenRaster (a zip of layer images described by "stack.xml").
// Every failure (unreadable or non-regular file, file or image over the size
// limits, unknown extension, undecodable data) gives an empty pointer and
// caches nothing.
//
// Drawing an SVG document needs cairo and librsvg, which stay out of this
// header: renderer_draw/svg_draw.hpp draws a document.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "renderer_core/shared.hpp"

namespace renderer_core {

// Premultiplied RGBA8, row-major, rows of width * 4 bytes without padding.
struct RasterImage {
    std::vector<std::uint8_t> pixels;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct OpenRasterLayer {
    std::string name;
    RasterImage image;
    // Top-left corner in the pixel space of the whole image.
    std::int32_t x = 0;
    std::int32_t y = 0;
};

// A parsed SVG document, safe to share between threads. Opaque here; drawn
// with renderer_draw::draw_svg().
class SvgDocument;

using SvgSource = std::shared_ptr<const std::vector<std::uint8_t>>;

struct SvgContent {
    std::shared_ptr<const SvgDocument> tree;
    // The bytes `tree` was parsed from: the file as read (still compressed for
    // .svgz), or the rewritten text of a single-layer document.
    SvgSource source;
};

struct RasterContent {
    RasterImage image;
};

struct OpenRasterContent {
    // Bottom layer first. Layers that failed to decode are missing here but
    // keep their names in ImageResource::layer_names.
    std::vector<OpenRasterLayer> layers;
};

using ImageContent = std::variant<SvgContent, RasterContent, OpenRasterContent>;

// Natural size: pixels for raster images, the document size for SVG, the
// canvas size for OpenRaster. Always finite and above 0.
struct ImageSize {
    float width = 0;
    float height = 0;
};

// One loaded image; immutable once built.
struct ImageResource {
    ImageContent content;
    // SVG from load_image: labels of the labelled top-level groups, in document
    // order (present, possibly empty). OpenRaster: every layer name of
    // "stack.xml", bottom first. Absent for raster images and layer documents.
    std::optional<SharedStringList> layer_names;
    ImageSize size;
};

using ImageResourcePtr = std::shared_ptr<const ImageResource>;

// The cached resource for `path` (the text exactly as given is the key), loaded
// on a miss. The format is chosen by the lower-cased extension: svg, svgz, png,
// jpg, jpeg, ora. Loading an SVG before Resources::init() throws the internal
// error of Resources.
ImageResourcePtr load_image(std::string_view path);

// The natural size of the image at `path`, or nothing when it does not load.
std::optional<ImageSize> image_size(std::string_view path);

// The layer names of the image at `path`; an empty list when it does not load
// or has no layer names. Labels are the attribute bytes as in the file.
SharedStringList image_layer_names(std::string_view path);

// The SVG at `path` with every labelled top-level group whose label is not
// `layer` hidden (display:none spliced into its style). Cached per
// (path, layer). Nothing when the base image does not load or is not an SVG.
ImageResourcePtr load_svg_layer(std::string_view path, std::string_view layer);

// Empties the cache. Loads that were in flight when it ran return their result
// to their caller but do not cache it, so the next job reads the file again.
// Logs DEBUG "image cache cleared" (removed=n) when it removed anything.
void clear_image_cache();

}  // namespace renderer_core

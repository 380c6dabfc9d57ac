#pragma once
// The process-wide image cache: image files named by image nodes, decoded once
// per render job and shared by reference between the engine and the renderers.
//
// Formats: PNG and JPEG (decoded to premultiplied ARGB32 tiles, the format
// recognised from the content), SVG and SVGZ (kept as a parsed document plus
// its source bytes), and OpenRaster (a zip of layer images described by
// "stack.xml").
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

// Raster images are held as tiles of at most this many pixels on a side:
// cairo takes no image surface wider or taller than 32,767 pixels (and its
// bilinear filtering draws nothing from one much over 32,700), and a tile
// with the pixel it keeps of each neighbour stays well inside that.
inline constexpr std::uint32_t kRasterTileSide = 16384;

// One tile of a raster image. Its cell, columns [x, x + width) and rows
// [y, y + height) of the image, is what it draws. Its pixels reach one pixel
// further into each neighbouring tile, so that filtering at a seam reads
// what it would read across one surface: they cover columns
// [stored_x, stored_x + stored_width) and rows [stored_y, stored_y +
// stored_height). Premultiplied 8-bit pixels in cairo's ARGB32 layout, so the
// renderers draw them in place: each pixel a native-endian 32-bit word
// 0xAARRGGBB (the bytes B, G, R, A on the little-endian machines this builds
// for). Row-major, rows of stored_width * 4 bytes without padding.
struct RasterTile {
    std::uint32_t x = 0, y = 0, width = 0, height = 0;
    std::uint32_t stored_x = 0, stored_y = 0, stored_width = 0, stored_height = 0;
    std::vector<std::uint8_t> pixels;
    // Every stored pixel has alpha 255 (known once decoded; false until then).
    bool opaque = false;

    // One past the cell's last column and row.
    std::uint32_t right() const { return x + width; }
    std::uint32_t bottom() const { return y + height; }
    // One past the last stored column and row.
    std::uint32_t stored_right() const { return stored_x + stored_width; }
    std::uint32_t stored_bottom() const { return stored_y + stored_height; }
    // Whether the stored pixels reach into the neighbour to the right (below).
    bool reaches_right() const { return stored_right() > right(); }
    bool reaches_down() const { return stored_bottom() > bottom(); }
    // Whether image row `row` is among the stored rows.
    bool stores_row(std::uint32_t row) const { return row >= stored_y && row < stored_bottom(); }
    // The stored pixel at image column `column` and row `row`, and the rest
    // of its stored row after it; both must be stored.
    const std::uint8_t* stored(std::uint32_t column, std::uint32_t row) const {
        return pixels.data() + (std::size_t(row - stored_y) * stored_width + (column - stored_x)) * 4;
    }
    std::uint8_t* stored(std::uint32_t column, std::uint32_t row) {
        return pixels.data() + (std::size_t(row - stored_y) * stored_width + (column - stored_x)) * 4;
    }
};

// A decoded raster image of width × height pixels: its tiles row by row, each
// row of tiles left to right, cut every kRasterTileSide pixels. An image of
// at most kRasterTileSide pixels on each side is one tile.
struct RasterImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<RasterTile> tiles;

    // Tiles in one row of tiles.
    std::uint32_t tile_columns() const { return (width - 1) / kRasterTileSide + 1; }
    // The tile whose cell holds the pixel at (x, y), inside the image.
    const RasterTile& tile_at(std::uint32_t x, std::uint32_t y) const {
        return tiles[std::size_t(y / kRasterTileSide) * tile_columns() + x / kRasterTileSide];
    }
    // The four bytes of the pixel at (x, y), inside the image.
    const std::uint8_t* pixel(std::uint32_t x, std::uint32_t y) const { return tile_at(x, y).stored(x, y); }
    // Copies the pixels [x, x + w) × [y, y + h), inside the image, each from
    // the tile whose cell holds it, to `out` (rows of w × 4 bytes).
    void copy_region(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h, std::uint8_t* out) const;
    // The bytes all tiles hold together.
    std::uint64_t stored_bytes() const;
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

// Sets the most decoded bytes (pixels, SVG sources) the cache holds at once,
// decodes in flight counted (a decode waits while others in flight leave it
// no room); 1 GiB unless set. Beyond it the least recently used images are dropped,
// and an image that alone exceeds it does not load (a WARN says so, once per
// path until the next clear, as for every refusal that warns).
void set_image_cache_budget(std::uint64_t bytes);

// Empties the cache. Loads that were in flight when it ran return their result
// to their caller but do not cache it, so the next job looks at each file
// again: it shares a decode that is in flight or still held by another job
// only while the file is unchanged (same file, size and modification time),
// and reads an edited file anew. Concurrent jobs that clear the cache
// therefore still hold one decode of each file between them.
// Logs DEBUG "image cache cleared" (removed=n) when it removed anything.
void clear_image_cache();

// Runs `hook` on the clearing thread after each clear_image_cache, for what
// is kept of drawings made from cached images.
void add_image_cache_clear_hook(void (*hook)());

}  // namespace renderer_core

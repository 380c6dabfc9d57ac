#include "renderer_core/image_cache.hpp"

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "cache.hpp"
#include "file_read.hpp"
#include "limits.hpp"
#include "openraster.hpp"
#include "raster_decode.hpp"
#include "support/log.hpp"
#include "svg_document.hpp"
#include "svg_layers.hpp"

namespace renderer_core {

namespace image_detail {

namespace {

struct CacheKeyHash {
    std::size_t operator()(const CacheKey& k) const noexcept {
        std::size_t h = std::hash<std::string>{}(k.path);
        if (k.layer) h ^= std::hash<std::string>{}(*k.layer) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
        return h;
    }
};

struct ImageCache {
    std::mutex mutex;
    std::unordered_map<CacheKey, ImageResourcePtr, CacheKeyHash> entries;
    std::uint64_t generation = 0;
};

ImageCache& image_cache() {
    static ImageCache cache;
    return cache;
}

std::atomic<void (*)()> g_before_insert_hook{nullptr};

}  // namespace

CacheLookup image_cache_get(const CacheKey& key) {
    ImageCache& c = image_cache();
    std::lock_guard lock(c.mutex);
    auto it = c.entries.find(key);
    return {it == c.entries.end() ? nullptr : it->second, c.generation};
}

ImageResourcePtr image_cache_insert(const CacheKey& key, ImageResource resource, std::uint64_t generation) {
    if (auto hook = g_before_insert_hook.load()) hook();
    auto shared = std::make_shared<const ImageResource>(std::move(resource));
    ImageCache& c = image_cache();
    std::lock_guard lock(c.mutex);
    if (c.generation == generation) c.entries.insert_or_assign(key, shared);
    return shared;
}

void set_before_insert_hook_for_testing(void (*hook)()) { g_before_insert_hook.store(hook); }

namespace {

// The lower-cased text after the last dot of the last path component (either
// separator), when that dot is not the component's first character.
std::string image_extension(std::string_view path) {
    std::size_t sep = path.find_last_of("/\\");
    std::string_view name = sep == std::string_view::npos ? path : path.substr(sep + 1);
    if (name.empty() || name == "..") return {};
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    std::string ext(name.substr(dot + 1));
    for (char& ch : ext)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return ext;
}

std::optional<ImageResource> load_svg(std::vector<std::uint8_t> bytes) {
    auto source = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    std::optional<SvgLayerMap> layers = scan_svg_layers(*source);
    std::vector<SharedString> names;
    if (layers)
        for (const SvgLayerGroup& g : layers->groups) names.emplace_back(g.label);
    auto doc = SvgDocument::parse(source, std::move(layers));
    if (!doc) return std::nullopt;
    ImageSize size = (*doc)->size();
    return ImageResource{SvgContent{std::move(*doc), std::move(source)}, SharedStringList(std::move(names)), size};
}

std::optional<ImageResource> load_raster(const std::vector<std::uint8_t>& bytes) {
    std::optional<RasterImage> image = decode_raster(bytes, kMaxDecodedPixels);
    if (!image) return std::nullopt;
    ImageSize size{static_cast<float>(image->width), static_cast<float>(image->height)};
    return ImageResource{RasterContent{std::move(*image)}, std::nullopt, size};
}

std::optional<ImageResource> decode_image_file(std::string_view path) {
    std::optional<std::vector<std::uint8_t>> bytes = read_regular_file(std::string(path));
    if (!bytes) return std::nullopt;
    std::string ext = image_extension(path);
    if (ext == "svg" || ext == "svgz") return load_svg(std::move(*bytes));
    if (ext == "png" || ext == "jpg" || ext == "jpeg") return load_raster(*bytes);
    if (ext == "ora") return read_openraster(*bytes);
    return std::nullopt;
}

}  // namespace

}  // namespace image_detail

using image_detail::CacheKey;

ImageResourcePtr load_image(std::string_view path) {
    // A NUL would cut the path short at the system call and name another file.
    if (path.find('\0') != std::string_view::npos) return nullptr;
    CacheKey key{std::string(path), std::nullopt};
    auto lookup = image_detail::image_cache_get(key);
    if (lookup.hit) return lookup.hit;
    std::optional<ImageResource> resource = image_detail::decode_image_file(path);
    if (!resource) return nullptr;
    return image_detail::image_cache_insert(key, std::move(*resource), lookup.generation);
}

std::optional<ImageSize> image_size(std::string_view path) {
    ImageResourcePtr image = load_image(path);
    if (!image) return std::nullopt;
    return image->size;
}

SharedStringList image_layer_names(std::string_view path) {
    ImageResourcePtr image = load_image(path);
    if (!image || !image->layer_names) return SharedStringList(std::vector<SharedString>{});
    return *image->layer_names;
}

ImageResourcePtr load_svg_layer(std::string_view path, std::string_view layer) {
    if (path.find('\0') != std::string_view::npos) return nullptr;
    CacheKey key{std::string(path), std::string(layer)};
    auto lookup = image_detail::image_cache_get(key);
    if (lookup.hit) return lookup.hit;

    ImageResourcePtr base = load_image(path);
    if (!base) return nullptr;
    const auto* svg = std::get_if<SvgContent>(&base->content);
    if (!svg) return nullptr;

    // Without a layer map (compressed or not scannable) every layer shows.
    const std::optional<SvgLayerMap>& layers = svg->tree->layers();
    SvgSource source = layers ? std::make_shared<const std::vector<std::uint8_t>>(
                                    hide_other_layers(*svg->source, *layers, layer))
                              : svg->source;
    auto doc = SvgDocument::parse(source, std::nullopt);
    if (!doc) return nullptr;
    ImageSize size = (*doc)->size();
    return image_detail::image_cache_insert(key, ImageResource{SvgContent{std::move(*doc), std::move(source)},
                                                               std::nullopt, size},
                                            lookup.generation);
}

void clear_image_cache() {
    auto& c = image_detail::image_cache();
    // Resources whose last holder is the cache are released after the lock.
    std::vector<ImageResourcePtr> released;
    {
        std::lock_guard lock(c.mutex);
        ++c.generation;
        if (c.entries.empty()) return;
        released.reserve(c.entries.size());
        for (auto& [key, resource] : c.entries) released.push_back(std::move(resource));
        c.entries.clear();  // keeps the buckets
    }
    QS_LOG(Debug, "renderer_core::image_cache", "image cache cleared", {"removed", released.size()});
}

}  // namespace renderer_core

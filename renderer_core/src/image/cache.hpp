#pragma once
// The process-wide map behind load_image and load_svg_layer.

#include <cstdint>
#include <optional>
#include <string>

#include "renderer_core/image_cache.hpp"

namespace renderer_core::image_detail {

// An image file, or one layer of an SVG file.
struct CacheKey {
    std::string path;
    std::optional<std::string> layer;
    friend bool operator==(const CacheKey&, const CacheKey&) = default;
};

struct CacheLookup {
    ImageResourcePtr hit;
    // The clear count when the lookup ran; a load that started from this
    // lookup may only cache its result while no clear has run since.
    std::uint64_t generation = 0;
};

CacheLookup image_cache_get(const CacheKey& key);

// Shares `resource` and makes it the entry for `key` (replacing any), unless
// the cache was cleared after `generation` was read; returns the shared
// resource either way.
ImageResourcePtr image_cache_insert(const CacheKey& key, ImageResource resource, std::uint64_t generation);

// For tests: runs between the decode of a load and its insert.
void set_before_insert_hook_for_testing(void (*hook)());

}  // namespace renderer_core::image_detail

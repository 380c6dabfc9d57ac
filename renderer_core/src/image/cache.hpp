#pragma once
// The process-wide map behind load_image and load_svg_layer.

#include <cstdint>
#include <optional>
#include <string>

#include "renderer_core/image_cache.hpp"

namespace renderer_core::image_detail {

// Decoded bytes the cache may hold by default.
inline constexpr std::uint64_t kDefaultImageCacheBudget = 1ull << 30;

// Which file a path names, and which version of it: paths naming the same
// file share one decode.
struct FileIdentity {
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t modified_ns = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// Nothing when `path` cannot be looked at.
std::optional<FileIdentity> file_identity(const std::string& path);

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

// The entry for `key`, made the most recently used.
CacheLookup image_cache_get(const CacheKey& key);

// An image file's entry under any path, by its identity.
ImageResourcePtr image_cache_find_file(const FileIdentity& file);

// Shares `resource` and makes it the entry for `key` (replacing any), unless
// the cache was cleared after `generation` was read; returns the shared
// resource either way. The least recently used entries are then dropped
// until the decoded bytes fit the budget (the new entry always stays).
ImageResourcePtr image_cache_insert(const CacheKey& key, ImageResource resource, std::uint64_t generation,
                                    std::optional<FileIdentity> file = std::nullopt);
ImageResourcePtr image_cache_insert(const CacheKey& key, ImageResourcePtr resource, std::uint64_t generation,
                                    std::optional<FileIdentity> file = std::nullopt);

// What a resource holds decoded: pixels of raster images and OpenRaster
// layers, source bytes of SVG documents.
std::uint64_t decoded_bytes(const ImageResource& resource);

std::uint64_t image_cache_budget();
// Decoded bytes held now, each shared resource counted once.
std::uint64_t image_cache_bytes();

// For tests: runs between the decode of a load and its insert.
void set_before_insert_hook_for_testing(void (*hook)());

}  // namespace renderer_core::image_detail

#pragma once
// The process-wide map behind load_image and load_svg_layer.

#include <cstdint>
#include <future>
#include <optional>
#include <string>

#include "renderer_core/image_cache.hpp"

namespace renderer_core::image_detail {

// Decoded bytes the cache may hold by default.
inline constexpr std::uint64_t kDefaultImageCacheBudget = 1ull << 30;

// Which file a path names, and which version of it: paths naming the same
// file share one decode. The change time catches a file written in place
// whose modification time was set back.
struct FileIdentity {
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t modified_ns = 0, changed_ns = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

struct FileIdentityHash {
    std::size_t operator()(const FileIdentity& f) const noexcept;
};

// Nothing when `path` cannot be looked at.
std::optional<FileIdentity> file_identity(const std::string& path);

// Where the decode of one version of a file stands. Loads of the same
// unchanged file share one decode, across clears too: a clear only makes the
// next job look at the file again, and a decode that a running job still
// holds (or is still making) is the file as it is.
struct FileDecodeClaim {
    // A decode of the file that is cached or still held somewhere.
    ImageResourcePtr ready;
    // When valid: another load is decoding the file; its result (empty when
    // it failed).
    std::shared_future<ImageResourcePtr> pending;
    // Neither: the caller decodes the file and then calls
    // image_cache_publish_file, whatever the outcome.
    bool mine() const { return !ready && !pending.valid(); }
};
FileDecodeClaim image_cache_claim_file(const FileIdentity& file);
// Ends the caller's claim: hands `resource` (empty when the decode failed)
// to the loads waiting for it and, when not empty, keeps a weak reference to
// share while anyone holds it.
void image_cache_publish_file(const FileIdentity& file, const ImageResourcePtr& resource);

// Decoded bytes of a decode in flight, counted with what the cache holds
// against its budget until released. Reserving waits while other decodes in
// flight leave no room (one decode alone always proceeds: a decode never
// exceeds the budget by itself), and drops the least recently used entries
// until the cache and the decodes in flight fit the budget.
class DecodeReservation {
public:
    DecodeReservation() = default;
    ~DecodeReservation() { release(); }
    DecodeReservation(const DecodeReservation&) = delete;
    DecodeReservation& operator=(const DecodeReservation&) = delete;

    void reserve(std::uint64_t bytes);
    void release();

private:
    std::uint64_t bytes_ = 0;
};
// Bytes reserved by decodes in flight.
std::uint64_t image_cache_reserved_bytes();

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

#include "renderer_core/image_cache.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "cache.hpp"
#include "limits.hpp"
#include "openraster.hpp"
#include "raster_decode.hpp"
#include "support/file_read.hpp"
#include "support/log.hpp"
#include "svg_document.hpp"
#include "svg_prescan.hpp"
#include "gunzip.hpp"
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

struct Entry {
    ImageResourcePtr resource;
    std::optional<FileIdentity> file;
    std::list<CacheKey>::iterator recency;
};

struct PendingDecode {
    std::promise<ImageResourcePtr> promise;
    std::shared_future<ImageResourcePtr> result;
};

struct ImageCache {
    std::mutex mutex;
    std::unordered_map<CacheKey, Entry, CacheKeyHash> entries;
    // Most recently used first.
    std::list<CacheKey> recency;
    // Keys per resource: a resource shared by several keys counts once.
    std::unordered_map<const ImageResource*, std::size_t> holders;
    std::uint64_t bytes = 0;
    std::uint64_t budget = kDefaultImageCacheBudget;
    std::uint64_t generation = 0;
    // Every decode of a whole file by the version it read: those in flight,
    // and those alive anywhere (cached or held by a job).
    std::unordered_map<FileIdentity, PendingDecode, FileIdentityHash> decoding;
    std::unordered_map<FileIdentity, std::weak_ptr<const ImageResource>, FileIdentityHash> live;
    std::size_t live_after_sweep = 0;
    // Bytes of decodes in flight; `room` is signalled when they shrink.
    std::uint64_t reserved = 0;
    std::condition_variable room;
};

ImageCache& image_cache() {
    static ImageCache cache;
    return cache;
}

std::atomic<void (*)()> g_before_insert_hook{nullptr};

// Drops `it`; the resource goes to `released`, to be freed outside the lock.
void drop_entry(ImageCache& c, std::unordered_map<CacheKey, Entry, CacheKeyHash>::iterator it,
                std::vector<ImageResourcePtr>& released) {
    const ImageResource* r = it->second.resource.get();
    if (--c.holders[r] == 0) {
        c.holders.erase(r);
        c.bytes -= decoded_bytes(*r);
    }
    c.recency.erase(it->second.recency);
    released.push_back(std::move(it->second.resource));
    c.entries.erase(it);
}

}  // namespace

std::uint64_t decoded_bytes(const ImageResource& resource) {
    return std::visit(
        [](const auto& content) -> std::uint64_t {
            using T = std::decay_t<decltype(content)>;
            if constexpr (std::is_same_v<T, RasterContent>) {
                return content.image.stored_bytes();
            } else if constexpr (std::is_same_v<T, OpenRasterContent>) {
                std::uint64_t n = 0;
                for (const OpenRasterLayer& l : content.layers) n += l.image.stored_bytes();
                return n;
            } else {
                return content.source ? content.source->size() : 0;
            }
        },
        resource.content);
}

CacheLookup image_cache_get(const CacheKey& key) {
    ImageCache& c = image_cache();
    std::lock_guard lock(c.mutex);
    auto it = c.entries.find(key);
    if (it == c.entries.end()) return {nullptr, c.generation};
    c.recency.splice(c.recency.begin(), c.recency, it->second.recency);
    return {it->second.resource, c.generation};
}

FileDecodeClaim image_cache_claim_file(const FileIdentity& file) {
    ImageCache& c = image_cache();
    std::lock_guard lock(c.mutex);
    if (auto it = c.live.find(file); it != c.live.end()) {
        if (ImageResourcePtr alive = it->second.lock()) return {std::move(alive), {}};
        c.live.erase(it);
    }
    if (auto it = c.decoding.find(file); it != c.decoding.end()) return {nullptr, it->second.result};
    PendingDecode& mine = c.decoding[file];
    mine.result = mine.promise.get_future().share();
    return {};
}

void image_cache_publish_file(const FileIdentity& file, const ImageResourcePtr& resource) {
    ImageCache& c = image_cache();
    std::optional<PendingDecode> done;
    {
        std::lock_guard lock(c.mutex);
        if (auto it = c.decoding.find(file); it != c.decoding.end()) {
            done = std::move(it->second);
            c.decoding.erase(it);
        }
        if (resource) {
            c.live[file] = resource;
            // Versions nobody holds any more go now and then.
            if (c.live.size() > std::max<std::size_t>(64, 2 * c.live_after_sweep)) {
                std::erase_if(c.live, [](const auto& kv) { return kv.second.expired(); });
                c.live_after_sweep = c.live.size();
            }
        }
    }
    if (done) done->promise.set_value(resource);
}

namespace {

// Drops the least recently used entries until what the cache holds and the
// decodes in flight fit the budget, keeping at least `keep` entries.
void drop_to_budget(ImageCache& c, std::size_t keep, std::vector<ImageResourcePtr>& released) {
    while (c.bytes + c.reserved > c.budget && c.recency.size() > keep)
        drop_entry(c, c.entries.find(c.recency.back()), released);
}

}  // namespace

void DecodeReservation::reserve(std::uint64_t bytes) {
    release();
    ImageCache& c = image_cache();
    std::vector<ImageResourcePtr> released;
    std::unique_lock lock(c.mutex);
    c.room.wait(lock, [&] { return c.reserved == 0 || c.reserved + bytes <= c.budget; });
    c.reserved += bytes;
    bytes_ = bytes;
    drop_to_budget(c, 0, released);
}

void DecodeReservation::release() {
    if (bytes_ == 0) return;
    ImageCache& c = image_cache();
    {
        std::lock_guard lock(c.mutex);
        c.reserved -= bytes_;
    }
    bytes_ = 0;
    c.room.notify_all();
}

std::uint64_t image_cache_reserved_bytes() {
    ImageCache& c = image_cache();
    std::lock_guard lock(c.mutex);
    return c.reserved;
}

ImageResourcePtr image_cache_insert(const CacheKey& key, ImageResourcePtr shared, std::uint64_t generation,
                                    std::optional<FileIdentity> file) {
    if (auto hook = g_before_insert_hook.load()) hook();
    ImageCache& c = image_cache();
    std::vector<ImageResourcePtr> released;
    std::lock_guard lock(c.mutex);
    if (c.generation != generation) return shared;
    if (auto old = c.entries.find(key); old != c.entries.end()) drop_entry(c, old, released);
    if (c.holders[shared.get()]++ == 0) c.bytes += decoded_bytes(*shared);
    c.recency.push_front(key);
    c.entries.emplace(key, Entry{shared, file, c.recency.begin()});
    // The least recently used go first; the new entry itself stays, since
    // the load that made it fits the budget alone.
    drop_to_budget(c, 1, released);
    return shared;
}

ImageResourcePtr image_cache_insert(const CacheKey& key, ImageResource resource, std::uint64_t generation,
                                    std::optional<FileIdentity> file) {
    return image_cache_insert(key, std::make_shared<const ImageResource>(std::move(resource)), generation, file);
}

std::uint64_t image_cache_budget() {
    ImageCache& c = image_cache();
    std::lock_guard lock(c.mutex);
    return c.budget;
}

std::uint64_t image_cache_bytes() {
    ImageCache& c = image_cache();
    std::lock_guard lock(c.mutex);
    return c.bytes;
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

// Paths warned about since the last clear: a refused image is looked up
// again on every frame, but says why once per job.
struct WarnedPaths {
    std::mutex mutex;
    std::unordered_set<std::string> paths;
};

WarnedPaths& warned_paths() {
    static WarnedPaths warned;
    return warned;
}

void warn_refused(std::string_view path, std::string_view why) {
    {
        WarnedPaths& w = warned_paths();
        std::lock_guard lock(w.mutex);
        if (!w.paths.emplace(path).second) return;
    }
    QS_LOG(Warn, "renderer_core::image_cache", support::format_message("image not loaded: {}", why), {"path", path});
}

constexpr std::uint8_t kGzipMagic[2] = {0x1f, 0x8b};

bool is_gzip(std::span<const std::uint8_t> bytes) {
    return bytes.size() >= 2 && bytes[0] == kGzipMagic[0] && bytes[1] == kGzipMagic[1];
}

bool starts_with_bytes(std::span<const std::uint8_t> head, std::string_view bytes) {
    return head.size() >= bytes.size() && std::equal(bytes.begin(), bytes.end(), head.begin(),
                                                     [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

// "<?" in UTF-16 without a byte-order mark, and "<?xm" in EBCDIC: libxml2
// (and so librsvg) reads such a document by its declaration.
bool declared_without_bom(std::span<const std::uint8_t> head) {
    using namespace std::string_view_literals;
    return starts_with_bytes(head, "<\0?\0"sv) || starts_with_bytes(head, "\0<\0?"sv) ||
           starts_with_bytes(head, "\x4C\x6F\xA7\x94"sv);
}

bool is_utf16(std::span<const std::uint8_t> head) {
    using namespace std::string_view_literals;
    return starts_with_bytes(head, "\xFF\xFE"sv) || starts_with_bytes(head, "\xFE\xFF"sv) ||
           starts_with_bytes(head, "<\0?\0"sv) || starts_with_bytes(head, "\0<\0?"sv);
}

// An SVG starts with markup (after a byte-order mark and white space), with
// an XML declaration libxml2 recognises in another encoding, or is
// gzip-compressed: anything else is refused before it is read whole.
bool svg_head_ok(std::span<const std::uint8_t> head, std::uint64_t) {
    if (is_gzip(head) || is_utf16(head) || declared_without_bom(head)) return true;
    std::size_t i = 0;
    if (head.size() >= 3 && head[0] == 0xEF && head[1] == 0xBB && head[2] == 0xBF) i = 3;
    while (i < head.size() && (head[i] == ' ' || head[i] == '\t' || head[i] == '\r' || head[i] == '\n')) ++i;
    return i < head.size() && head[i] == '<';
}

// Text in which a NUL cannot occur.
bool svg_is_utf8_text(std::span<const std::uint8_t> head) { return !is_gzip(head) && !is_utf16(head); }

std::optional<ImageResource> load_svg(std::string_view path, std::vector<std::uint8_t> bytes) {
    // librsvg decompresses gzip itself; the check needs the text.
    std::optional<std::vector<std::uint8_t>> text;
    if (is_gzip(bytes)) {
        text = gunzip(bytes, kMaxFileBytes);
        if (!text) {
            warn_refused(path, "the compressed SVG does not inflate within " + support::byte_size_text(kMaxFileBytes));
            return std::nullopt;
        }
    }
    SvgPrescan scan = svg_prescan(text ? *text : bytes);
    if (scan.refusal) {
        warn_refused(path, "SVG refused, " + *scan.refusal);
        return std::nullopt;
    }
    if (scan.undeclared_entity) {
        warn_refused(path, "the SVG uses the entity " + *scan.undeclared_entity + " without declaring it");
        return std::nullopt;
    }
    if (scan.clamped) bytes = std::move(*scan.clamped);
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

// Pixels a decode may make: the format cap, and what fits the cache budget.
std::uint64_t pixel_allowance() { return std::min(kMaxDecodedPixels, image_cache_budget() / 4); }

std::optional<ImageResource> load_raster(std::string_view path, const std::vector<std::uint8_t>& bytes,
                                        DecodeReservation& reservation) {
    if (auto declared = declared_raster_pixels(bytes); declared && *declared > pixel_allowance()) {
        if (*declared * 4 > image_cache_budget()) warn_refused(path, "its pixels do not fit the image cache budget");
        return std::nullopt;
    }
    if (auto peak = raster_decode_peak_bytes(bytes)) reservation.reserve(std::min(*peak, image_cache_budget()));
    std::optional<RasterImage> image = decode_raster(bytes, pixel_allowance());
    if (!image) return std::nullopt;
    ImageSize size{static_cast<float>(image->width), static_cast<float>(image->height)};
    return ImageResource{RasterContent{std::move(*image)}, std::nullopt, size};
}

// Decodes the file at `path`; `reservation` counts what the decode makes
// while it runs.
std::optional<ImageResource> decode_image_file(std::string_view path, DecodeReservation& reservation) {
    const std::string ext = image_extension(path);
    const bool svg = ext == "svg" || ext == "svgz";
    const bool raster = ext == "png" || ext == "jpg" || ext == "jpeg";
    if (!svg && !raster && ext != "ora") return std::nullopt;
    support::ReadChecks checks;
    // An SVG text holds no NUL: a file full of them stops at its first block.
    bool text = false;
    if (svg) {
        checks.head = [&text](std::span<const std::uint8_t> head, std::uint64_t size) {
            text = svg_is_utf8_text(head);
            return svg_head_ok(head, size);
        };
        checks.block = [&text](std::span<const std::uint8_t> block) {
            return !text || std::find(block.begin(), block.end(), 0) == block.end();
        };
    } else if (raster) {
        // A declared size over the cap refuses the file before it is read.
        checks.head = [](std::span<const std::uint8_t> head, std::uint64_t) {
            auto declared = declared_raster_pixels(head);
            return !declared || *declared <= kMaxDecodedPixels;
        };
    }
    auto bytes = support::read_whole_file_bytes(std::string(path), support::kImageFileLimit, checks);
    if (!bytes) return std::nullopt;
    std::optional<ImageResource> image;
    if (svg) {
        reservation.reserve(std::min<std::uint64_t>(bytes->size(), image_cache_budget()));
        image = load_svg(path, std::move(*bytes));
    } else if (raster) {
        image = load_raster(path, *bytes, reservation);
    }
    else image = read_openraster(*bytes, pixel_allowance());
    if (image && decoded_bytes(*image) > image_cache_budget()) {
        warn_refused(path, "it does not fit the image cache budget");
        return std::nullopt;
    }
    return image;
}

// Another load's decode may be shared when it draws as this one's would:
// an SVG parsed with another font database would not.
bool shareable(const ImageResource& resource) {
    const auto* svg = std::get_if<SvgContent>(&resource.content);
    return !svg || &svg->tree->font_database() == current_font_database().get();
}

// Decodes the file, caching the result under `key` unless the cache was
// cleared since `generation` was read.
ImageResourcePtr decode_and_insert(const CacheKey& key, std::uint64_t generation,
                                   const std::optional<FileIdentity>& file) {
    DecodeReservation reservation;
    std::optional<ImageResource> resource = decode_image_file(key.path, reservation);
    reservation.release();
    if (!resource) return nullptr;
    return image_cache_insert(key, std::move(*resource), generation, file);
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
    // Another name of the file (a link, "./" or "../" in the path), another
    // job (before or after a clear) and a decode still in flight share the
    // decode while the file is unchanged.
    std::optional<image_detail::FileIdentity> file = image_detail::file_identity(std::string(path));
    if (!file) return image_detail::decode_and_insert(key, lookup.generation, file);
    image_detail::FileDecodeClaim claim = image_detail::image_cache_claim_file(*file);
    ImageResourcePtr shared = claim.ready ? claim.ready : claim.pending.valid() ? claim.pending.get() : nullptr;
    if (shared && image_detail::shareable(*shared))
        return image_detail::image_cache_insert(key, std::move(shared), lookup.generation, file);
    // A decode that failed fails for every load of the same file.
    if (claim.pending.valid() && !shared) return nullptr;
    ImageResourcePtr decoded;
    try {
        decoded = image_detail::decode_and_insert(key, lookup.generation, file);
    } catch (...) {
        if (claim.mine()) image_detail::image_cache_publish_file(*file, nullptr);
        throw;
    }
    image_detail::image_cache_publish_file(*file, decoded);
    return decoded;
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

void set_image_cache_budget(std::uint64_t bytes) {
    auto& c = image_detail::image_cache();
    std::vector<ImageResourcePtr> released;
    {
        std::lock_guard lock(c.mutex);
        c.budget = bytes;
        while (c.bytes > c.budget && !c.recency.empty())
            image_detail::drop_entry(c, c.entries.find(c.recency.back()), released);
    }
    c.room.notify_all();
}

namespace {

class ClearHooks {
public:
    void add(void (*hook)()) {
        std::lock_guard lock(mutex_);
        hooks_.push_back(hook);
    }
    std::vector<void (*)()> list() {
        std::lock_guard lock(mutex_);
        return hooks_;
    }

private:
    std::mutex mutex_;
    std::vector<void (*)()> hooks_;
};

ClearHooks& clear_hooks() {
    static ClearHooks* hooks = new ClearHooks();  // used until the process ends
    return *hooks;
}

}  // namespace

void clear_image_cache() {
    {
        auto& w = image_detail::warned_paths();
        std::lock_guard lock(w.mutex);
        w.paths.clear();
    }
    auto& c = image_detail::image_cache();
    // Resources whose last holder is the cache are released after the lock.
    std::vector<ImageResourcePtr> released;
    {
        std::lock_guard lock(c.mutex);
        ++c.generation;
        released.reserve(c.entries.size());
        for (auto& [key, entry] : c.entries) released.push_back(std::move(entry.resource));
        c.entries.clear();  // keeps the buckets
        c.recency.clear();
        c.holders.clear();
        c.bytes = 0;
    }
    for (void (*hook)() : clear_hooks().list()) hook();
    if (released.empty()) return;
    QS_LOG(Debug, "renderer_core::image_cache", "image cache cleared", {"removed", released.size()});
}

void add_image_cache_clear_hook(void (*hook)()) { clear_hooks().add(hook); }

}  // namespace renderer_core

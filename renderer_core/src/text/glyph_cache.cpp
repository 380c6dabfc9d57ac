#include "renderer_core/glyph_cache.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <functional>
#include <mutex>
#include <random>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "support/log.hpp"

namespace renderer_core {

namespace {

constexpr const char* kTarget = "renderer_core::glyph_cache";
constexpr std::size_t kKeepEntries = 2048;

// The part of a span that decides its layout. Sizes and weights are
// compared as f32 bit patterns (so 0.0 and -0.0 differ, NaN equals NaN).
struct SpanKey {
    SharedString text;
    SharedString font_family;
    std::uint32_t font_size = 0;
    std::uint32_t font_weight = 0;
    bool italic = false;

    friend bool operator==(const SpanKey& a, const SpanKey& b) {
        return a.font_size == b.font_size && a.font_weight == b.font_weight && a.italic == b.italic &&
               a.text == b.text && a.font_family == b.font_family;
    }
};

struct GlyphCacheKey {
    std::vector<SpanKey> spans;
    friend bool operator==(const GlyphCacheKey&, const GlyphCacheKey&) = default;
};

std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
    h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    h ^= h >> 31;
    h *= 0xBF58476D1CE4E5B9ull;
    return h ^ (h >> 29);
}

std::uint64_t hash_glyph_key(const GlyphCacheKey& key, std::uint64_t seed) {
    std::uint64_t h = mix(seed, key.spans.size());
    const std::hash<std::string_view> text_hash;
    for (const SpanKey& s : key.spans) {
        h = mix(h, text_hash(s.text.view()));
        h = mix(h, text_hash(s.font_family.view()));
        h = mix(h, (static_cast<std::uint64_t>(s.font_size) << 32) | s.font_weight);
        h = mix(h, s.italic ? 1 : 0);
    }
    return h;
}

struct KeyHash {
    std::uint64_t seed;
    std::size_t operator()(const GlyphCacheKey& key) const { return hash_glyph_key(key, seed); }
};

struct GlyphCacheEntry {
    std::shared_ptr<const LaidOutText> layout;
    std::uint64_t last_used = 0;
    std::size_t bytes = 0;
};

struct GlyphCache {
    std::mutex mutex;
    std::unordered_map<GlyphCacheKey, GlyphCacheEntry, KeyHash> entries{0, KeyHash{std::random_device{}()}};
    std::uint64_t counter = 0;
    std::size_t bytes = 0;  // of all entries
};

// What an entry holds on the heap, its key's texts included (a scene that
// is gone leaves them to the cache); each shared glyph shape counted once.
std::size_t entry_bytes(const GlyphCacheKey& key, const LaidOutText& layout) {
    constexpr std::size_t kNodeBytes = 64;  // a map node or a control block, about
    std::size_t bytes = kNodeBytes + sizeof(GlyphCacheKey) + sizeof(GlyphCacheEntry) + kNodeBytes + sizeof(LaidOutText);
    for (const SpanKey& span : key.spans) bytes += sizeof(SpanKey) + span.text.size() + span.font_family.size();
    bytes += layout.glyphs.capacity() * sizeof(GlyphOutline);
    std::unordered_set<const GlyphShape*> counted;
    for (const GlyphOutline& glyph : layout.glyphs) {
        if (counted.insert(glyph.shape.get()).second)
            bytes += kNodeBytes + sizeof(GlyphShape) + glyph.shape->capacity() * sizeof(RenderPathCommand);
    }
    return bytes;
}

// Removes the least recently used entries until what is left holds at most
// `budget` bytes and `keep` entries (the caller holds the mutex).
void evict(GlyphCache& cache, std::size_t keep, std::size_t budget) {
    if (cache.entries.size() <= keep && cache.bytes <= budget) return;
    std::vector<std::pair<std::uint64_t, const GlyphCacheKey*>> by_age;
    by_age.reserve(cache.entries.size());
    for (const auto& [key, entry] : cache.entries) by_age.emplace_back(entry.last_used, &key);
    std::sort(by_age.begin(), by_age.end());
    for (const auto& [stamp, key] : by_age) {
        if (cache.entries.size() <= keep && cache.bytes <= budget) break;
        auto it = cache.entries.find(*key);
        cache.bytes -= it->second.bytes;
        cache.entries.erase(it);
    }
}

GlyphCache& glyph_cache() {
    static GlyphCache* cache = new GlyphCache();  // lives until the process ends
    return *cache;
}

std::uint32_t f32_bits(double value) { return std::bit_cast<std::uint32_t>(static_cast<float>(value)); }

GlyphCacheKey make_key(SpanRefs spans) {
    GlyphCacheKey key;
    key.spans.reserve(spans.size());
    for (const TextSpan* span : spans) {
        key.spans.push_back(SpanKey{span->text, span->style.font_family.value(), f32_bits(span->style.font_size.value()),
                                    f32_bits(span->style.font_weight.value()), span->style.italic.value()});
    }
    return key;
}

// The stored layout of the block, marked as used, or null.
std::shared_ptr<const LaidOutText> find_layout(GlyphCache& cache, const GlyphCacheKey& key) {
    std::lock_guard lock(cache.mutex);
    ++cache.counter;
    if (auto it = cache.entries.find(key); it != cache.entries.end()) {
        it->second.last_used = cache.counter;
        QS_LOG(Trace, kTarget, "glyph cache hit", {"cache_size", cache.entries.size()});
        return it->second.layout;
    }
    QS_LOG(Trace, kTarget, "glyph cache miss", {"cache_size", cache.entries.size()});
    return nullptr;
}

}  // namespace

std::shared_ptr<const LaidOutText> cached_layout(TextContext& context, SpanRefs spans) {
    GlyphCacheKey key = make_key(spans);
    GlyphCache& cache = glyph_cache();
    if (auto found = find_layout(cache, key)) return found;

    // A single span with empty text has nothing to lay out and is not stored.
    if (spans.empty() || (spans.size() == 1 && spans[0]->text.empty_text())) return std::make_shared<const LaidOutText>();

    // Blocks are laid out on every thread at once: a layout depends on the
    // font snapshot alone (see font_fallback.hpp), whichever thread makes it.
    // A refused block is stored as nothing, so that it says why once.
    const std::size_t characters = block_characters(spans);
    if (characters > kMaxBlockCharacters) {
        QS_LOG(Warn, "renderer_core::text",
               support::format_message("text not drawn: a text block holds more than {} characters", kMaxBlockCharacters));
    }
    auto layout = std::make_shared<const LaidOutText>(characters > kMaxBlockCharacters ? LaidOutText{}
                                                                                        : layout_spans(context, spans));
    const std::size_t bytes = entry_bytes(key, *layout);
    std::lock_guard lock(cache.mutex);
    ++cache.counter;
    // Another thread may have stored the same block meanwhile; the newer
    // layout, equal to it, replaces it, and the older stays valid for its holders.
    const auto [it, added] = cache.entries.try_emplace(std::move(key));
    if (!added) cache.bytes -= it->second.bytes;
    it->second = GlyphCacheEntry{layout, cache.counter, bytes};
    cache.bytes += bytes;
    // Past the budget, the oldest entries go at once, within a long job
    // too: down to 7/8 of it, so that the next stores find room.
    if (cache.bytes > kGlyphCacheBytes) evict(cache, SIZE_MAX, kGlyphCacheBytes - kGlyphCacheBytes / 8);
    QS_LOG(Trace, kTarget, "glyph cache store", {"cache_size", cache.entries.size()});
    return layout;
}

std::size_t glyph_cache_bytes() {
    GlyphCache& cache = glyph_cache();
    std::lock_guard lock(cache.mutex);
    return cache.bytes;
}

void prune_glyph_cache() {
    GlyphCache& cache = glyph_cache();
    std::lock_guard lock(cache.mutex);
    const std::size_t before = cache.entries.size();
    evict(cache, kKeepEntries, kGlyphCacheBytes);
    const std::size_t after = cache.entries.size();
    if (after < before) QS_LOG(Debug, kTarget, "glyph cache pruned", {"removed", before - after}, {"remaining", after});
}

}  // namespace renderer_core

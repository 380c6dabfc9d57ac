#pragma once
// The process-wide cache of laid-out text blocks, keyed by the span texts
// and font settings (colours, strokes and opacity are not part of the key).

#include <cstddef>
#include <memory>

#include "renderer_core/text_layout.hpp"

namespace renderer_core {

// The layout of the block formed by `spans` (non-empty), from the cache or
// newly laid out and stored; a block of more than kMaxBlockCharacters is
// refused with a warning and lays out as nothing. The caller holds the
// TEXT_CONTEXT borrow:
//   auto ctx = TEXT_CONTEXT.borrow();
//   auto layout = cached_layout(*ctx, spans);
std::shared_ptr<const LaidOutText> cached_layout(TextContext& context, SpanRefs spans);

// The most the cache holds, in bytes of laid-out text (outlines, glyph
// places, keys): storing a layout that passes it removes the least recently
// used entries first, so that however many texts a job lays out, what it
// keeps stays within this (a layout in use stays valid for its holders).
inline constexpr std::size_t kGlyphCacheBytes = std::size_t{64} << 20;

// The bytes of laid-out text the cache holds now.
std::size_t glyph_cache_bytes();

// Keeps the 2048 most recently used entries when the cache holds more.
// Called at the end of every render job and request.
void prune_glyph_cache();

}  // namespace renderer_core

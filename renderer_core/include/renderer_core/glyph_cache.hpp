#pragma once
// The process-wide cache of laid-out text blocks, keyed by the span texts
// and font settings (colours, strokes and opacity are not part of the key).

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

// Keeps the 2048 most recently used entries when the cache holds more.
// Called at the end of every render job and request.
void prune_glyph_cache();

}  // namespace renderer_core

#pragma once
// Text layout: each top-level child of a text node is one block, its spans
// joined into one paragraph and laid out without wrapping into glyph
// outlines placed in block coordinates (origin at the top-left corner of the
// first line, y down, one unit = one pixel at the span's font size).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "renderer_core/render_path.hpp"
#include "renderer_core/scene.hpp"

namespace renderer_core {

// The text-layout state of one thread (font map and layout context).
class TextContext;

// Exclusive use of the calling thread's TextContext for one call.
class TextContextBorrow {
public:
    explicit TextContextBorrow(TextContext& context) : context_(&context) {}
    TextContextBorrow(TextContextBorrow&& other) noexcept : context_(other.context_) { other.context_ = nullptr; }
    TextContextBorrow(const TextContextBorrow&) = delete;
    TextContextBorrow& operator=(const TextContextBorrow&) = delete;
    TextContextBorrow& operator=(TextContextBorrow&&) = delete;
    ~TextContextBorrow();

    TextContext& operator*() const { return *context_; }
    TextContext* operator->() const { return context_; }

private:
    TextContext* context_;
};

// The per-thread slot. borrow() makes the thread's context on first use
// and throws InternalError before Resources::init(), while the context is
// already borrowed on this thread, and while the thread is ending.
struct TextContextSlot {
    TextContextBorrow borrow() const;
};
inline constexpr TextContextSlot TEXT_CONTEXT{};

struct TextContextDeleter {
    void operator()(TextContext* context) const noexcept;
};
using TextContextPtr = std::unique_ptr<TextContext, TextContextDeleter>;

// Makes a TextContext for the calling thread from the current fonts (the
// slot does this on first use). Throws InternalError before Resources::init().
TextContextPtr init_text_context();

// A glyph's outline with its origin at (0, 0), y down: one copy for every
// place the glyph stands in a block, so that a laid-out character costs
// about sizeof(GlyphOutline) whatever its outline.
using GlyphShape = std::vector<RenderPathCommand>;

struct GlyphOutline {
    std::shared_ptr<const GlyphShape> shape;  // never null
    double origin_x = 0, origin_y = 0;        // where the shape's origin stands in block coordinates
    std::size_t span_index = 0;               // the span whose style made the glyph
    float x = 0;                              // the glyph's origin x (pen x plus its offset)
    std::uint32_t text_offset = 0;            // first byte of its cluster in the joined text

    // The outline placed in block coordinates.
    std::vector<RenderPathCommand> commands() const;
    // The outline placed in block coordinates and then moved down by `dy`
    // (in f32, after the placement), into `out`, whose memory it reuses.
    void place_into(std::vector<RenderPathCommand>& out, float dy) const;
    friend bool operator==(const GlyphOutline& a, const GlyphOutline& b) {
        return a.origin_x == b.origin_x && a.origin_y == b.origin_y && a.span_index == b.span_index && a.x == b.x &&
               a.text_offset == b.text_offset && (a.shape == b.shape || (a.shape && b.shape && *a.shape == *b.shape));
    }
};

struct LaidOutText {
    std::vector<GlyphOutline> glyphs;  // line by line, left to right within a line
    float width = 0;                   // widest line, trailing white space left out
    float height = 0;                  // sum of the (whole-unit) line heights
    friend bool operator==(const LaidOutText&, const LaidOutText&) = default;
};

using SpanRefs = std::span<const TextSpan* const>;

struct SpanRange {
    std::size_t start = 0;  // first byte of the span's text
    std::size_t end = 0;    // past its text and, but for the last span, past the separator
    std::size_t span_index = 0;
    friend bool operator==(const SpanRange&, const SpanRange&) = default;
};

struct JoinedText {
    std::string text;  // span texts with U+200C between neighbours
    std::vector<SpanRange> ranges;
};

struct MarkedSpan {
    bool inside_target = false;
    const TextSpan* span = nullptr;
};

struct TextSize {
    float width = 0;
    float height = 0;
};

// The size of the blocks of a text node: widest block by summed heights.
// Borrows TEXT_CONTEXT for the whole call.
TextSize measure_text(std::span<const TextChild> children);

// Appends the spans of the child's subtree in document order.
void collect_spans(const TextChild& child, std::vector<const TextSpan*>& out);

JoinedText join_span_texts(SpanRefs spans);

// The most characters (Unicode scalar values, a byte that is not UTF-8 a
// character too) a block may hold, the separators between its spans
// counted. Shaping a block takes Pango's working memory for all of it at
// once, so a longer block would take memory without bound.
inline constexpr std::size_t kMaxBlockCharacters = 100'000;

// The characters of the block the spans form, separators included, counted
// up to one more than kMaxBlockCharacters.
std::size_t block_characters(SpanRefs spans);

// Appends the spans of the child's subtree in document order, each marked
// when it lies at or below the child whose id is `target` (or when `inside`).
void collect_marked_spans(const TextChild& child, std::uint64_t target, bool inside, std::vector<MarkedSpan>& out);

// The layout of one block without the cache (cached_layout uses it on a miss).
LaidOutText layout_spans(TextContext& context, SpanRefs spans);

}  // namespace renderer_core

// Text nodes: one block per top-level child, stacked downwards, each glyph
// outline filled and stroked like a path; with a language, glyphs whose
// span inherits its fill colour take the colour of their highlighted token.

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>

#include "renderer_draw/numbers.hpp"
#include "renderer_core/glyph_cache.hpp"
#include "renderer_core/highlight.hpp"
#include "renderer_core/resources.hpp"
#include "renderer_core/text_layout.hpp"
#include "renderer_draw/scene_walker.hpp"
#include "walker_parts.hpp"

namespace renderer_draw {

namespace {

using namespace renderer_core;

// The node's text as the highlighter sees it, and where each span starts in it.
struct Highlighting {
    // The highlight of every block's text, joined into one string.
    CodeHighlight highlight;
    // Offsets into that string: one list per block, one offset per span.
    std::vector<std::vector<std::size_t>> span_starts;  // per block, per span
};

// Blocks are joined with '\n', and the spans within a block are joined with nothing between them.
// Block 0 with spans "ab" and "c", then block 1 with "d", gives "abc\nd" and span starts [[0, 2],
// [4]]. `sh_language` is dereferenced, so the caller must check that it is set.
Highlighting highlight_node(const TextNode& node) {
    Highlighting h;
    std::string code;
    std::vector<const TextSpan*> spans;
    h.span_starts.resize(node.children.size());
    for (std::size_t b = 0; b < node.children.size(); ++b) {
        if (b > 0) code += '\n';
        spans.clear();
        collect_spans(node.children[b], spans);
        for (const TextSpan* span : spans) {
            h.span_starts[b].push_back(code.size());
            code += span->text.view();
        }
    }
    (void)Resources::get();  // highlighting needs the resources, as the layout does
    const std::string_view theme = node.sh_theme ? node.sh_theme->view() : kDefaultHighlightTheme;
    h.highlight = highlight_code(code, node.sh_language->view(), theme);
    return h;
}

// A glyph's offset is taken relative to its span's start in the joined text, clamped to the span's
// length, and added to the span's start in the highlighted string. For example, a span starting at
// 7, glyph offset 9 and a highlighted start of 4 give position 6. Token colours go from 0–255
// channels to 0–1.
std::optional<Color> token_color(const Highlighting& h, std::size_t block, const JoinedText& joined,
                                 const GlyphOutline& glyph, const TextSpan& span) {
    // A glyph whose span index falls outside either list gets no token colour.
    if (glyph.span_index >= joined.ranges.size() || glyph.span_index >= h.span_starts[block].size()) {
        return std::nullopt;
    }
    const std::int64_t start = std::int64_t(joined.ranges[glyph.span_index].start);
    const std::int64_t d = std::clamp<std::int64_t>(std::int64_t(glyph.text_offset) - start, 0,
                                                    std::int64_t(span.text.size()));
    const std::uint64_t pos = h.span_starts[block][glyph.span_index] + std::uint64_t(d);
    const auto c = h.highlight.color_at(pos);
    if (!c) return std::nullopt;
    return Color{c->r / 255.0f, c->g / 255.0f, c->b / 255.0f, c->a / 255.0f};
}

}  // namespace

void Canvas::draw_glyph(const std::shared_ptr<const LaidOutText>&, const GlyphPaint& glyph) {
    std::vector<RenderPathCommand> placed;
    Path path;
    // The outline is placed by the block offset. If it cannot be built, nothing is painted.
    if (!glyph_path(*glyph.glyph, glyph.block_offset, placed, path)) return;
    // Fill comes first so that the stroke paints on top of it.
    if (glyph.fill) fill_path(path, *glyph.fill, glyph.alpha);
    if (glyph.stroke) stroke_path(path, *glyph.stroke, glyph.alpha, glyph.stroke_width);
}

void draw_text_node(Canvas& canvas, const TextNode& node, float opacity) {
    // Highlighted only once a block has glyphs to colour: a node whose
    // blocks are all refused (too long) is never handed to the highlighter.
    std::optional<Highlighting> highlighting;
    // The running vertical offset of the current block within the node.
    float block_offset = 0;
    std::vector<const TextSpan*> spans;
    for (std::size_t b = 0; b < node.children.size(); ++b) {
        spans.clear();
        collect_spans(node.children[b], spans);
        // A block without spans is skipped, and the blocks below it do not move down.
        if (spans.empty()) continue;
        std::shared_ptr<const LaidOutText> layout;
        {
            // The text context is held only while the layout is looked up, and is released before
            // any drawing.
            auto context = TEXT_CONTEXT.borrow();
            layout = cached_layout(*context, spans);
        }
        JoinedText joined;
        bool joined_made = false;
        for (const GlyphOutline& glyph : layout->glyphs) {
            // A glyph that refers to no collected span is skipped.
            if (glyph.span_index >= spans.size()) continue;
            const TextSpan& span = *spans[glyph.span_index];
            // A glyph that cannot reach what the canvas draws is passed by unbuilt.
            const auto shape_box = point_box(*glyph.shape);
            if (!shape_box) continue;
            // The glyph's outline box is moved by the glyph origin and the block offset, into node
            // coordinates.
            const double dy = glyph.origin_y + double(block_offset);
            const auto bounds = std::optional(PointBox{shape_box->left + glyph.origin_x, shape_box->top + dy,
                                                       shape_box->right + glyph.origin_x, shape_box->bottom + dy});
            // A stroke width is passed only when the span has a stroke colour, so that only
            // stroked glyphs widen the reach test.
            const std::optional<float> stroke = span.style.stroke_color.value()
                                                    ? std::optional(f32(span.style.stroke_width.value()))
                                                    : std::nullopt;
            if (!canvas.may_reach(float(bounds->left), float(bounds->top), float(bounds->right), float(bounds->bottom),
                                  stroke))
                continue;
            // Highlighting is built at most once per node, at its first glyph that can be seen.
            if (node.sh_language && !highlighting) highlighting = highlight_node(node);
            if (highlighting && !joined_made) {
                // The joined span text is built once per block, and only when highlighting is in
                // use.
                joined = join_span_texts(spans);
                joined_made = true;
            }
            std::optional<Color> fill_color = span.style.fill_color.value();
            // Only an inherited fill takes the token colour. An explicit fill stays as it is, and
            // a token without a colour keeps the inherited value.
            if (highlighting && span.style.fill_color.is_inherited()) {
                if (auto token = token_color(*highlighting, b, joined, glyph, span)) fill_color = token;
            }
            const std::optional<Color>& stroke_color = span.style.stroke_color.value();
            if (!fill_color && !stroke_color) continue;
            canvas.draw_glyph(layout, GlyphPaint{&glyph, block_offset, shape_box->left, shape_box->top,
                                                 shape_box->right, shape_box->bottom, fill_color, stroke_color,
                                                 f32(span.style.alpha.value()) * opacity,
                                                 f32(span.style.stroke_width.value())});
        }
        // The next block starts below this one, whether or not any of this block's glyphs were
        // drawn.
        block_offset += layout->height;
    }
}

}  // namespace renderer_draw

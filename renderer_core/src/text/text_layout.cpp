#include "renderer_core/text_layout.hpp"

#include <hb.h>
#include <pango/pango.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <functional>
#include <unordered_map>

#include "font_fallback.hpp"
#include "font_family.hpp"
#include "renderer_core/glyph_cache.hpp"
#include "text_context.hpp"

namespace renderer_core {

void collect_spans(const TextChild& child, std::vector<const TextSpan*>& out) {
    if (const auto* span = std::get_if<TextSpan>(&child.v)) {
        out.push_back(span);
        return;
    }
    for (const auto& c : std::get<TextGroup>(child.v).children) collect_spans(c, out);
}

void collect_marked_spans(const TextChild& child, std::uint64_t target, bool inside, std::vector<MarkedSpan>& out) {
    if (const auto* span = std::get_if<TextSpan>(&child.v)) {
        out.push_back(MarkedSpan{inside || span->id == target, span});
        return;
    }
    const auto& group = std::get<TextGroup>(child.v);
    const bool inside_group = inside || group.id == target;
    for (const auto& c : group.children) collect_marked_spans(c, target, inside_group, out);
}

JoinedText join_span_texts(SpanRefs spans) {
    static constexpr std::string_view kSeparator = "\xE2\x80\x8C";  // U+200C ZERO WIDTH NON-JOINER
    JoinedText joined;
    joined.ranges.reserve(spans.size());
    for (std::size_t i = 0; i < spans.size(); ++i) {
        const std::size_t start = joined.text.size();
        joined.text += spans[i]->text.view();
        if (i + 1 < spans.size()) joined.text += kSeparator;
        joined.ranges.push_back(SpanRange{start, joined.text.size(), i});
    }
    return joined;
}

std::size_t block_characters(SpanRefs spans) {
    std::size_t count = spans.empty() ? 0 : spans.size() - 1;
    for (const TextSpan* span : spans) {
        for (const char byte : span->text.view()) {
            // Every byte but a continuation byte starts a character; join_span_texts
            // and pango_safe_text keep each invalid byte as one.
            if ((static_cast<unsigned char>(byte) & 0xC0) != 0x80) ++count;
        }
        if (count > kMaxBlockCharacters) return kMaxBlockCharacters + 1;
    }
    return count;
}

TextSize measure_text(std::span<const TextChild> children) {
    auto context = TEXT_CONTEXT.borrow();
    TextSize size;
    std::vector<const TextSpan*> spans;
    for (const auto& child : children) {
        spans.clear();
        collect_spans(child, spans);
        if (spans.empty()) continue;
        const auto block = cached_layout(*context, spans);
        size.width = std::fmax(size.width, block->width);
        size.height += block->height;
    }
    return size;
}

namespace {

constexpr double kPangoUnit = PANGO_SCALE;
// Glyphs a thread's scratch keeps room for between layouts.
constexpr std::size_t kKeptScratchGlyphs = std::size_t{1} << 14;
// Larger sizes would overflow Pango's and HarfBuzz's integer scales.
constexpr double kMaxFontSize = 1.0e6;

// A span's font settings as Pango gets them. Sizes that are not finite and
// positive make the span undrawable: it is laid out at a harmless size and
// then contributes neither glyphs, advance nor line metrics.
struct SpanFont {
    bool drawable = false;
    int pango_size = PANGO_SCALE;
    int weight = 400;
    bool italic = false;
    std::string families;
};

SpanFont resolve_span_font(const TextSpan& span) {
    SpanFont font;
    const float size = static_cast<float>(span.style.font_size.value());
    if (std::isfinite(size) && size > 0) {
        font.drawable = true;
        const double units = std::min<double>(size, kMaxFontSize) * kPangoUnit;
        font.pango_size = std::max(1, static_cast<int>(std::lround(units)));
    }
    const float weight = static_cast<float>(span.style.font_weight.value());
    font.weight = std::isnan(weight) ? 400 : static_cast<int>(std::lround(std::clamp(weight, 1.0f, 1000.0f)));
    font.italic = span.style.italic.value();
    font.families = fonts::pango_family_list(span.style.font_family.value().view());
    return font;
}

PangoFontDescription* describe(const SpanFont& font) {
    PangoFontDescription* desc = pango_font_description_new();
    pango_font_description_set_family(desc, font.families.c_str());
    pango_font_description_set_absolute_size(desc, font.pango_size);
    pango_font_description_set_weight(desc, static_cast<PangoWeight>(font.weight));
    // Upright is Pango's default; only italic is set explicitly.
    if (font.italic) pango_font_description_set_style(desc, PANGO_STYLE_ITALIC);
    return desc;
}

// Pango stops at NUL and rewrites invalid UTF-8; both are replaced here by
// a single byte so that offsets into the joined text stay valid.
std::string pango_safe_text(const std::string& text) {
    std::string safe = text;
    const char* p = safe.data();
    const char* end = safe.data() + safe.size();
    while (p < end) {
        const char* bad = nullptr;
        if (g_utf8_validate(p, end - p, &bad)) break;
        safe[static_cast<std::size_t>(bad - safe.data())] = '\x1A';  // U+001A SUBSTITUTE
        p = bad + 1;
    }
    return safe;
}

std::size_t span_at(const std::vector<SpanRange>& ranges, std::size_t offset) {
    auto it = std::upper_bound(ranges.begin(), ranges.end(), offset,
                               [](std::size_t o, const SpanRange& r) { return o < r.start; });
    if (it == ranges.begin()) return 0;
    return static_cast<std::size_t>(std::prev(it) - ranges.begin());
}

struct FontExtents {
    double ascent = 0, descent = 0, gap = 0;
};

FontExtents extents_of(hb_font_t* font) {
    hb_font_extents_t e{};
    if (!font || !hb_font_get_h_extents(font, &e)) return {};
    return {e.ascender / kPangoUnit, -e.descender / kPangoUnit, e.line_gap / kPangoUnit};
}

struct PlacedGlyph {
    hb_font_t* font = nullptr;
    PangoGlyph glyph = PANGO_GLYPH_EMPTY;
    int x_offset = 0, y_offset = 0, width = 0;
    std::uint32_t text_offset = 0;
    std::size_t span = 0;
};

struct Line {
    std::vector<PlacedGlyph> glyphs;  // drawable spans only, visual order
    std::int64_t advance = 0;         // all of them
    std::int64_t trailing = 0;        // those in trailing white space
    FontExtents metrics;
    bool rtl = false;
};

// Start of the trailing white space of the line's logical text. Our U+200C
// separators are invisible and count as part of it.
std::size_t trailing_space_start(const std::string& text, std::size_t start, std::size_t end) {
    std::size_t ws = end;
    while (ws > start) {
        const char* prev = g_utf8_find_prev_char(text.data() + start, text.data() + ws);
        if (!prev) break;
        const gunichar ch = g_utf8_get_char_validated(prev, static_cast<gssize>(text.data() + ws - prev));
        if (ch == static_cast<gunichar>(-1) || ch == static_cast<gunichar>(-2)) break;
        if (!g_unichar_isspace(ch) && ch != 0x200C) break;
        ws = static_cast<std::size_t>(prev - text.data());
    }
    return ws;
}

void widen(FontExtents& line, const FontExtents& run) {
    line.ascent = std::max(line.ascent, run.ascent);
    line.descent = std::max(line.descent, run.descent);
    line.gap = std::max(line.gap, run.gap);
}

// Receives HarfBuzz outline calls (font units scaled to the layout's
// Pango units, y up) and stores them about the glyph origin, y down. Each
// coordinate is exact (a float over a power of two), so a shape placed in
// double precision rounds as if drawn at its place.
struct GlyphPen {
    std::vector<RenderPathCommand> commands;
    static float x(float px) { return static_cast<float>(px / kPangoUnit); }
    static float y(float py) { return static_cast<float>(-py / kPangoUnit); }
};

void pen_move(hb_draw_funcs_t*, void* data, hb_draw_state_t*, float x, float y, void*) {
    auto* pen = static_cast<GlyphPen*>(data);
    pen->commands.emplace_back(MoveTo{pen->x(x), pen->y(y)});
}
void pen_line(hb_draw_funcs_t*, void* data, hb_draw_state_t*, float x, float y, void*) {
    auto* pen = static_cast<GlyphPen*>(data);
    pen->commands.emplace_back(LineTo{pen->x(x), pen->y(y)});
}
void pen_quad(hb_draw_funcs_t*, void* data, hb_draw_state_t*, float cx, float cy, float x, float y, void*) {
    auto* pen = static_cast<GlyphPen*>(data);
    pen->commands.emplace_back(QuadTo{pen->x(cx), pen->y(cy), pen->x(x), pen->y(y)});
}
void pen_cubic(hb_draw_funcs_t*, void* data, hb_draw_state_t*, float c1x, float c1y, float c2x, float c2y, float x,
               float y, void*) {
    auto* pen = static_cast<GlyphPen*>(data);
    pen->commands.emplace_back(CubicTo{pen->x(c1x), pen->y(c1y), pen->x(c2x), pen->y(c2y), pen->x(x), pen->y(y)});
}
void pen_close(hb_draw_funcs_t*, void* data, hb_draw_state_t*, void*) {
    static_cast<GlyphPen*>(data)->commands.emplace_back(Close{});
}

hb_draw_funcs_t* pen_funcs() {
    static hb_draw_funcs_t* funcs = [] {
        hb_draw_funcs_t* f = hb_draw_funcs_create();
        hb_draw_funcs_set_move_to_func(f, pen_move, nullptr, nullptr);
        hb_draw_funcs_set_line_to_func(f, pen_line, nullptr, nullptr);
        hb_draw_funcs_set_quadratic_to_func(f, pen_quad, nullptr, nullptr);
        hb_draw_funcs_set_cubic_to_func(f, pen_cubic, nullptr, nullptr);
        hb_draw_funcs_set_close_path_func(f, pen_close, nullptr, nullptr);
        hb_draw_funcs_make_immutable(f);
        return f;
    }();
    return funcs;
}

// Pango sizes a character its font lacks from metrics it measures by a
// layout of its own, with fallback, so they depend on what the thread's
// font map met before; the font's own .notdef advance does not.
int notdef_advance(hb_font_t* font) { return font ? static_cast<int>(hb_font_get_glyph_h_advance(font, 0)) : 0; }

bool has_outline(PangoGlyph glyph) { return glyph != PANGO_GLYPH_EMPTY && !(glyph & PANGO_GLYPH_UNKNOWN_FLAG); }

class PangoLayoutOwner {
public:
    explicit PangoLayoutOwner(PangoContext* context) : layout_(pango_layout_new(context)) {}
    ~PangoLayoutOwner() { g_object_unref(layout_); }
    PangoLayoutOwner(const PangoLayoutOwner&) = delete;
    PangoLayoutOwner& operator=(const PangoLayoutOwner&) = delete;
    PangoLayout* get() const { return layout_; }

private:
    PangoLayout* layout_;
};

// Metrics of a line without runs (an empty line): the font of its span.
FontExtents empty_line_metrics(TextContext& context, const SpanFont& font) {
    if (!font.drawable) return {};
    PangoFontDescription* desc = describe(font);
    PangoFont* loaded = pango_font_map_load_font(context.font_map(), context.context(), desc);
    pango_font_description_free(desc);
    if (!loaded) return {};
    const FontExtents e = extents_of(pango_font_get_hb_font(loaded));
    g_object_unref(loaded);
    return e;
}

// Outlines of one layout, gathered while Pango's objects are alive: each
// glyph of a font once (its commands at [begin, end)), then every place.
struct OutlineScratch {
    struct Shape {
        std::size_t begin = 0, end = 0;
    };
    struct Glyph {
        std::size_t shape = 0, span = 0;
        double origin_x = 0, origin_y = 0;
        std::uint32_t text_offset = 0;
    };
    struct ShapeKey {
        hb_font_t* font = nullptr;
        PangoGlyph glyph = 0;
        friend bool operator==(const ShapeKey&, const ShapeKey&) = default;
    };
    struct ShapeKeyHash {
        std::size_t operator()(const ShapeKey& k) const {
            return std::hash<const void*>{}(k.font) ^ (std::hash<std::uint32_t>{}(k.glyph) * 0x9E3779B97F4A7C15ull);
        }
    };
    std::vector<RenderPathCommand> commands;
    std::vector<Shape> shapes;
    std::unordered_map<ShapeKey, std::size_t, ShapeKeyHash> shape_of;  // into shapes; SIZE_MAX: no outline
    std::vector<Glyph> glyphs;
    float width = 0, height = 0;

    void clear() {
        commands.clear();
        shapes.clear();
        shape_of.clear();
        glyphs.clear();
        width = height = 0;
    }
};

// Shapes the block and draws its outlines into `out`. Every temporary,
// Pango's included, is freed before it returns.
void shape_block(TextContext& context, SpanRefs spans, OutlineScratch& out) {

    const JoinedText joined = join_span_texts(spans);
    if (joined.text.size() > static_cast<std::size_t>(INT_MAX / 2)) return;
    std::vector<SpanFont> span_fonts;
    span_fonts.reserve(spans.size());
    for (const TextSpan* span : spans) span_fonts.push_back(resolve_span_font(*span));

    PangoLayoutOwner owner(context.context());
    PangoLayout* layout = owner.get();
    const std::string text = pango_safe_text(joined.text);
    pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
    pango_layout_set_width(layout, -1);
    pango_layout_set_alignment(layout, PANGO_ALIGN_LEFT);
    std::vector<PangoFontDescription*> span_descs;
    span_descs.reserve(span_fonts.size());
    for (const SpanFont& font : span_fonts) span_descs.push_back(describe(font));
    // Most text is drawn whole by its spans' own fonts: laid out so first,
    // and again with the fonts chosen per character unless it was.
    const bool try_span_fonts = fonts::span_fonts_may_suffice(context, text);
    PangoAttrList* attrs = try_span_fonts ? fonts::span_font_attributes(joined.ranges, span_descs, true)
                                          : fonts::pinned_font_attributes(context, text, joined.ranges, span_descs);
    pango_layout_set_attributes(layout, attrs);
    pango_attr_list_unref(attrs);
    if (try_span_fonts && !fonts::drawn_by_span_fonts(context, layout, joined.ranges, span_descs)) {
        attrs = fonts::pinned_font_attributes(context, text, joined.ranges, span_descs);
        pango_layout_set_attributes(layout, attrs);
        pango_attr_list_unref(attrs);
    }
    for (PangoFontDescription* desc : span_descs) pango_font_description_free(desc);

    // First pass: glyphs, advances and metrics of every line.
    std::vector<Line> lines;
    for (GSList* l = pango_layout_get_lines_readonly(layout); l; l = l->next) {
        const auto* pango_line = static_cast<PangoLayoutLine*>(l->data);
        Line line;
        line.rtl = pango_line->resolved_dir == PANGO_DIRECTION_RTL;
        const auto line_start = static_cast<std::size_t>(pango_line->start_index);
        const std::size_t ws_start =
            trailing_space_start(text, line_start, line_start + static_cast<std::size_t>(pango_line->length));
        for (GSList* r = pango_line->runs; r; r = r->next) {
            const auto* run = static_cast<PangoGlyphItem*>(r->data);
            const PangoGlyphString* glyphs = run->glyphs;
            hb_font_t* font = run->item->analysis.font ? pango_font_get_hb_font(run->item->analysis.font) : nullptr;
            bool run_drawn = false;
            for (int i = 0; i < glyphs->num_glyphs; ++i) {
                const PangoGlyphInfo& info = glyphs->glyphs[i];
                PlacedGlyph g;
                g.text_offset = static_cast<std::uint32_t>(run->item->offset + glyphs->log_clusters[i]);
                g.span = std::min(span_at(joined.ranges, g.text_offset), spans.size() - 1);
                if (!span_fonts[g.span].drawable) continue;
                g.font = font;
                g.glyph = info.glyph;
                g.x_offset = info.geometry.x_offset;
                g.y_offset = info.geometry.y_offset;
                g.width = (info.glyph & PANGO_GLYPH_UNKNOWN_FLAG) ? notdef_advance(font) : info.geometry.width;
                line.advance += g.width;
                if (g.text_offset >= ws_start) line.trailing += g.width;
                line.glyphs.push_back(g);
                run_drawn = true;
            }
            if (run_drawn) widen(line.metrics, extents_of(font));
        }
        if (!pango_line->runs) {
            const std::size_t span = std::min(span_at(joined.ranges, line_start), spans.size() - 1);
            line.metrics = empty_line_metrics(context, span_fonts[span]);
        }
        lines.push_back(std::move(line));
    }

    std::int64_t width = 0;
    for (const Line& line : lines) width = std::max(width, line.advance - line.trailing);
    out.width = static_cast<float>(width / kPangoUnit);

    // Second pass: place lines on whole-unit heights and draw the outlines.
    GlyphPen pen_state;
    pen_state.commands.swap(out.commands);
    double top = 0;
    for (const Line& line : lines) {
        const double half_gap = std::round(line.metrics.gap / 2);
        const double above = std::round(line.metrics.ascent) + half_gap;
        const double below = std::round(line.metrics.descent) + half_gap;
        const double baseline = top + above;
        // Start-edge alignment: a right-to-left line's content ends at the
        // block's width (its trailing white space lies on its left).
        std::int64_t pen = line.rtl ? width - line.advance : 0;
        for (const PlacedGlyph& g : line.glyphs) {
            const double origin_x = static_cast<double>(pen + g.x_offset) / kPangoUnit;
            if (has_outline(g.glyph) && g.font) {
                auto [known, added] = out.shape_of.try_emplace(OutlineScratch::ShapeKey{g.font, g.glyph}, SIZE_MAX);
                if (added) {
                    const std::size_t begin = pen_state.commands.size();
                    hb_font_get_glyph_shape(g.font, g.glyph, pen_funcs(), &pen_state);
                    if (pen_state.commands.size() > begin) {
                        known->second = out.shapes.size();
                        out.shapes.push_back({begin, pen_state.commands.size()});
                    }
                }
                if (known->second != SIZE_MAX) {
                    // Pango's y offset points down.
                    out.glyphs.push_back(
                        {known->second, g.span, origin_x, baseline + g.y_offset / kPangoUnit, g.text_offset});
                }
            }
            pen += g.width;
        }
        top += above + below;
    }
    pen_state.commands.swap(out.commands);
    out.height = static_cast<float>(top);
}

}  // namespace

LaidOutText layout_spans(TextContext& context, SpanRefs spans) {
    LaidOutText result;
    if (spans.empty()) return result;
    context.refresh_fonts();
    // The final vectors are allocated only after Pango has freed its
    // temporaries: interleaving long-lived outlines with those frees
    // fragments the heap once thousands of layouts are cached.
    thread_local OutlineScratch scratch;
    scratch.clear();
    shape_block(context, spans, scratch);
    result.width = scratch.width;
    result.height = scratch.height;
    std::vector<std::shared_ptr<const GlyphShape>> shapes;
    shapes.reserve(scratch.shapes.size());
    for (const auto& shape : scratch.shapes) {
        const auto first = scratch.commands.begin() + static_cast<std::ptrdiff_t>(shape.begin);
        const auto last = scratch.commands.begin() + static_cast<std::ptrdiff_t>(shape.end);
        shapes.push_back(std::make_shared<const GlyphShape>(first, last));
    }
    result.glyphs.reserve(scratch.glyphs.size());
    for (const auto& g : scratch.glyphs) {
        result.glyphs.push_back(GlyphOutline{shapes[g.shape], g.origin_x, g.origin_y, g.span,
                                             static_cast<float>(g.origin_x), g.text_offset});
    }
    // A long block's scratch is not kept for the thread's next one.
    if (scratch.glyphs.capacity() > kKeptScratchGlyphs) scratch = OutlineScratch{};
    return result;
}

void GlyphOutline::place_into(std::vector<RenderPathCommand>& out, float dy) const {
    const auto px = [this](float v) { return static_cast<float>(origin_x + v); };
    const auto py = [this, dy](float v) { return static_cast<float>(origin_y + v) + dy; };
    out.assign(shape->begin(), shape->end());
    for (RenderPathCommand& cmd : out) {
        std::visit(
            [&](auto& c) {
                using T = std::decay_t<decltype(c)>;
                if constexpr (std::is_same_v<T, QuadTo>) {
                    c.cx = px(c.cx);
                    c.cy = py(c.cy);
                } else if constexpr (std::is_same_v<T, CubicTo>) {
                    c.c1x = px(c.c1x);
                    c.c1y = py(c.c1y);
                    c.c2x = px(c.c2x);
                    c.c2y = py(c.c2y);
                }
                if constexpr (!std::is_same_v<T, Close>) {
                    c.x = px(c.x);
                    c.y = py(c.y);
                }
            },
            cmd);
    }
}

std::vector<RenderPathCommand> GlyphOutline::commands() const {
    std::vector<RenderPathCommand> placed;
    place_into(placed, 0);
    return placed;
}

}  // namespace renderer_core

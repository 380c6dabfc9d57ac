#include "font_fallback.hpp"

#include <pango/pangofc-font.h>
#include <pango/pangofc-fontmap.h>

#include <algorithm>
#include <string_view>

#include "font_snapshot.hpp"
#include "text_context.hpp"

namespace renderer_core::fonts {

namespace {

// The characters Pango gives no font of their own (they join their
// neighbours' item): controls, format characters, spaces, separators and
// variation selectors.
bool follows_neighbours(gunichar ch) {
    const GUnicodeType type = g_unichar_type(ch);
    return type == G_UNICODE_CONTROL || type == G_UNICODE_FORMAT || type == G_UNICODE_SURROGATE ||
           type == G_UNICODE_LINE_SEPARATOR || type == G_UNICODE_PARAGRAPH_SEPARATOR ||
           (type == G_UNICODE_SPACE_SEPARATOR && ch != 0x1680) || (ch >= 0xFE00 && ch <= 0xFE0F) ||
           (ch >= 0xE0100 && ch <= 0xE01EF);
}

struct FaceId {
    std::string file;
    int index = -1;
    friend bool operator==(const FaceId&, const FaceId&) = default;
};

FcPattern* pattern_of(PangoFont* font) {
    return font && PANGO_IS_FC_FONT(font) ? pango_fc_font_get_pattern(PANGO_FC_FONT(font)) : nullptr;
}

FaceId face_of(FcPattern* pattern) {
    FaceId id;
    if (!pattern) return id;
    FcChar8* file = nullptr;
    if (FcPatternGetString(pattern, FC_FILE, 0, &file) == FcResultMatch) id.file = reinterpret_cast<const char*>(file);
    if (FcPatternGetInteger(pattern, FC_INDEX, 0, &id.index) != FcResultMatch) id.index = 0;
    return id;
}

FaceId face_of(PangoFont* font) { return face_of(pattern_of(font)); }

// The face Pango loads for `desc` with fallback off.
FaceId loaded_face(TextContext& context, const PangoFontDescription* desc) {
    PangoFont* font = pango_font_map_load_font(context.font_map(), context.context(), desc);
    FaceId id = face_of(font);
    if (font) g_object_unref(font);
    return id;
}

// A description that loads exactly the face of `pattern`: the request
// with the face's family (synthetic bold and slant kept), else the face's
// own style at the request's size. Null when neither loads it.
PangoFontDescription* pin_face(TextContext& context, const PangoFontDescription* request, FcPattern* pattern,
                               const FaceId& face) {
    FcChar8* family = nullptr;
    if (FcPatternGetString(pattern, FC_FAMILY, 0, &family) != FcResultMatch) return nullptr;
    PangoFontDescription* desc = pango_font_description_copy(request);
    pango_font_description_set_family(desc, reinterpret_cast<const char*>(family));
    if (loaded_face(context, desc) == face) return desc;
    pango_font_description_free(desc);

    desc = pango_fc_font_description_from_pattern(pattern, FALSE);
    const int size = pango_font_description_get_size(request);
    if (pango_font_description_get_size_is_absolute(request))
        pango_font_description_set_absolute_size(desc, size);
    else
        pango_font_description_set_size(desc, size);
    if (loaded_face(context, desc) == face) return desc;
    pango_font_description_free(desc);
    return nullptr;
}

// What decides a request's sorted list, but for the size: a list is built
// at one size for all (kListSize), since only fonts of fixed sizes could
// rank otherwise, and a list built for each size of an animated text
// would cost a fontset of every font each frame.
std::string list_key(const PangoFontDescription* desc, PangoLanguage* language) {
    std::string key;
    const char* family = pango_font_description_get_family(desc);
    key += family ? family : "";
    key += '\x1F';
    key += std::to_string(pango_font_description_get_weight(desc));
    key += ',';
    key += std::to_string(pango_font_description_get_style(desc));
    key += ',';
    key += std::to_string(pango_font_description_get_stretch(desc));
    key += '\x1F';
    if (language) key += pango_language_to_string(language);
    return key;
}

gboolean take_first(PangoFontset*, PangoFont* font, gpointer data) {
    *static_cast<FaceId*>(data) = face_of(font);
    return TRUE;
}

// The face Pango tries first for `desc` in `language`.
FaceId first_face(TextContext& context, const PangoFontDescription* desc, PangoLanguage* language) {
    FaceId face;
    PangoFontset* fontset = pango_font_map_load_fontset(context.font_map(), context.context(), desc, language);
    if (!fontset) return face;
    pango_fontset_foreach(fontset, take_first, &face);
    g_object_unref(fontset);
    return face;
}

gboolean collect_font(PangoFontset*, PangoFont* font, gpointer data) {
    static_cast<std::vector<PangoFont*>*>(data)->push_back(PANGO_FONT(g_object_ref(font)));
    return FALSE;
}

std::shared_ptr<const FallbackList> build_list(TextContext& context, const PangoFontDescription* desc,
                                               PangoLanguage* language) {
    auto list = std::make_shared<FallbackList>();
    const FaceId base = loaded_face(context, desc);
    PangoFontset* fontset = pango_font_map_load_fontset(context.font_map(), context.context(), desc, language);
    if (!fontset) return list;
    std::vector<PangoFont*> fonts;
    pango_fontset_foreach(fontset, collect_font, &fonts);
    g_object_unref(fontset);
    for (PangoFont* font : fonts) {
        if (FcPattern* pattern = pattern_of(font))
            list->fonts.push_back(std::make_unique<FallbackFont>(pattern, face_of(font) == base, desc));
        g_object_unref(font);
    }
    return list;
}

constexpr int kListSize = 16 * PANGO_SCALE;

std::shared_ptr<const FallbackList> list_for(TextContext& context, const PangoFontDescription* desc,
                                             PangoLanguage* language) {
    FallbackTable& table = context.fonts().impl().fallback;
    std::string key = list_key(desc, language);
    if (auto found = table.find(key)) return found;
    // Built outside the table's lock: it asks fontconfig for the sorted
    // list, and another thread building the same one builds it alike.
    PangoFontDescription* sized = pango_font_description_copy(desc);
    pango_font_description_set_absolute_size(sized, kListSize);
    auto list = build_list(context, sized, language);
    pango_font_description_free(sized);
    return table.store(key, std::move(list));
}

// `pinned` at the size of `span`.
PangoFontDescription* at_span_size(const PangoFontDescription* pinned, const PangoFontDescription* span) {
    PangoFontDescription* desc = pango_font_description_copy(pinned);
    const int size = pango_font_description_get_size(span);
    if (pango_font_description_get_size_is_absolute(span))
        pango_font_description_set_absolute_size(desc, size);
    else
        pango_font_description_set_size(desc, size);
    return desc;
}

}  // namespace

PangoAttrList* span_font_attributes(const std::vector<SpanRange>& ranges,
                                    const std::vector<PangoFontDescription*>& span_descs, bool fallback) {
    PangoAttrList* attrs = pango_attr_list_new();
    for (const SpanRange& range : ranges) {
        if (range.start == range.end) continue;
        PangoAttribute* attr = pango_attr_font_desc_new(span_descs[range.span_index]);
        attr->start_index = static_cast<guint>(range.start);
        attr->end_index = static_cast<guint>(range.end);
        pango_attr_list_insert(attrs, attr);
    }
    if (!fallback) pango_attr_list_insert(attrs, pango_attr_fallback_new(FALSE));
    return attrs;
}

bool span_fonts_may_suffice(TextContext& context, const std::string& text) {
    // Latin text is matched in the context's language only if that
    // language is written in Latin; otherwise Pango asks for another.
    if (!pango_language_includes_script(pango_context_get_language(context.context()), PANGO_SCRIPT_LATIN))
        return false;
    // ASCII, and the U+200C separators between spans.
    static constexpr std::string_view kSeparator = "\xE2\x80\x8C";
    for (std::size_t at = 0; at < text.size();) {
        if (static_cast<unsigned char>(text[at]) < 0x80) {
            ++at;
        } else if (std::string_view(text).substr(at, kSeparator.size()) == kSeparator) {
            at += kSeparator.size();
        } else {
            return false;
        }
    }
    return true;
}

bool drawn_by_span_fonts(TextContext& context, PangoLayout* layout, const std::vector<SpanRange>& ranges,
                         const std::vector<PangoFontDescription*>& span_descs) {
    for (GSList* l = pango_layout_get_lines_readonly(layout); l; l = l->next) {
        for (GSList* r = static_cast<PangoLayoutLine*>(l->data)->runs; r; r = r->next) {
            const auto* run = static_cast<PangoGlyphItem*>(r->data);
            const PangoGlyphString* glyphs = run->glyphs;
            for (int i = 0; i < glyphs->num_glyphs; ++i)
                if (glyphs->glyphs[i].glyph & PANGO_GLYPH_UNKNOWN_FLAG) return false;
            const auto offset = static_cast<std::size_t>(run->item->offset);
            auto range = std::upper_bound(ranges.begin(), ranges.end(), offset,
                                          [](std::size_t o, const SpanRange& sr) { return o < sr.start; });
            if (range != ranges.begin()) --range;
            const PangoFontDescription* desc = span_descs[range->span_index];
            // The first face of the fontset Pango took for the run, once per
            // thread and request.
            auto& known = context.span_faces();
            std::string key = list_key(desc, run->item->analysis.language);
            key += std::to_string(pango_font_description_get_size(desc));
            auto it = known.find(key);
            if (it == known.end()) {
                if (known.size() >= 1024) known.clear();
                const FaceId face = first_face(context, desc, run->item->analysis.language);
                it = known.emplace(std::move(key), std::pair{face.file, face.index}).first;
            }
            const FaceId face = face_of(run->item->analysis.font);
            if (face.file.empty() || it->second != std::pair{face.file, face.index}) return false;
        }
    }
    return true;
}

namespace {

// A character's font: its span's own (null) or another of the span's list.
struct Choice {
    std::size_t span = 0;
    const FallbackFont* font = nullptr;
    bool follows = true;  // not chosen yet: takes a neighbour's
};

}  // namespace

FallbackFont::FallbackFont(FcPattern* pattern, bool is_base, const PangoFontDescription* request)
    : pattern_(pattern), request_(pango_font_description_copy(request)), is_base_(is_base) {
    FcPatternReference(pattern_);
    FcCharSet* charset = nullptr;
    if (FcPatternGetCharSet(pattern_, FC_CHARSET, 0, &charset) == FcResultMatch) charset_ = FcCharSetCopy(charset);
}

FallbackFont::~FallbackFont() {
    if (charset_) FcCharSetDestroy(charset_);
    FcPatternDestroy(pattern_);
    pango_font_description_free(request_);
    if (pinned_) pango_font_description_free(pinned_);
}

const PangoFontDescription* FallbackFont::pinned(TextContext& context) const {
    std::call_once(pin_once_, [&] {
        if (is_base_) {
            pinned_ = pango_font_description_copy(request_);
            return;
        }
        pinned_ = pin_face(context, request_, pattern_, face_of(pattern_));
    });
    return pinned_;
}

const FallbackFont* FallbackList::font_for(TextContext& context, gunichar ch) const {
    for (const auto& font : fonts)
        if (font->has_char(ch) && font->pinned(context)) return font.get();
    return nullptr;
}

std::shared_ptr<const FallbackList> FallbackTable::find(const std::string& key) const {
    std::lock_guard lock(mutex_);
    const auto it = lists_.find(key);
    return it == lists_.end() ? nullptr : it->second;
}

std::shared_ptr<const FallbackList> FallbackTable::store(const std::string& key,
                                                         std::shared_ptr<const FallbackList> list) {
    std::lock_guard lock(mutex_);
    // Holders keep their lists; a list built again is the same.
    if (lists_.size() >= kMaxLists && !lists_.contains(key)) lists_.clear();
    return lists_.try_emplace(key, std::move(list)).first->second;
}

void FallbackTable::clear() {
    std::lock_guard lock(mutex_);
    lists_.clear();
}

PangoAttrList* pinned_font_attributes(TextContext& context, const std::string& text,
                                      const std::vector<SpanRange>& ranges,
                                      const std::vector<PangoFontDescription*>& span_descs) {
    PangoAttrList* attrs = span_font_attributes(ranges, span_descs, false);
    if (ranges.empty()) return attrs;

    // Pango's items give each character's script and language, which rank
    // the fonts; with fallback off they do not depend on any history.
    GList* items = pango_itemize(context.context(), text.data(), 0, static_cast<int>(text.size()), attrs, nullptr);
    std::vector<Choice> choices(text.size());  // by the first byte of each character
    std::size_t range_index = 0;
    for (GList* l = items; l; l = l->next) {
        const auto* item = static_cast<PangoItem*>(l->data);
        const auto item_start = static_cast<std::size_t>(item->offset);
        const auto item_end = item_start + static_cast<std::size_t>(item->length);
        std::size_t list_span = SIZE_MAX;
        std::shared_ptr<const FallbackList> list;
        for (std::size_t at = item_start; at < item_end;) {
            while (range_index + 1 < ranges.size() && at >= ranges[range_index].end) ++range_index;
            const std::size_t span = ranges[range_index].span_index;
            const char* p = text.data() + at;
            const gunichar ch = g_utf8_get_char(p);
            Choice& choice = choices[at];
            choice.span = span;
            if (!follows_neighbours(ch)) {
                if (list_span != span) {
                    list = list_for(context, span_descs[span], item->analysis.language);
                    list_span = span;
                }
                if (const FallbackFont* font = list->font_for(context, ch)) {
                    choice.font = font->is_base() ? nullptr : font;
                    choice.follows = false;
                }
            }
            at = static_cast<std::size_t>(g_utf8_next_char(p) - text.data());
        }
    }
    g_list_free_full(items, reinterpret_cast<GDestroyNotify>(pango_item_free));

    // A character without a font of its own takes the one before it in its
    // span, else the one after it, else its span's own.
    std::vector<std::size_t> starts;
    std::size_t span_range = 0;
    for (const char* p = text.data(); p < text.data() + text.size(); p = g_utf8_next_char(p)) {
        const auto at = static_cast<std::size_t>(p - text.data());
        while (span_range + 1 < ranges.size() && at >= ranges[span_range].end) ++span_range;
        choices[at].span = ranges[span_range].span_index;  // items cover the text; this holds if one did not
        starts.push_back(at);
    }
    for (std::size_t i = 1; i < starts.size(); ++i) {
        Choice& c = choices[starts[i]];
        const Choice& before = choices[starts[i - 1]];
        if (c.follows && !before.follows && before.span == c.span) c = before;
    }
    for (std::size_t i = starts.size(); i-- > 1;) {
        Choice& c = choices[starts[i - 1]];
        const Choice& after = choices[starts[i]];
        if (c.follows && !after.follows && after.span == c.span) c = after;
    }

    // Null for the span's own description.
    const auto pin_of = [&](const Choice& c) -> const PangoFontDescription* {
        return c.font ? c.font->pinned(context) : nullptr;
    };
    const auto same_font = [&](const Choice& a, const Choice& b) {
        const PangoFontDescription* pa = pin_of(a);
        const PangoFontDescription* pb = pin_of(b);
        return a.span == b.span && (pa == pb || (pa && pb && pango_font_description_equal(pa, pb)));
    };
    pango_attr_list_unref(attrs);
    attrs = pango_attr_list_new();
    std::size_t piece_start = 0;
    for (std::size_t i = 0; i < starts.size(); ++i) {
        const std::size_t next = i + 1 < starts.size() ? starts[i + 1] : text.size();
        const Choice& c = choices[starts[i]];
        if (next != text.size() && same_font(choices[next], c)) continue;
        PangoAttribute* attr;
        if (const PangoFontDescription* pinned = pin_of(c)) {
            PangoFontDescription* desc = at_span_size(pinned, span_descs[c.span]);
            attr = pango_attr_font_desc_new(desc);
            pango_font_description_free(desc);
        } else {
            attr = pango_attr_font_desc_new(span_descs[c.span]);
        }
        attr->start_index = static_cast<guint>(piece_start);
        attr->end_index = static_cast<guint>(next);
        pango_attr_list_insert(attrs, attr);
        piece_start = next;
    }
    pango_attr_list_insert(attrs, pango_attr_fallback_new(FALSE));
    return attrs;
}

}  // namespace renderer_core::fonts

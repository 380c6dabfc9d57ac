#pragma once
// Which font draws each character of a block. Pango's own choice for a
// character its first font lacks depends on what the thread's font map laid
// out before (its fontset caches), so a frame would depend on its history
// and on the threads that drew it. The choice is made here instead, from
// the font snapshot alone, and handed to Pango as a font per range with
// fallback off.

#include <fontconfig/fontconfig.h>
#include <pango/pango.h>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "renderer_core/text_layout.hpp"

namespace renderer_core {

class TextContext;

namespace fonts {

// One font of a request's sorted list, the order fontconfig ranks the
// snapshot's fonts for it.
class FallbackFont {
public:
    FallbackFont(FcPattern* pattern, bool is_base, const PangoFontDescription* request);
    FallbackFont(const FallbackFont&) = delete;
    FallbackFont& operator=(const FallbackFont&) = delete;
    ~FallbackFont();

    bool has_char(gunichar ch) const { return charset_ && FcCharSetHasChar(charset_, ch); }
    bool is_base() const { return is_base_; }
    // The description that makes Pango load exactly this font (its family
    // with the request's style, else with its own), or null when none does
    // and the font is never chosen. Found once, by whichever thread asks
    // first; every thread would find the same.
    const PangoFontDescription* pinned(TextContext& context) const;

private:
    FcPattern* pattern_ = nullptr;  // references of ours
    FcCharSet* charset_ = nullptr;
    PangoFontDescription* request_ = nullptr;
    bool is_base_ = false;
    mutable std::once_flag pin_once_;
    mutable PangoFontDescription* pinned_ = nullptr;
};

struct FallbackList {
    std::vector<std::unique_ptr<FallbackFont>> fonts;
    // The first font that has `ch` and can be loaded, or null.
    const FallbackFont* font_for(TextContext& context, gunichar ch) const;
};

// The sorted lists of one font snapshot, by request (description and
// language). Each list is a function of the snapshot and the request, so
// whichever thread builds it first, every thread gets the same.
class FallbackTable {
public:
    std::shared_ptr<const FallbackList> find(const std::string& key) const;
    // Stores `list` unless another thread stored one first; returns the one kept.
    std::shared_ptr<const FallbackList> store(const std::string& key, std::shared_ptr<const FallbackList> list);
    void clear();

private:
    static constexpr std::size_t kMaxLists = 512;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<const FallbackList>> lists_;
};

// The block's attributes for Pango with each span's own description, and
// Pango's fallback on or off.
PangoAttrList* span_font_attributes(const std::vector<SpanRange>& ranges,
                                    const std::vector<PangoFontDescription*>& span_descs, bool fallback);

// Most text is drawn whole by its spans' own fonts, and then Pango chooses
// nothing: ASCII text, matched in the context's language (so the font a
// span's description loads is the first Pango would try), whose layout
// (with fallback on, which costs Pango least) has every glyph and no run
// in another face than its span's own. Such a layout is the one the
// chosen fonts would give.
bool span_fonts_may_suffice(TextContext& context, const std::string& text);
bool drawn_by_span_fonts(TextContext& context, PangoLayout* layout, const std::vector<SpanRange>& ranges,
                         const std::vector<PangoFontDescription*>& span_descs);

// The block's attributes for any text: each span's description, split
// where a character is to be drawn by another font than the span's own,
// and fallback off throughout. `span_descs` is indexed by span.
PangoAttrList* pinned_font_attributes(TextContext& context, const std::string& text,
                                      const std::vector<SpanRange>& ranges,
                                      const std::vector<PangoFontDescription*>& span_descs);

}  // namespace fonts
}  // namespace renderer_core

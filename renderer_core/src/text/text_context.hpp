#pragma once
// The per-thread text-layout state: a Pango FT2 font map over one font
// snapshot, and a Pango context set up for unhinted, unrounded layout.

#include <pango/pango.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>

#include "renderer_core/resources.hpp"
#include "renderer_core/text_layout.hpp"

namespace renderer_core {

class TextContext {
public:
    explicit TextContext(FontDatabaseHandle fonts);
    ~TextContext();
    TextContext(const TextContext&) = delete;
    TextContext& operator=(const TextContext&) = delete;

    // Switches to the newest font snapshot when fonts were registered since
    // this context took its own.
    void refresh_fonts();

    PangoFontMap* font_map() const { return font_map_; }
    PangoContext* context() const { return context_; }
    const FontDatabase& fonts() const { return *fonts_; }
    // The face (file, index) each span description loads in this font map.
    std::unordered_map<std::string, std::pair<std::string, int>>& span_faces() { return span_faces_; }

private:
    void build();
    void release();

    FontDatabaseHandle fonts_;
    PangoFontMap* font_map_ = nullptr;
    PangoContext* context_ = nullptr;
    std::unordered_map<std::string, std::pair<std::string, int>> span_faces_;
};

}  // namespace renderer_core

/*
 * Builds font snapshots and binds them to a thread's Pango font map. build_snapshot loads the
 * system fontconfig configuration, adds the given files as application fonts and stamps a
 * process-wide generation. use_font_database_for_svg compares that generation with a per-thread
 * one, so a thread makes a new font map only when its snapshot changes. family_names lists both
 * font sets.
 */
#include "font_snapshot.hpp"

#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <algorithm>
#include <atomic>
#include <string>

namespace renderer_core {

namespace {
// Starts at 1 because a bound_generation of 0 means that no snapshot is bound on this thread yet.
std::atomic<std::uint64_t> g_next_generation{1};
}

FontDatabase::Impl::~Impl() {
    // The lists' fonts go before the configuration they came from.
    fallback.clear();
    if (config) FcConfigDestroy(config);
}

FontDatabase::FontDatabase(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FontDatabase::~FontDatabase() = default;

std::vector<std::string> FontDatabase::family_names() const {
    std::vector<std::string> names;
    for (FcSetName set : {FcSetSystem, FcSetApplication}) {
        FcFontSet* fonts = FcConfigGetFonts(impl_->config, set);
        if (!fonts) continue;
        for (int i = 0; i < fonts->nfont; ++i) {
            FcChar8* family = nullptr;
            // A font may carry several family names, read by index until none is left. Sorting and
            // removing duplicates lists a family found in both sets once.
            for (int n = 0; FcPatternGetString(fonts->fonts[i], FC_FAMILY, n, &family) == FcResultMatch; ++n)
                names.emplace_back(reinterpret_cast<const char*>(family));
        }
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

namespace fonts {

FontDatabaseHandle build_snapshot(const std::vector<std::filesystem::path>& files) {
    auto impl = std::make_unique<FontDatabase::Impl>();
    impl->config = FcInitLoadConfigAndFonts();
    if (!impl->config) impl->config = FcConfigCreate();  // broken system config: registered fonts only
    for (const auto& file : files)
        FcConfigAppFontAddFile(impl->config, reinterpret_cast<const FcChar8*>(file.c_str()));
    impl->generation = g_next_generation.fetch_add(1, std::memory_order_relaxed);
    return std::make_shared<const FontDatabase>(std::move(impl));
}

}  // namespace fonts

void use_font_database_for_svg(const FontDatabase& db) {
    thread_local std::uint64_t bound_generation = 0;
    // The same snapshot keeps the thread's current font map, and with it Pango's caches for that
    // snapshot.
    if (bound_generation == db.impl().generation) return;
    PangoFontMap* map = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
    // bound_generation is left unchanged here, so the next call on this thread tries again.
    if (!map) return;
    // The font map takes its own reference to the configuration.
    pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(map), db.impl().config);
    pango_cairo_font_map_set_default(PANGO_CAIRO_FONT_MAP(map));
    g_object_unref(map);
    bound_generation = db.impl().generation;
}

}  // namespace renderer_core

/*
 * Gives each thread one Pango FT2 text context, built on first borrow from the current font
 * collection snapshot. A borrow marks the thread's slot busy until the borrow object is destroyed.
 * refresh_fonts rebuilds the font map and Pango context when the shared collection's generation
 * differs from the context's own. It reads the atomic generation first and takes collection_mutex
 * only when they differ. A thread-local flag stops borrows once the thread's slot is being
 * destroyed.
 */
#include "text_context.hpp"

#include <pango/pangofc-fontmap.h>
#include <pango/pangoft2.h>

#include <mutex>

#include "font_snapshot.hpp"
#include "resources_state.hpp"

namespace renderer_core {

namespace {

// Outlines are read unhinted; hinted fonts would also round Pango's metrics.
void unhinted_substitute(FcPattern* pattern, gpointer) {
    FcPatternDel(pattern, FC_HINTING);
    FcPatternAddBool(pattern, FC_HINTING, FcFalse);
    FcPatternDel(pattern, FC_HINT_STYLE);
    FcPatternAddInteger(pattern, FC_HINT_STYLE, FC_HINT_NONE);
    FcPatternDel(pattern, FC_AUTOHINT);
    FcPatternAddBool(pattern, FC_AUTOHINT, FcFalse);
}

// Takes only collection_mutex, so the lock order in resources_state.hpp holds.
FontDatabaseHandle collection_snapshot(Resources::State& state) {
    std::lock_guard lock(state.collection_mutex);
    return state.collection;
}

struct SlotStorage {
    TextContextPtr context;
    bool borrowed = false;
    ~SlotStorage();
};

// Trivially destructible, so it stays readable while the thread's other
// thread-local objects are destroyed.
thread_local bool t_slot_ending = false;
thread_local SlotStorage t_slot;

// From here on, borrow and ~TextContextBorrow leave t_slot alone, since it is being destroyed.
SlotStorage::~SlotStorage() { t_slot_ending = true; }

}  // namespace

TextContext::TextContext(FontDatabaseHandle fonts) : fonts_(std::move(fonts)) { build(); }

TextContext::~TextContext() { release(); }

void TextContext::build() {
    font_map_ = pango_ft2_font_map_new();
    auto* fc_map = PANGO_FC_FONT_MAP(font_map_);
    // Families are then resolved only against the snapshot's fontconfig configuration.
    pango_fc_font_map_set_config(fc_map, fonts_->impl().config);
    pango_fc_font_map_set_default_substitute(fc_map, unhinted_substitute, nullptr, nullptr);

    context_ = pango_font_map_create_context(font_map_);
    pango_context_set_round_glyph_positions(context_, FALSE);
    pango_context_set_base_dir(context_, PANGO_DIRECTION_WEAK_LTR);
    PangoFontDescription* desc = pango_font_description_new();
    pango_font_description_set_family_static(desc, "sans-serif");
    // 16 * PANGO_SCALE is 16 px in Pango units (16384).
    pango_font_description_set_absolute_size(desc, 16 * PANGO_SCALE);
    pango_context_set_font_description(context_, desc);
    pango_font_description_free(desc);
}

void TextContext::release() {
    if (context_) g_object_unref(context_);
    if (font_map_) g_object_unref(font_map_);
    context_ = nullptr;
    font_map_ = nullptr;
    // The cached faces belong to the font map just freed.
    span_faces_.clear();
}

void TextContext::refresh_fonts() {
    Resources::State& state = Resources::get().state();
    // Lock-free fast path; the generation is checked again on the snapshot read under the lock.
    if (state.collection_generation.load(std::memory_order_acquire) == fonts_->impl().generation) return;
    FontDatabaseHandle newest = collection_snapshot(state);
    if (newest->impl().generation == fonts_->impl().generation) return;
    // build overwrites font_map_ and context_ without unreferencing them, so the old ones are
    // released first.
    release();
    fonts_ = std::move(newest);
    build();
}

void TextContextDeleter::operator()(TextContext* context) const noexcept { delete context; }

TextContextPtr init_text_context() {
    Resources::State& state = Resources::get().state();
    return TextContextPtr(new TextContext(collection_snapshot(state)));
}

TextContextBorrow TextContextSlot::borrow() const {
    if (t_slot_ending) throw InternalError("TEXT_CONTEXT used while its thread is ending");
    SlotStorage& slot = t_slot;
    // Only one borrow at a time, because every borrow on a thread shares the single context.
    if (slot.borrowed) throw InternalError("TEXT_CONTEXT already borrowed on this thread");
    if (!slot.context) slot.context = init_text_context();
    slot.borrowed = true;
    return TextContextBorrow(*slot.context);
}

TextContextBorrow::~TextContextBorrow() {
    if (context_ && !t_slot_ending) t_slot.borrowed = false;
}

}  // namespace renderer_core

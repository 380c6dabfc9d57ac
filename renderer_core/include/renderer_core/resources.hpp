#pragma once
// Process-wide rendering resources: the fonts that text layout and SVG
// images use, and the extra font directories registered at run time.
//
// Fonts live in immutable snapshots (the system fonts plus every registered
// font file). Registering fonts publishes a new snapshot; each thread's text
// context and each holder of a FontDatabase keeps the snapshot it took until
// it looks again, so nothing changes under a layout or an SVG parse.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace renderer_core {

// A broken invariant of the program (never bad input). Raised as an
// exception and caught at job boundaries.
class InternalError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

inline constexpr const char* kResourcesNotInitialised =
    "renderer_core::Resources::init() must be called before rendering";

class Resources {
public:
    // Builds the resources the first time it is called (reading the system
    // font configuration, FONTCONFIG_FILE included); later calls, from any
    // thread, do nothing.
    static void init();

    // Starts init() on a thread of its own and returns at once, so that the
    // font set-up overlaps whatever the caller does next; get() waits for it.
    // Also warms fontconfig's default configuration, which every Pango font
    // map waits for on its first use.
    static void init_in_background();

    // The built resources, waiting for a background init() to finish.
    // Throws InternalError(kResourcesNotInitialised) when neither init() nor
    // init_in_background() has run. Everything that lays out text, loads an
    // SVG image or registers fonts calls it first.
    static const Resources& get();

    Resources(const Resources&) = delete;
    Resources& operator=(const Resources&) = delete;
    ~Resources();

    struct State;  // the font locks and their contents; private to the text area
    State& state() const { return *state_; }

private:
    Resources();
    std::unique_ptr<State> state_;
};

// An immutable set of fonts: the system fonts plus registered font files.
class FontDatabase {
public:
    struct Impl;
    explicit FontDatabase(std::unique_ptr<Impl> impl);
    ~FontDatabase();
    FontDatabase(const FontDatabase&) = delete;
    FontDatabase& operator=(const FontDatabase&) = delete;

    // The family names of all faces, sorted, without repeats.
    std::vector<std::string> family_names() const;

    const Impl& impl() const { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};
using FontDatabaseHandle = std::shared_ptr<const FontDatabase>;

// The font database for SVG images: a new reference, taken under the
// font-database lock. Requires Resources::get() to have passed.
FontDatabaseHandle current_font_database();

// A new database with the system fonts and the font files found below each
// of `dirs` (the same file choice as load_font_directories, nothing logged).
FontDatabaseHandle build_font_database(std::span<const std::filesystem::path> dirs);

// Makes librsvg lay out SVG text with the fonts of `db` on the calling
// thread (librsvg uses the thread's default PangoCairo font map). Call it on
// the thread that renders an SVG, before rendering; cheap when `db` is
// already in use on this thread.
void use_font_database_for_svg(const FontDatabase& db);

// Every regular file below `dir`, at any depth (entries whose metadata
// cannot be read are listed too). Files directly in a directory come before
// those of its subdirectories; later subdirectories are visited first.
// Links are followed, but each directory is visited once, so link loops end.
std::vector<std::filesystem::path> walk_font_dir(const std::filesystem::path& dir);

// Registers the font files (ttf, otf, ttc, otc, woff, woff2) of each
// directory not loaded before in this process, for text layout and for SVG
// images. A directory is loaded once whatever it is called: every spelling of
// it (relative or absolute, with "." or ".." parts, through a link) is
// skipped once one has been loaded. Failures are logged and skipped. Returns
// whether at least one directory was new.
bool load_font_directories(std::span<const std::filesystem::path> dirs);
bool load_font_directories(std::span<const std::string> dirs);

}  // namespace renderer_core

/*
 * Helpers shared by the text tests. They build spans and nested span/group trees in the fixture
 * family, and point fontconfig at the fixtures' own config before Resources is initialised, so
 * layouts use only the fixture fonts. They also create temporary directories and write or copy
 * font files for font database tests. `init_fixture_resources` must run before any layout or
 * measurement; the text layout suite calls it in SetUpTestSuite.
 */
#pragma once
// Shared helpers of the text tests: spans in the fixture font, and
// Resources initialised over the private fontconfig file.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/temp_dir.hpp"
#include "renderer_core/resources.hpp"
#include "renderer_core/scene.hpp"

namespace text_test {

inline constexpr const char* kFixtureFamily = "Quill Fixture";

// Uses only the fixture fonts, whatever the environment says, so numbers
// match on every machine.
inline void init_fixture_resources() {
    ::setenv("FONTCONFIG_FILE", QS_FIXTURES_DIR "/fonts.conf", 1);
    // The variable is set first so that the initialisation sees it; the final 1 overwrites any
    // FONTCONFIG_FILE inherited from the environment.
    renderer_core::Resources::init();
}

// Defaults are a 10 px regular upright span in the fixture family with id 0, so tests can write
// `{text}` or `{text, size}` and name only what differs.
struct SpanSpec {
    std::string text;
    double size = 10;
    std::string family = kFixtureFamily;
    double weight = 400;
    bool italic = false;
    std::uint64_t id = 0;
};

inline renderer_core::TextSpan make_span(const SpanSpec& s) {
    using renderer_core::Inheritable;
    // Every style field is set as a Value, so the span inherits nothing; the fill is opaque black
    // and alpha 1.
    renderer_core::TextSpan span;
    span.id = s.id;
    span.text = renderer_core::SharedString(s.text);
    span.style.font_family = Inheritable<renderer_core::SharedString>::Value(renderer_core::SharedString(s.family));
    span.style.font_size = Inheritable<double>::Value(s.size);
    span.style.font_weight = Inheritable<double>::Value(s.weight);
    span.style.italic = Inheritable<bool>::Value(s.italic);
    span.style.fill_color = Inheritable<std::optional<renderer_core::Color>>::Value(renderer_core::Color{0, 0, 0, 1});
    span.style.alpha = Inheritable<double>::Value(1.0);
    return span;
}

inline renderer_core::TextChild span_child(const SpanSpec& s) { return renderer_core::TextChild{make_span(s)}; }

inline renderer_core::TextChild group_child(std::uint64_t id, std::vector<renderer_core::TextChild> children) {
    renderer_core::TextGroup group;
    group.id = id;
    group.children = std::move(children);
    return renderer_core::TextChild{std::move(group)};
}

// The pointers point into `spans`, which must outlive them and must not grow after this call.
inline std::vector<const renderer_core::TextSpan*> refs(const std::vector<renderer_core::TextSpan>& spans) {
    std::vector<const renderer_core::TextSpan*> out;
    for (const auto& s : spans) out.push_back(&s);
    return out;
}

struct TempDir : test_common::TempDir {
    TempDir() : test_common::TempDir("quillspar-text-") {}
};

// With the default content the file exists but does not hold a font. Parent directories are
// created first, so any depth of path works.
inline void write_file(const std::filesystem::path& path, const std::string& content = "not a font") {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

inline std::filesystem::path extra_font(const std::string& name) {
    return std::filesystem::path(QS_FIXTURES_DIR) / "fonts" / "extra" / name;
}

inline void copy_extra_font(const std::string& name, const std::filesystem::path& to) {
    std::filesystem::create_directories(to.parent_path());
    // overwrite_existing lets a test copy onto a path that already holds a file.
    std::filesystem::copy_file(extra_font(name), to, std::filesystem::copy_options::overwrite_existing);
}

// A linear search of the database's family names; it matches only the exact family string.
inline bool has_family(const renderer_core::FontDatabase& db, const std::string& family) {
    const auto names = db.family_names();
    return std::find(names.begin(), names.end(), family) != names.end();
}

}  // namespace text_test

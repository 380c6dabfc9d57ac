/*
 * Helpers for sequence exports: trimming and checking export filenames, reading the scene file
 * list of a sequence file, resolving the prologue path and creating directories.
 * parse_sequence_text first checks that the whole text is one JSON value, then walks the top
 * object for "scene_files", keeping its string elements. The file and directory helpers turn
 * failures into StepError values.
 */
#include "server/export_sequence.hpp"

#include "support/file_read.hpp"
#include "support/json_reader.hpp"
#include "support/temp_dir.hpp"
#include "support/utf8.hpp"

namespace server {
// The front is cut by the skip helper; at the back, the last UTF-8 character is found by stepping
// over continuation bytes and removed while it is white space. Example: " clip.mp4 \t" gives
// "clip.mp4".
std::string_view trim_unicode_white_space(std::string_view text) {
    text.remove_prefix(support::skip_unicode_white_space(text));
    while (!text.empty()) {
        std::size_t start = text.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        const std::string_view last = text.substr(start);
        if (support::skip_unicode_white_space(last) != last.size()) break;
        text.remove_suffix(last.size());
    }
    return text;
}

bool is_plain_export_filename(std::string_view filename) {
    // Refuses empty names and any slash, backslash, colon, NUL byte (the view is four bytes long)
    // or "..", even inside a name such as "a..b".
    return !filename.empty() && filename.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos &&
           filename.find("..") == std::string_view::npos;
}

support::Result<std::string> validate_export_filename(std::string_view filename) {
    std::string_view trimmed = trim_unicode_white_space(filename);
    // The check and the result both use the trimmed text.
    if (!is_plain_export_filename(trimmed)) return std::unexpected(std::string("Invalid filename"));
    return std::string(trimmed);
}

std::string with_extension(std::string name, std::string_view extension) {
    // The match is case-sensitive: "clip.MP4" with ".mp4" becomes "clip.MP4.mp4".
    if (!name.ends_with(extension)) name += extension;
    return name;
}

support::Result<std::vector<std::string>> parse_sequence_text(std::string_view text) {
    {
        // The whole text must be one JSON value with nothing after it; a failure is reported with
        // the reader's error text.
        support::JsonReader syntax(text);
        support::JsonStatus ok = syntax.skip_value();
        if (ok) ok = syntax.finish();
        if (!ok) return std::unexpected("Failed to parse sequence: " + syntax.error_text(ok.error()));
    }
    const auto no_scene_files = [] { return std::unexpected(std::string("Sequence has no scene_files")); };
    support::JsonReader reader(text);
    // A top level that is not an object counts as having no scene_files.
    if (reader.peek() != support::JsonToken::BeginObject) return no_scene_files();
    // A repeated member counts by its last value, as for any JSON object read whole.
    std::optional<std::vector<std::string>> scenes;
    // Checked above: the walk cannot fail.
    (void)support::read_members(reader, "a map", [&](std::string_view key, support::JsonReader& value) -> support::JsonStatus {
        if (key != "scene_files") return {};
        // A non-array value clears any earlier list, so a later repeat of the key decides.
        if (value.peek() != support::JsonToken::BeginArray) {
            scenes.reset();
            return {};
        }
        scenes.emplace();
        return support::read_array(value, "a sequence", [&](support::JsonReader& element) -> support::JsonStatus {
            // Non-string elements are skipped, not refused.
            if (element.peek() != support::JsonToken::String) return element.skip_value();
            auto s = element.read_string();
            if (!s) return std::unexpected(std::move(s.error()));
            scenes->emplace_back(*s);
            return {};
        });
    });
    if (!scenes) return no_scene_files();
    // A list that is empty, or held only non-strings, gets its own message.
    if (scenes->empty()) return std::unexpected(std::string("Sequence has no scene files"));
    return std::move(*scenes);
}

support::StepResult<std::vector<std::string>> read_sequence_file(const std::filesystem::path& seq_path) {
    auto text = support::read_utf8_file(seq_path, support::kSequenceFileLimit);
    if (!text) return std::unexpected(std::move(text.error()).within("Failed to read sequence: "));
    auto scenes = parse_sequence_text(*text);
    if (!scenes) return std::unexpected(support::StepError::refused(std::move(scenes.error())));
    return std::move(*scenes);
}

// A relative prologue is resolved against the current directory; an absolute one stays as given.
// If the current directory cannot be read, the result is none.
std::optional<std::string> absolute_prologue(const std::optional<std::string>& prologue) {
    if (!prologue) return std::nullopt;
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) return std::nullopt;
    return (cwd / *prologue).string();
}

support::StepResult<std::filesystem::path> export_temp_dir(std::string_view prefix) {
    return support::create_temp_dir(prefix);
}

support::StepResult<void> make_directories(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // The error code's value is reported as a system error.
    if (ec) return std::unexpected(support::StepError::system(ec.value()));
    return {};
}

// Parents are created as well; a directory that already exists is no error.
support::StepResult<void> create_exports_dir() { return make_directories(kExportsDir); }

}  // namespace server

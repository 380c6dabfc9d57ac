// toml++ is used header-only: the packaged shared library is built with
// exceptions, and this program reads TOML without them.
#define TOML_HEADER_ONLY 1
#define TOML_EXCEPTIONS 0
#define TOML_ENABLE_FORMATTERS 0
#include <toml++/toml.h>

#include "server/config.hpp"
#include "support/file_read.hpp"
#include "support/json_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "support/utf8.hpp"
#include "toml_text.hpp"

namespace server {
namespace {

using config_detail::TextPosition;

// Converts a toml++ position to the line and column pair that config_detail's error framing uses.
TextPosition position_of(const toml::source_position& p) { return {p.line, p.column}; }

// A mapping failure carries its message and the toml++ source region of the offending node.
// parse_config frames that region the same way as a parse error.
struct MappingError {
    support::MessageText message;
    toml::source_region where;
};

std::string describe(const toml::node& node) {
    switch (node.type()) {
        // A found string reads as in the JSON reader's messages.
        case toml::node_type::string: return support::describe_json_string(**node.as_string());
        case toml::node_type::integer: return "integer `" + std::to_string(**node.as_integer()) + "`";
        case toml::node_type::floating_point: return config_detail::describe_float(**node.as_floating_point());
        case toml::node_type::boolean: return std::string("boolean `") + (**node.as_boolean() ? "true" : "false") + "`";
        case toml::node_type::array: return "sequence";
        // Dates, times and date-times also fall here, so they are described as a map.
        default: return "map";  // tables, dates, times and date-times
    }
}

MappingError invalid_type(const toml::node& node, std::string_view expected) {
    // The found value is formatted into the message, while the expected kind is added with own().
    // An example message is "invalid type: sequence, expected u32".
    support::MessageText message = support::format_message("invalid type: {}, expected ", describe(node));
    message.own(expected);
    return {std::move(message), node.source()};
}

// Applies one root entry; the first failing entry ends the mapping.
std::optional<MappingError> map_entry(std::string_view key, const toml::node& value, ProjectConfig& config) {
    // Only the three settings are handled. Any other key reaching here is ignored and reported as
    // success.
    if (key == kProjectSettings[0]) {
        const auto* integer = value.as_integer();
        if (!integer) return invalid_type(value, "u32");
        const std::int64_t v = **integer;
        // Only a value from 0 to the u32 maximum is accepted. Both -1 and 4294967296 fail with an
        // "invalid value" message placed at the value.
        if (v < 0 || v > std::numeric_limits<std::uint32_t>::max()) {
            return MappingError{support::format_message("invalid value: integer `{}`, expected u32", v),
                                value.source()};
        }
        config.fps = static_cast<std::uint32_t>(v);
    } else if (key == kProjectSettings[1]) {
        const auto* text = value.as_string();
        if (!text) return invalid_type(value, "a string");
        config.prologue = **text;
    } else if (key == kProjectSettings[2]) {
        const auto* array = value.as_array();
        if (!array) return invalid_type(value, "a sequence");
        std::vector<std::string> dirs;
        // One element that is not a string rejects the whole list and points at that element.
        // font_directories is replaced only when every element is a string.
        for (const toml::node& element : *array) {
            const auto* text = element.as_string();
            if (!text) return invalid_type(element, "a string");
            dirs.push_back(**text);
        }
        config.font_directories = std::move(dirs);
    }
    return std::nullopt;
}

// The path of the table into which a key-value on `line` goes: the document
// before that line parsed again with a probe key appended.
std::optional<std::vector<std::string>> table_path_at(std::string_view doc, std::uint32_t line) {
    std::size_t start = 0;
    // The loop walks to the byte offset where the given 1-based line starts. It gives up if the
    // document has fewer lines.
    for (std::uint32_t l = 1; l < line; ++l) {
        const std::size_t newline = doc.find('\n', start);
        if (newline == std::string_view::npos) return std::nullopt;
        start = newline + 1;
    }
    // The explicit length keeps the leading NUL byte. A plain const char* constructor would stop
    // at the NUL and leave the key empty.
    static const std::string kProbe = std::string("\0quillspar-probe", 16);
    std::string text(doc.substr(0, start));
    text += "\n\"\\u0000quillspar-probe\" = 0\n";
    auto parsed = toml::parse(text);
    // If the text before the line does not parse on its own, no table path can be given.
    if (!parsed) return std::nullopt;

    std::vector<std::string> path;
    // The search is depth-first and keeps the key trail in path. It goes into sub-tables and into
    // tables inside arrays, and pops the key when a branch does not hold the probe.
    auto find = [&](auto&& self, const toml::table& table) -> bool {
        if (table.contains(kProbe)) return true;
        for (auto&& [key, node] : table) {
            path.emplace_back(key.str());
            if (const auto* sub = node.as_table(); sub && self(self, *sub)) return true;
            if (const auto* array = node.as_array()) {
                for (const toml::node& element : *array) {
                    if (const auto* t = element.as_table(); t && self(self, *t)) return true;
                }
            }
            path.pop_back();
        }
        return false;
    };
    if (!find(find, parsed.table())) return std::nullopt;
    return path;
}

// The key and table names are the document's text.
support::MessageText duplicate_key_message(const std::vector<std::string>& table, const std::string& key) {
    if (table.empty()) return support::format_message("duplicate key `{}` in document root", key);
    std::string joined;
    // Segments are joined with dots, so the trail ["a", "b"] reads as table "a.b".
    for (const auto& segment : table) joined += (joined.empty() ? "" : ".") + segment;
    return support::format_message("duplicate key `{}` in table `{}`", key, joined);
}

// toml++ reports a key given twice as a redefinition; say which key and
// table, read from the document itself. None when the place does not look
// like a plain key-value or table header, and toml++'s own words stand.
std::optional<support::MessageText> duplicate_key_description(std::string_view doc, const toml::parse_error& error) {
    const std::string_view description = error.description();
    // Only redefinition errors are rewritten; all other parse errors keep toml++'s text.
    if (description.find("cannot redefine existing ") == std::string_view::npos) return std::nullopt;
    const TextPosition at = position_of(error.source().begin);
    const std::string_view line = config_detail::document_line(doc, at.line);

    if (description.starts_with("Error while parsing key-value pair: ")) {
        // The error stands at the value: the line must hold only the key and "=" before it.
        const auto key = config_detail::parse_dotted_key(line);
        if (!key) return std::nullopt;
        // The byte index i walks the line, while chars counts characters so the result can be
        // compared with toml++'s column.
        std::size_t i = key->bytes, chars = key->chars;
        if (i >= line.size() || line[i] != '=') return std::nullopt;
        ++i, ++chars;
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i, ++chars;
        // The value must begin exactly where toml++ put the error. For "fps = 24", with the key
        // part ending at the "=", the count reaches 6 after the space, so the error must be at
        // column 7.
        if (chars + 1 != at.column) return std::nullopt;
        auto table = table_path_at(doc, at.line);
        if (!table) return std::nullopt;
        // All key segments but the last extend the enclosing table path. For "x.y.z = 1" under
        // [t], the message names table "t.x.y" and key "z".
        table->insert(table->end(), key->segments.begin(), key->segments.end() - 1);
        return duplicate_key_message(*table, key->segments.back());
    }
    if (description.starts_with("Error while parsing table header: ")) {
        // The error stands at the header's opening bracket.
        std::size_t i = 0, chars = 0;
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i, ++chars;
        if (chars + 1 != at.column || i >= line.size() || line[i] != '[') return std::nullopt;
        // Both "[a.b]" and "[[a.b]]" give table "a" and key "b", with the brackets skipped first.
        i += line.substr(i).starts_with("[[") ? 2 : 1;
        const auto key = config_detail::parse_dotted_key(line.substr(i));
        if (!key) return std::nullopt;
        std::vector<std::string> table(key->segments.begin(), key->segments.end() - 1);
        return duplicate_key_message(table, key->segments.back());
    }
    return std::nullopt;
}

ConsoleConfigResult parse_config(std::string_view bytes) {
    // Invalid UTF-8 is refused before toml++ sees the bytes.
    if (auto text = support::check_utf8_text(bytes); !text) return std::unexpected(support::MessageText().own(text.error()));
    std::string_view doc = bytes;
    // The byte order mark is stripped after the check, so error positions count from the first
    // real character.
    if (doc.starts_with("\xEF\xBB\xBF")) doc.remove_prefix(3);

    toml::parse_result parsed = toml::parse(doc);
    if (!parsed) {
        const toml::parse_error& error = parsed.error();
        // toml++'s own words may quote the document.
        const support::MessageText message = duplicate_key_description(doc, error)
                                                 .value_or(support::MessageText().outside(error.description()));
        return std::unexpected(config_detail::position_frame(doc, position_of(error.source().begin),
                                                             position_of(error.source().end), message));
    }

    // toml++ keeps a table's keys sorted; the mapping visits them in document order.
    struct Entry {
        std::string_view key;
        const toml::node* value;
        toml::source_position at;
    };
    std::vector<Entry> entries;
    for (auto&& [key, value] : parsed.table()) {
        // Only the recognised settings are collected; unknown root keys never reach map_entry.
        if (std::ranges::find(kProjectSettings, key.str()) != std::ranges::end(kProjectSettings)) {
            entries.push_back({key.str(), &value, key.source().begin});
        }
    }
    // The entries are sorted by where each key starts. When two settings are both wrong, the error
    // reported is for the one that comes first in the file.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return std::pair(a.at.line, a.at.column) < std::pair(b.at.line, b.at.column);
    });

    ProjectConfig config;
    for (const Entry& entry : entries) {
        // Mapping stops at the first failing entry, and no partly filled config is returned.
        if (auto failure = map_entry(entry.key, *entry.value, config)) {
            return std::unexpected(config_detail::position_frame(doc, position_of(failure->where.begin),
                                                                 position_of(failure->where.end), failure->message));
        }
    }
    return config;
}

}  // namespace

ConsoleConfigResult load_project_config_for_console(const std::filesystem::path& path) {
    auto bytes = support::read_whole_file(path, support::kProjectConfigLimit);
    // A read failure is reported as the reader's own text, without a position frame.
    if (!bytes) return std::unexpected(support::MessageText().outside(bytes.error().text()));
    return parse_config(*bytes);
}

support::StepResult<ProjectConfig> load_project_config(const std::filesystem::path& path) {
    auto bytes = support::read_whole_file(path, support::kProjectConfigLimit);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    auto config = parse_config(*bytes);
    // A parse or mapping failure becomes a refused step that carries the message's raw text. A
    // read failure keeps its original step error.
    if (!config) return std::unexpected(support::StepError::refused(config.error().raw()));
    return std::move(*config);
}

support::Result<ProjectConfig> parse_project_config(std::string_view bytes) {
    auto config = parse_config(bytes);
    // Checks in-memory bytes with the same rules as the loaders. Only the raw message text is kept
    // on failure.
    if (!config) return std::unexpected(config.error().raw());
    return std::move(*config);
}

}  // namespace server

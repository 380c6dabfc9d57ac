// The manifest "qspackage.json": written compact, read by the record rules
// every JSON record of the system follows.

#include "player/package.hpp"

#include "support/json_reader.hpp"
#include "support/json_writer.hpp"
#include "support/utf8.hpp"

namespace player {
namespace {

using support::JsonReader;
using support::JsonStatus;

// Appends each element in order and keeps duplicates. An element that is not a string fails the
// whole read.
JsonStatus read_scene_names(JsonReader& value, std::vector<std::string>& out) {
    return support::read_array(value, "a sequence", [&](JsonReader& element) -> JsonStatus {
        auto name = element.read_string();
        if (!name) return std::unexpected(std::move(name.error()));
        out.emplace_back(*name);
        return {};
    });
}

// A map of strings; a repeated key keeps its last value.
JsonStatus read_image_map(JsonReader& value, std::map<std::string, std::string>& out) {
    // insert_or_assign is what makes the last value of a repeated key win.
    return support::read_members(value, "a map", [&](std::string_view key, JsonReader& member) -> JsonStatus {
        std::string name(key);
        auto entry = member.read_string();
        if (!entry) return std::unexpected(std::move(entry.error()));
        out.insert_or_assign(std::move(name), std::string(*entry));
        return {};
    });
}

}  // namespace

// Emits scenes, fps and image_map in that fixed order. The image_map members come out in sorted
// key order because they are iterated from a std::map.
std::string write_manifest(const PackageConfig& config) {
    namespace json = support::json;
    std::string out = "{";
    json::write_key(out, "scenes");
    out += '[';
    for (std::size_t i = 0; i < config.scenes.size(); ++i) {
        if (i > 0) out += ',';
        json::append_string(out, config.scenes[i]);
    }
    out += ']';
    json::write_u64_field(out, "fps", config.fps);
    json::write_key(out, "image_map");
    out += '{';
    for (const auto& [key, entry] : config.image_map) json::write_str_field(out, key, entry);
    out += "}}";
    return out;
}

support::Result<PackageConfig> read_manifest(std::string_view bytes) {
    if (auto text = support::check_utf8_text(bytes); !text) return std::unexpected(std::move(text.error()));
    // The index passed to the callback below is a position in this array, so reordering it would
    // change which case reads which field.
    static constexpr support::RecordField fields[] = {{"scenes"}, {"fps"}, {"image_map"}};
    static constexpr support::RecordSpec spec{"struct PackageConfig", fields, true};
    PackageConfig config;
    JsonReader reader(bytes);
    JsonStatus status = support::read_record(reader, spec, [&](std::size_t field, JsonReader& value) -> JsonStatus {
        switch (field) {
            case 0: return read_scene_names(value, config.scenes);
            case 1: {
                auto fps = value.read_u32();
                if (!fps) return std::unexpected(std::move(fps.error()));
                config.fps = *fps;
                return {};
            }
            // Index 2, image_map, is the only field left after cases 0 and 1.
            default: return read_image_map(value, config.image_map);
        }
    });
    // finish runs only if the record itself parsed. Whichever step failed first, its error is
    // turned into text by the reader.
    if (status) status = reader.finish();
    if (!status) return std::unexpected(reader.error_text(status.error()));
    return config;
}

}  // namespace player
